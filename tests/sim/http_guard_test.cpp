// The explorer server's request guard: the size limits at and beyond their edges, the Host check
// against names that only look like the bound address, and the negotiation helpers.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sim/host/http/guard.h"

namespace {

using host::http::Guard;
using host::http::RequestHead;

// A request head that passes every check, changed by each case.
RequestHead Passing()
{
    RequestHead head;
    head.method = "GET";
    head.target = "/api/about";
    // The sum is the length of "GET /api/about HTTP/1.1": 3 + 1 + 10 + 1 + 8 = 23 bytes. It is
    // worked out once, so a case that puts in a longer target still carries 23 here, and a 414 for
    // its query is not caused by the request line's own limit.
    head.requestLineBytes = 3 + 1 + head.target.size() + 1 + 8;
    head.headerBytes = 40;
    head.headerFields = 2;
    head.host = "127.0.0.1:8080";
    return head;
}

// Turns the guard's optional refusal into one number the table can hold; 0 stands for "let
// through", as no HTTP status is 0.
int StatusOf(const Guard& guard, const RequestHead& head)
{
    const auto refusal = guard.Check(head);
    return refusal ? refusal->status : 0;
}

TEST(HttpGuard, SizeLimitsHoldAtTheirEdgeAndRefuseOneBeyond)
{
    const Guard guard("127.0.0.1", 8080);
    // The query limit counts what follows the question mark, without the path or the mark itself:
    // this target is 14 characters longer than kMaxQuery and must still pass, and one more "q"
    // must be refused.
    const std::string query512 = "/api/children?" + std::string(host::http::kMaxQuery, 'q');
    const std::string query513 = query512 + "q";
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the table can capture nothing; the two long
        // targets are handed to each of them as arguments instead.
        void (*change)(RequestHead&, const std::string&, const std::string&);
        int status;
    };
    const Case cases[] = {
        {"passing", [](RequestHead&, const std::string&, const std::string&) {}, 0},
        {"request line at the limit", [](RequestHead& h, auto&, auto&) { h.requestLineBytes = 2048; }, 0},
        {"request line beyond", [](RequestHead& h, auto&, auto&) { h.requestLineBytes = 2049; }, 414},
        {"query at the limit", [](RequestHead& h, const std::string& at, auto&) { h.target = at; }, 0},
        {"query beyond", [](RequestHead& h, auto&, const std::string& beyond) { h.target = beyond; }, 414},
        {"header block at the limit", [](RequestHead& h, auto&, auto&) { h.headerBytes = 16384; }, 0},
        {"header block beyond", [](RequestHead& h, auto&, auto&) { h.headerBytes = 16385; }, 431},
        {"fields at the limit", [](RequestHead& h, auto&, auto&) { h.headerFields = 64; }, 0},
        {"fields beyond", [](RequestHead& h, auto&, auto&) { h.headerFields = 65; }, 431},
        {"body at the limit", [](RequestHead& h, auto&, auto&) { h.contentLength = 1024; }, 0},
        {"body beyond", [](RequestHead& h, auto&, auto&) { h.contentLength = 1025; }, 413},
        {"body of a length that is no number", [](RequestHead& h, auto&, auto&) { h.badContentLength = true; }, 413},
        // A body in chunks is refused for what it is, not as a body too long.
        {"chunked body", [](RequestHead& h, auto&, auto&) { h.transferEncoding = true; }, 400},
        // HTTP/1.1 requires one Host; HTTP/1.0 may send none, which then names no server.
        {"no Host", [](RequestHead& h, auto&, auto&) { h.host.reset(); }, 400},
        {"no Host on HTTP/1.0",
         [](RequestHead& h, auto&, auto&) {
             h.host.reset();
             h.http10 = true;
         },
         403},
        {"two Host fields", [](RequestHead& h, auto&, auto&) { h.hostFields = 2; }, 400},
        {"two Host fields, the last one foreign",
         [](RequestHead& h, auto&, auto&) {
             // The count of Host fields decides before the name does: the foreign name leaves the
             // answer at 400, the same as for two fields with a good one.
             h.hostFields = 2;
             h.host = "evil.example";
         },
         400},
        // An absolute target's authority stands for the Host, and must name this server.
        {"absolute target naming another server",
         [](RequestHead& h, auto&, auto&) { h.target = "http://evil.example/api/about"; }, 400},
        {"absolute target naming this one, a foreign Host",
         [](RequestHead& h, auto&, auto&) {
             // The scheme is in capitals because it has to be recognised in either case. If it
             // were not, the authority would go unread and the foreign Host below would decide.
             h.target = "HTTP://127.0.0.1:8080/api/about";
             h.host = "evil.example";
         },
         0},
        {"absolute target on another port",
         [](RequestHead& h, auto&, auto&) { h.target = "http://127.0.0.1:8081/api/about"; }, 400},
        // The size checks come first: an oversized request is refused as oversized.
        {"oversized and foreign",
         [](RequestHead& h, auto&, auto&) {
             h.requestLineBytes = 5000;
             h.host = "evil.example";
         },
         414},
    };
    for (const Case& c : cases) {
        // A fresh head for each case, so that a field changed by one case cannot cause the refusal
        // expected of the next.
        RequestHead head = Passing();
        c.change(head, query512, query513);
        EXPECT_EQ(StatusOf(guard, head), c.status) << c.what;
    }
}

