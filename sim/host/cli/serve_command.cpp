// serve: the explorer, with the common options as the server takes them.
#include "sim/host/cli/commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "sim/host/kit/output.h"

namespace host::commands {

namespace {

// 127.0.0.0/8, ::1 and an IPv4-mapped 127 address: this machine only.
bool IsLoopbackAddress(const std::string& text)
{
    in_addr four{};
    in6_addr six{};
    if (inet_pton(AF_INET, text.c_str(), &four) == 1) return (ntohl(four.s_addr) >> 24) == 127;
    if (inet_pton(AF_INET6, text.c_str(), &six) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&six)) return true;
    return IN6_IS_ADDR_V4MAPPED(&six) && six.s6_addr[12] == 127;
}

}  // namespace

int RunServe(const CommonOptions& options, const CommandArguments& arguments)
{
    host::ServeOptions serve = arguments.serve;
    if (!serve.referenceBody.empty() && !IsLoopbackAddress(serve.bind)) {
        return Usage(
            "--reference-body serves a file's bytes to whoever connects: only with a loopback --bind "
            "(127.0.0.1, ::1), not " +
            serve.bind);
    }
    serve.lcid = options.lcid;
    serve.timeout = host::TimeoutDuration(options.timeoutSeconds);
    serve.addonPath = options.addonPath.empty() ? host::DefaultAddonPath() : options.addonPath;
    serve.modelFiles = options.modelFiles;
    return host::RunWithAddon(
        options, [&](Session& session) { return host::Serve(serve, session.platform(), session.addon()); });
}

}  // namespace host::commands
