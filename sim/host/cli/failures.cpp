// The failures the commands report, and the first of them as the error object of --json.
#include "sim/host/cli/commands.h"

#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "sim/host/kit/output.h"

namespace host::commands {

// ---- failures ----

// The first failure reported, for the error object that --json writes on standard output.
struct Failure {
    int status = 0;
    std::string message;
    std::optional<int32_t> code;
};
namespace {

std::optional<Failure> g_failure;
std::optional<int32_t> g_nextCode;  // the result code of the failure about to be reported

const char* StatusName(int status)
{
    switch (status) {
        case host::kExitInternal:
            return "internal";
        case host::kExitUsage:
            return "usage";
        case host::kExitMalformedId:
            return "malformed-id";
        case host::kExitUnknownId:
            return "unknown-id";
        case host::kExitAddon:
            return "add-on";
        case host::kExitRefused:
            return "refused";
        case host::kExitError:
            return "error";
        case host::kExitTimeout:
            return "timeout";
        case host::kExitModel:
            return "model";
        case 10:
            return "listen";
        default:
            return "failure";
    }
}

}  // namespace

int FailAnswer(const Answer& answer)
{
    if (answer.code != 0) g_nextCode = answer.code;
    return host::Fail(answer.message, answer.exit);
}

int Usage(const std::string& message)
{
    host::Fail(message, host::kExitUsage);
    std::cerr << "Run 'talvik-host --help' for more information.\n";
    return host::kExitUsage;
}

namespace {

// Compact, as the records and the explorer's errors are.
std::string ErrorObject(const Failure& failure)
{
    std::string out = "{\"error\":";
    host::cli::AppendJsonString(out, StatusName(failure.status));
    out += ",\"exit\":" + std::to_string(failure.status) + ",\"message\":";
    host::cli::AppendJsonString(out, failure.message);
    if (failure.code) {
        out += ",\"code\":";
        host::cli::AppendJsonString(out, host::CodeHex(*failure.code));
        out += ",\"codeName\":";
        host::cli::AppendJsonString(out, host::CodeName(*failure.code));
    }
    return out + "}\n";
}

}  // namespace

void KeepFirstFailure()
{
    host::SetFailureListener([](std::string_view message, int status) {
        if (g_failure) return;
        g_failure = Failure{status, std::string(message), g_nextCode};
    });
}

std::optional<std::string> FirstFailureObject()
{
    if (!g_failure) return std::nullopt;
    return ErrorObject(*g_failure);
}

}  // namespace host::commands
