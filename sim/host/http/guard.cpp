// The request guard: size limits, the Host check, and the negotiation helpers.
#include "sim/host/http/guard.h"

#include <boost/asio/ip/address.hpp>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "sim/sys/local_time.h"

namespace host::http {

namespace {

std::string Lower(std::string_view text)
{
    std::string out(text);
    // std::tolower takes only unsigned char values or EOF, so the cast keeps a byte above 127 from
    // reaching it as a negative number.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The result is a view into the same text, so it lives only as long as the caller's buffer.
std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The q of one element of an Accept-Encoding list ("gzip;q=0.5"): 1 when it names none.
double QualityOf(std::string_view parameters)
{
    while (!parameters.empty()) {
        const size_t semicolon = parameters.find(';');
        std::string_view parameter = Trim(parameters.substr(0, semicolon));
        parameters = semicolon == std::string_view::npos ? std::string_view() : parameters.substr(semicolon + 1);
        if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') && parameter[1] == '=') {
            // strtod needs a terminating zero, which a view into the middle of a header does not
            // have, hence the copy.
            const std::string value(Trim(parameter.substr(2)));
            char* end = nullptr;
            const double q = std::strtod(value.c_str(), &end);
            // The whole value must parse: "q=0.5" gives 0.5, while "q=" and "q=0.5x" give 0, so a
            // malformed weight counts as a refusal of the coding.
            return end && *end == '\0' && !value.empty() ? q : 0;
        }
    }
    return 1;
}

}  // namespace

Guard::Guard(std::string_view boundAddress, int boundPort)
    : m_boundAddress(Lower(boundAddress)), m_boundPort(std::to_string(boundPort))
{
    // What a browser sends for this server, as it was told it: the whole check's answer at once.
    m_plainHosts[0] = "localhost:" + m_boundPort;
    // An IPv6 address is written in brackets in a Host field, so its slot stays empty and
    // HostAllowed takes the slower path through SplitHost.
    if (m_boundAddress.find(':') == std::string::npos) m_plainHosts[1] = m_boundAddress + ":" + m_boundPort;
}

// The first rule broken decides the status, so the order matters: sizes come first, then the body,
// then the Host. An empty result lets the request through.
std::optional<Refusal> Guard::Check(const RequestHead& head) const
{
    if (head.requestLineBytes > kMaxRequestLine)
        return Refusal{414, "the request line is longer than " + std::to_string(kMaxRequestLine) + " bytes"};
    const size_t query = head.target.find('?');
    // Neither the '?' nor the path counts: "/a?xyz" is 6 bytes with the '?' at 2, so its query is
    // 6 - 2 - 1 = 3. As the '?' lies inside the target, the subtraction cannot wrap.
    if (query != std::string_view::npos && head.target.size() - query - 1 > kMaxQuery)
        return Refusal{414, "the query is longer than " + std::to_string(kMaxQuery) + " bytes"};
    if (head.headerBytes > kMaxHeaderBlock || head.headerFields > kMaxHeaderCount) {
        return Refusal{431, "the header block is larger than " + std::to_string(kMaxHeaderBlock) + " bytes or " +
                                std::to_string(kMaxHeaderCount) + " fields"};
    }
    // Tested before the length, so a request carrying both fields gets 400 whatever its
    // Content-Length says.
    if (head.transferEncoding) {
        return Refusal{400,
                       "a request with a Transfer-Encoding is not taken: this server reads no body sent in "
                       "chunks (send none, or a Content-Length of at most " +
                           std::to_string(kMaxBody) + " bytes)"};
    }
    if (head.badContentLength || (head.contentLength && *head.contentLength > kMaxBody))
        return Refusal{413, "the request body is larger than " + std::to_string(kMaxBody) + " bytes"};
    // What HTTP/1.1 requires of the Host: one field, always; an absolute target's authority
    // stands in for it and must name this server too.
    if (head.hostFields > 1) {
        return Refusal{400, "the request has " + std::to_string(head.hostFields) +
                                " Host headers; a request names its server once"};
    }
    if (const std::optional<std::string_view> authority = AbsoluteAuthority(head.target)) {
        if (!HostAllowed(*authority)) {
            return Refusal{400, "the request's target names another server ('" + std::string(*authority) +
                                    "'); open this one by its address or as localhost"};
        }
        // The authority has just been matched against this server, so the Host field's own value
        // is not compared.
        return std::nullopt;
    }
    if (!head.host && !head.http10) return Refusal{400, "an HTTP/1.1 request must have a Host header"};
    if (!HostAllowed(head.host)) {
        return Refusal{403, "the Host header '" + std::string(head.host.value_or("")) +
                                "' does not name this server; open it by its address or as localhost"};
    }
    return std::nullopt;
}

bool Guard::HostAllowed(std::optional<std::string_view> host) const
{
    if (!host) return false;
    for (const std::string& plain : m_plainHosts) {
        // Without the empty test, an empty Host field would equal the slot left unset for an IPv6
        // address.
        if (!plain.empty() && *host == plain) return true;
    }
    std::string name, port;
    // Other spellings end up here, such as "LOCALHOST:8080" or a name without a port. SplitHost
    // copies its parts out, so the lowered temporary may go away after the call.
    SplitHost(Lower(*host), name, port);
    // Ports are compared as text, so "08080" is not 8080.
    if (!port.empty() && port != m_boundPort) return false;
    if (name == "localhost" || name == m_boundAddress) return true;
    if (IsWildcard(m_boundAddress)) return IsIpLiteral(name);
    return false;
}

void SplitHost(std::string_view field, std::string& name, std::string& port)
{
    // Both are cleared before field is read, so field must not be a view into either of them; the
    // early returns below then leave port empty.
    name.clear();
    port.clear();
    if (!field.empty() && field[0] == '[') {
        const size_t close = field.find(']');
        if (close == std::string_view::npos) {
            name = std::string(field);
            return;
        }
        // For "[::1]:80" the bracket closes at 4: the name is the 3 characters from 1, and the
        // port starts at 6.
        name = std::string(field.substr(1, close - 1));
        if (close + 1 < field.size() && field[close + 1] == ':')
            port = std::string(field.substr(close + 2));
        else if (close + 1 < field.size())
            name = std::string(field);  // junk after the bracket: matches nothing
        return;
    }
    const size_t colon = field.find(':');
    // Only a single colon separates a port. With two or more, as in a bare "::1", the field stays
    // whole, so the end of an IPv6 address is not taken for a port.
    if (colon != std::string_view::npos && field.find(':', colon + 1) == std::string_view::npos) {
        name = std::string(field.substr(0, colon));
        port = std::string(field.substr(colon + 1));
    } else {
        name = std::string(field);
    }
}

std::optional<std::string_view> AbsoluteAuthority(std::string_view target)
{
    size_t skip = 0;
    // substr clamps its length, so a target shorter than the scheme simply compares unequal.
    if (EqualsNoCase(target.substr(0, 7), "http://")) {
        skip = 7;
    } else if (EqualsNoCase(target.substr(0, 8), "https://")) {
        skip = 8;
    } else {
        return std::nullopt;
    }
    const std::string_view rest = target.substr(skip);
    // When none of the three characters occurs, find_first_of gives npos and the whole rest is the
    // authority.
    return rest.substr(0, rest.find_first_of("/?#"));
}

std::string_view OriginForm(std::string_view target)
{
    const std::optional<std::string_view> authority = AbsoluteAuthority(target);
    if (!authority) return target;
    const size_t at = static_cast<size_t>(authority->data() + authority->size() - target.data());
    return at < target.size() ? target.substr(at) : std::string_view("/");
}

namespace {

// An address literal as the system's inet_pton reads one: dotted IPv4, or IPv6 without a zone.
std::optional<boost::asio::ip::address> AddressLiteral(std::string_view text)
{
    boost::system::error_code ec;
    const std::string copy(text);
    const auto v4 = boost::asio::ip::make_address_v4(copy, ec);
    if (!ec) return boost::asio::ip::address(v4);
    // Asio's IPv6 parser would accept a zone, as in "fe80::1%eth0", so it is ruled out before the
    // call.
    if (copy.find('%') != std::string::npos) return std::nullopt;
    const auto v6 = boost::asio::ip::make_address_v6(copy, ec);
    if (!ec) return boost::asio::ip::address(v6);
    return std::nullopt;
}

}  // namespace

bool IsLoopback(std::string_view address)
{
    // The name is matched exactly, in lower case, and never resolved.
    if (address == "localhost") return true;
    const auto literal = AddressLiteral(address);
    if (!literal) return false;
    if (literal->is_v4()) return literal->to_v4().to_bytes()[0] == 127;
    // IPv4's loopback written as an IPv6 address (::ffff:127.0.0.1) is loopback too.
    const boost::asio::ip::address_v6 six = literal->to_v6();
    // A mapped address keeps its IPv4 part in the last four bytes, so byte 12 is the first octet.
    return six.is_loopback() || (six.is_v4_mapped() && six.to_bytes()[12] == 127);
}

bool IsWildcard(std::string_view address) { return address == "0.0.0.0" || address == "::" || address.empty(); }

bool IsIpLiteral(std::string_view host) { return AddressLiteral(host).has_value(); }

bool AcceptsGzip(std::string_view acceptEncoding)
{
    // The two weights are kept apart because "*" may come before or after "gzip" in the list.
    std::optional<double> gzip, any;
    while (!acceptEncoding.empty()) {
        const size_t comma = acceptEncoding.find(',');
        const std::string_view element = acceptEncoding.substr(0, comma);
        acceptEncoding = comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
        const size_t semicolon = element.find(';');
        const std::string_view coding = Trim(element.substr(0, semicolon));
        const double q = semicolon == std::string_view::npos ? 1.0 : QualityOf(element.substr(semicolon + 1));
        if (EqualsNoCase(coding, "gzip") || EqualsNoCase(coding, "x-gzip"))
            gzip = q;
        else if (coding == "*")
            any = q;
    }
    // An explicit gzip entry outweighs "*" wherever it stands: "gzip;q=0, *" gives false, while
    // "br, *;q=0.5" gives true. An empty field gives false.
    if (gzip) return *gzip > 0;
    return any && *any > 0;
}

bool EntityTagMatches(std::string_view ifNoneMatch, std::string_view tag)
{
    // Dropping "W/" here and from each listed element makes the comparison weak; the quotes stay
    // and must match too.
    if (tag.size() >= 2 && tag.substr(0, 2) == "W/") tag.remove_prefix(2);
    while (!ifNoneMatch.empty()) {
        // The list is cut at every comma, even inside quotes, so a tag must hold no comma to be
        // found.
        const size_t comma = ifNoneMatch.find(',');
        std::string_view element = Trim(ifNoneMatch.substr(0, comma));
        ifNoneMatch = comma == std::string_view::npos ? std::string_view() : ifNoneMatch.substr(comma + 1);
        if (element == "*") return true;
        if (element.size() >= 2 && element.substr(0, 2) == "W/") element.remove_prefix(2);
        if (!element.empty() && element == tag) return true;
    }
    return false;
}

std::string HttpDate(std::time_t when)
{
    // Fixed English names, because strftime would follow the process's locale. tm_wday counts from
    // Sunday and tm_mon from 0, so both index the tables directly.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm t{};
    sim::sys::UtcTime(when, t);
    // A date with a four-digit year takes 29 characters and the terminator; snprintf would cut
    // anything longer than the buffer.
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday], t.tm_mday,
                  kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

}  // namespace host::http
