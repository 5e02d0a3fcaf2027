// What the HTTP engine checks of a request before it hands it to its handler, and the pieces of
// HTTP it decides with: the size limits, the Host check against DNS rebinding, the address
// splitting, gzip negotiation, entity tags and the Date format. Plain functions of text, so that
// they are tested without a socket.
//
//   host::http::Guard guard("127.0.0.1", 8080);
//   host::http::RequestHead head{...};  // what the parser read
//   if (auto refusal = guard.Check(head)) answer refusal->status with refusal->message;
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace host::http {

// Limits of what a request may bring. A browser's requests to this server stay far below them;
// the header block leaves room for the cookies other local servers set for "localhost".
constexpr size_t kMaxRequestLine = 2048;
constexpr size_t kMaxHeaderBlock = 16384;
constexpr size_t kMaxHeaderCount = 64;
constexpr size_t kMaxQuery = 512;
constexpr size_t kMaxBody = 1024;

// The head of a request as the parser read it.
struct RequestHead {
    std::string_view method;
    std::string_view target;  // as sent: path and query
    size_t requestLineBytes = 0;  // method, target and version with the two spaces
    size_t headerBytes = 0;  // every field as "name: value\r\n"
    size_t headerFields = 0;
    std::optional<std::string_view> host;  // the Host field, if sent
    size_t hostFields = 0;  // how many Host fields were sent
    bool http10 = false;  // an HTTP/1.0 request, which may come without a Host field
    std::optional<uint64_t> contentLength;  // the Content-Length field, if sent and a number
    bool badContentLength = false;  // sent, but not a number this server takes
    bool transferEncoding = false;  // any Transfer-Encoding field
};

// Why a request is refused before it is routed.
struct Refusal {
    int status;
    std::string message;
};

class Guard {
public:
    // The address and port the server is bound to; a Host field must name them (see Allows).
    Guard(std::string_view boundAddress, int boundPort);

    // The size limits (414, 431), a body (Transfer-Encoding 400, too long 413), what HTTP/1.1
    // requires of the Host (400: more than one, none, or an absolute target naming another server
    // than this one), then the Host check (403).
    std::optional<Refusal> Check(const RequestHead& head) const;

    // A page elsewhere that rebinds its own name to this address still sends its own name: only
    // the bound address, localhost, or (on a wildcard bind) an address literal get through, with
    // no port or the bound one. A name that merely begins with one of them is another name.
    bool HostAllowed(std::optional<std::string_view> host) const;

private:
    std::string m_boundAddress;  // lower case
    std::string m_boundPort;
    std::string m_plainHosts[2];  // "localhost:PORT" and, for an address without colons, "ADDRESS:PORT"
};

// Splits a Host field into its name and port ("[::1]:80" gives "::1" and "80"). A field that is
// not of that form gives a name that matches nothing (kept whole).
void SplitHost(std::string_view field, std::string& name, std::string& port);

// The path and query of a request target: the target itself, or of an absolute one
// ("http://host:port/path?query") what follows its authority ("/" when nothing does).
std::string_view OriginForm(std::string_view target);
// The authority of an absolute target ("host:port"), or nothing for a target that is not one.
std::optional<std::string_view> AbsoluteAuthority(std::string_view target);

// 127.0.0.0/8, ::1, localhost, and IPv4 loopback written as an IPv6 address (::ffff:127.0.0.1).
bool IsLoopback(std::string_view address);
bool IsWildcard(std::string_view address);
bool IsIpLiteral(std::string_view host);

// Whether an Accept-Encoding field accepts gzip (a "gzip" or "*" coding whose q is not 0, and no
// explicit "gzip;q=0").
bool AcceptsGzip(std::string_view acceptEncoding);

// Whether an If-None-Match field matches the entity tag (a quoted string, e.g. "\"abc\""): "*",
// or one of the listed tags, weak or strong (the weak comparison GET asks for).
bool EntityTagMatches(std::string_view ifNoneMatch, std::string_view tag);

// An IMF-fixdate ("Sat, 26 Dec 2026 03:50:00 GMT") for a Date field.
std::string HttpDate(std::time_t when);

}  // namespace host::http
