// A request's head as a connection reads it: Beast's parser, writing each field the engine looks
// at into buffers that the connection keeps from one request to the next.
#pragma once

#include <boost/beast/http/basic_parser.hpp>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "sim/host/http/guard.h"

namespace host::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

template <class View> std::string_view Sv(const View& v) { return std::string_view(v.data(), v.size()); }

// A request's head as the connection keeps it: what the guard checks, what the handler is given
// and what the log shows, in buffers that keep their room from one request to the next.
struct Head {
    bhttp::verb verb = bhttp::verb::unknown;
    std::string method, target;
    int version = 11;
    size_t headerBytes = 0;  // every field as "name: value\r\n"
    size_t headerFields = 0;
    std::string host;  // the last Host field
    size_t hostFields = 0;
    std::optional<uint64_t> contentLength;
    bool badContentLength = false;
    bool transferEncoding = false;
    bool acceptEncodingSeen = false;  // the first Accept-Encoding field decides
    bool acceptsGzip = false;
    bool ifNoneMatchSeen = false;  // the first If-None-Match field is the one
    std::string ifNoneMatch;

    void Clear()
    {
        verb = bhttp::verb::unknown;
        method.clear();
        target.clear();
        version = 11;
        headerBytes = headerFields = hostFields = 0;
        host.clear();
        contentLength.reset();
        badContentLength = transferEncoding = acceptEncodingSeen = acceptsGzip = ifNoneMatchSeen = false;
        ifNoneMatch.clear();
    }
};

// Beast's parser of a request, writing the head into a Head and dropping the body (which no
// answer reads; the parser holds it to its limit).
class HeadReader final : public bhttp::basic_parser<true> {
public:
    explicit HeadReader(Head& head) : m_head(head) {}

private:
    void on_request_impl(bhttp::verb method, beast::string_view methodText, beast::string_view target, int version,
                         beast::error_code&) override
    {
        m_head.Clear();
        m_head.verb = method;
        m_head.method.assign(methodText.data(), methodText.size());
        m_head.target.assign(target.data(), target.size());
        m_head.version = version;
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(bhttp::field name, beast::string_view nameText, beast::string_view valueText,
                       beast::error_code&) override
    {
        const std::string_view value = Sv(valueText);
        m_head.headerBytes += nameText.size() + 2 + value.size() + 2;
        ++m_head.headerFields;
        switch (name) {
            case bhttp::field::host:
                m_head.host.assign(value);
                ++m_head.hostFields;
                break;
            case bhttp::field::content_length: {
                char text[16];
                bool bad = value.empty() || value.size() > 12 || value[0] == '-';
                unsigned long long length = 0;
                if (!bad) {
                    value.copy(text, value.size());
                    text[value.size()] = '\0';
                    char* end = nullptr;
                    errno = 0;
                    length = std::strtoull(text, &end, 10);
                    bad = *end != '\0' || errno != 0;
                }
                if (bad)
                    m_head.badContentLength = true;
                else
                    m_head.contentLength = length;
                break;
            }
            case bhttp::field::transfer_encoding:
                m_head.transferEncoding = true;
                break;
            case bhttp::field::accept_encoding:
                if (!m_head.acceptEncodingSeen) m_head.acceptsGzip = AcceptsGzip(value);
                m_head.acceptEncodingSeen = true;
                break;
            case bhttp::field::if_none_match:
                if (!m_head.ifNoneMatchSeen) m_head.ifNoneMatch.assign(value);
                m_head.ifNoneMatchSeen = true;
                break;
            default:
                break;
        }
    }
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    size_t on_body_impl(beast::string_view body, beast::error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override
    {
        return body.size();
    }
    void on_finish_impl(beast::error_code&) override {}

    Head& m_head;
};

}  // namespace host::http::detail
