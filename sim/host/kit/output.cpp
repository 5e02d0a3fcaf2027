// The host's lines about itself.
#include "sim/host/kit/output.h"

#include <iostream>
#include <string>
#include <utility>

namespace host {

void Say(std::ostream& out, std::string_view message)
{
    // One write per line: lines of several threads do not interleave within a line.
    std::string line;
    line.reserve(kMessagePrefix.size() + message.size() + 1);
    line.append(kMessagePrefix).append(message) += '\n';
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
}

void Warn(std::string_view message)
{
    std::string text = "warning: ";
    text.append(message);
    Say(std::cerr, text);
}

namespace {
std::function<void(std::string_view, int)>& FailureListener()
{
    static std::function<void(std::string_view, int)> listener;
    return listener;
}
}  // namespace

void SetFailureListener(std::function<void(std::string_view message, int status)> listener)
{
    FailureListener() = std::move(listener);
}

int Fail(std::string_view message, int status)
{
    Say(std::cerr, message);
    if (FailureListener()) FailureListener()(message, status);
    return status;
}

}  // namespace host