TEST(HttpGuard, HostMustBeTheBoundAddressOrLocalhostNotAPrefixOfIt)
{
    const Guard loopback("127.0.0.1", 8080);
    struct Case {
        // No value means the request had no Host field at all, which is a different input from an
        // empty field; both are refused.
        std::optional<std::string> host;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", true},       {"127.0.0.1", true},
        {"localhost:8080", true},       {"LocalHost", true},
        {"127.0.0.1.evil.com", false},  {"127.0.0.1.evil.com:8080", false},
        {"localhost.evil", false},      {"localhost.evil:8080", false},
        {"evil.localhost", false},      {"127.0.0.1:8081", false},
        {"127.0.0.1:8080:8080", false}, {"127.0.0.2:8080", false},
        {"[::1]:8080", false},          {"", false},
        {std::nullopt, false},
    };
    for (const Case& c : cases) {
        // The view borrows the string held in the table, which outlives the call. Both branches
        // spell out the optional type so that a missing host stays missing and does not become an
        // empty view.
        const std::optional<std::string_view> host =
            c.host ? std::optional<std::string_view>(*c.host) : std::optional<std::string_view>();
        EXPECT_EQ(loopback.HostAllowed(host), c.allowed) << c.host.value_or("(none)");
    }

    // On a wildcard bind any address literal names the server, but still no other name.
    const Guard wildcard("0.0.0.0", 80);
    EXPECT_TRUE(wildcard.HostAllowed("192.0.2.7"));
    // An IPv6 literal is accepted even though the wildcard bound here is the IPv4 one.
    EXPECT_TRUE(wildcard.HostAllowed("[2001:db8::1]:80"));
    EXPECT_FALSE(wildcard.HostAllowed("192.0.2.7.evil.com"));
    EXPECT_FALSE(wildcard.HostAllowed("rebound.example:80"));
    // An IPv6 bind: the bracketed literal with or without the port.
    const Guard v6("::1", 9000);
    EXPECT_TRUE(v6.HostAllowed("[::1]:9000"));
    EXPECT_TRUE(v6.HostAllowed("[::1]"));
    // After the closing bracket only a colon and the port may follow.
    EXPECT_FALSE(v6.HostAllowed("[::1]x"));
    EXPECT_FALSE(v6.HostAllowed("[::1]:9001"));
}

