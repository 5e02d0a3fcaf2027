// The extra exports of the counted test variant of the add-on: live objects per class.
#include <cstdint>
#include <cstring>

#include "framework/komap.h"
#include "framework/kostringholder.h"
#include "framework/kovariantarray.h"
#include "framework/liveobjects.h"
#include "pi/singletoncomponent.h"
#include "talviklib/cpmgetchildren.h"
#include "talviklib/cpmgethierarchiesreadreply.h"
#include "talviklib/cpmnodereadreply.h"
#include "talviklib/repcpmgethierarchies.h"

namespace {

template <class T> int64_t Live() noexcept { return KoInternal::CKoLiveCounter<T>::Count().load(); }

}  // namespace

#define TALVIK_TEST_EXPORT extern "C" __attribute__((visibility("default")))

// All counted objects of the library (string holders are counted apart, see below).
TALVIK_TEST_EXPORT int64_t TalvikLiveObjects() { return KoInternal::KoLiveObjectTotal().load(); }

// One class group: "components", "methods", "replies", "arrays", "maps" or "strings" (string
// holders, the two static plug-in keys included). -1 for an unknown name.
TALVIK_TEST_EXPORT int64_t TalvikLiveObjectsOf(const char* kind)
{
    if (!kind) return -1;
    if (std::strcmp(kind, "components") == 0) return Live<PI::CSingletonComponent>();
    if (std::strcmp(kind, "methods") == 0) return Live<REP::CCpmGetHierarchies>() + Live<REP::CCpmGetChildren>();
    if (std::strcmp(kind, "replies") == 0)
        return Live<REP::CCpmGetHierarchiesReadReply>() + Live<REP::CCpmNodeReadReplyImpl>();
    if (std::strcmp(kind, "arrays") == 0) return Live<KoInternal::CKoArrayInterfaceImplVariant>();
    if (std::strcmp(kind, "maps") == 0) return Live<CKoMapStringToVariant::CKoStringToVariantEnum>();
    if (std::strcmp(kind, "strings") == 0) return Live<KoInternal::CKoStringHolder>();
    return -1;
}
