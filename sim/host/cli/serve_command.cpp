// serve: the explorer, with the common options as the server takes them.
#include "sim/host/cli/commands.h"

#include <string>

#include "sim/host/http/guard.h"
#include "sim/host/kit/output.h"

namespace host::commands {

// Completes the server's settings from the common options, then has RunWithAddon bring up the
// platform and the activated add-on that Serve works with until it returns.
int RunServe(const CommonOptions& options, const CommandArguments& arguments)
{
    host::ServeOptions serve = arguments.serve;
    // Judged here and not in the option's setter, since --bind may come after --reference-body; a
    // refusal costs no model load.
    if (!serve.referenceBody.empty() && !host::http::IsLoopback(serve.bind)) {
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
