// The extension interface id, parsed at load time.
#include "repcommonlib/interfaceids.h"

#include "platform/kocore.h"
#include "platform/reporting.h"

namespace REP {

namespace {
UUID ParseReportingExtensionId() noexcept
{
    UUID id{};
    KoUUIDFromString(IID_IReportingExtension_Text, &id);
    return id;
}
}  // namespace

const UUID IID_IReportingExtension = ParseReportingExtensionId();

}  // namespace REP
