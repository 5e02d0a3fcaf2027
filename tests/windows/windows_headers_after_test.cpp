// The platform's declarations first, then <windows.h>: its own declaration of UUID (rpcdce.h)
// names the same type again, which compiles only when the platform's UUID is GUID.
#include "platform/kotypes.h"

#include <rpc.h>
#include <windows.h>

#include <type_traits>

static_assert(std::is_same_v<UUID, GUID>, "UUID is GUID where <windows.h> is seen");

const GUID& IidSeenBeforeWindows() { return IID_IKoUnknown; }