TEST(HttpGuard, AnAbsoluteTargetIsRoutedByItsPathAndIPv4LoopbackInIPv6IsLoopback)
{
    struct Target {
        const char* target;
        const char* origin;
    };
    // With nothing after the authority the result is "/", but a query straight after it comes back
    // as it is, "?q", with no slash put in front.
    const Target targets[] = {
        {"/api/about?x=1", "/api/about?x=1"},
        {"http://127.0.0.1:8080/api/about?x=1", "/api/about?x=1"},
        {"https://localhost/api/search", "/api/search"},
        {"http://127.0.0.1:8080", "/"},
        {"http://127.0.0.1:8080?q", "?q"},
        {"httpx://a/b", "httpx://a/b"},  // no scheme this server knows: not absolute, and no path
    };
    for (const Target& t : targets) EXPECT_EQ(host::http::OriginForm(t.target), t.origin) << t.target;

    struct Address {
        const char* address;
        bool loopback;
    };
    const Address addresses[] = {
        {"127.0.0.1", true},
        {"127.9.8.7", true},
        {"::1", true},
        {"::ffff:127.0.0.1", true},
        {"::FFFF:127.1.2.3", true},
        {"localhost", true},
        {"::ffff:192.0.2.1", false},
        {"128.0.0.1", false},
        {"::", false},
        {"0.0.0.0", false},
        {"::2", false},
        {"example", false},
    };
    for (const Address& a : addresses) EXPECT_EQ(host::http::IsLoopback(a.address), a.loopback) << a.address;
}

TEST(HttpGuard, SplitHostTakesBracketsAndOneColon)
{
    struct Case {
        const char* field;
        const char* name;
        const char* port;
    };
    // A field that does not split cleanly becomes the name as a whole, with an empty port:
    // "[::1]junk" keeps its brackets and its tail, so it cannot pass for "::1". Two or more colons
    // without brackets are read as part of the name, which is how a bare "::1" stays in one piece.
    const Case cases[] = {
        {"example:80", "example", "80"},
        {"example", "example", ""},
        {"[::1]:80", "::1", "80"},
        {"[::1]", "::1", ""},
        {"::1", "::1", ""},
        {"[::1", "[::1", ""},
        {"[::1]junk", "[::1]junk", ""},
        {"a:b:c", "a:b:c", ""},
    };
    for (const Case& c : cases) {
        // Declared inside the loop so that a port left from the case before cannot stand in for
        // one that should be empty.
        std::string name, port;
        host::http::SplitHost(c.field, name, port);
        EXPECT_EQ(name, c.name) << c.field;
        EXPECT_EQ(port, c.port) << c.field;
    }
}

TEST(HttpGuard, GzipIsTakenUnlessItsQualityIsZero)
{
    struct Case {
        const char* field;
        bool gzip;
    };
    // An entry that names gzip outweighs "*" whichever comes first: "*;q=0, gzip" takes it and
    // "gzip;q=0.0, *" does not. A quality that is no number counts as a refusal, while 0.001 is
    // still above zero.
    const Case cases[] = {
        {"gzip", true},
        {"gzip, deflate, br", true},
        {"GZIP", true},
        {"br;q=1.0, gzip;q=0.8", true},
        {"gzip; q=0.001", true},
        {"*", true},
        {"*;q=0, gzip", true},
        {"gzip;q=0", false},
        {"gzip;q=0.0, *", false},
        {"*;q=0", false},
        {"deflate, br", false},
        {"identity", false},
        {"", false},
        {"gzipped", false},
        {"gzip;q=junk", false},
    };
    for (const Case& c : cases) EXPECT_EQ(host::http::AcceptsGzip(c.field), c.gzip) << c.field;
}

TEST(HttpGuard, EntityTagsMatchWeaklyInLists)
{
    // The quotes belong to the tag, so the bare abc123 in the table does not match it.
    const std::string tag = "\"abc123\"";
    struct Case {
        const char* field;
        bool match;
    };
    // The W/ prefix is ignored in the comparison, but the quoted text must be equal in full:
    // neither the shorter "abc" nor the suffixed "abc123-gzip" will do.
    const Case cases[] = {
        {"\"abc123\"", true}, {"W/\"abc123\"", true},     {"\"x\", \"abc123\"", true}, {"*", true},
        {"\"abc\"", false},   {"\"abc123-gzip\"", false}, {"abc123", false},           {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(host::http::EntityTagMatches(c.field, tag), c.match) << c.field;
}

TEST(HttpGuard, DatesAreImfFixdates)
{
    EXPECT_EQ(host::http::HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    // 1798256700 is 20813 whole days and 13500 seconds. The seconds give 03:45:00, and 20813
    // leaves 2 when divided by 7, two weekdays on from the Thursday of day 0.
    EXPECT_EQ(host::http::HttpDate(1798256700), "Sat, 26 Dec 2026 03:45:00 GMT");
}

}  // namespace
