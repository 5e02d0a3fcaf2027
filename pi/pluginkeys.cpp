// Static plug-in keys; their destructors release the holders at unload.
#include "pi/pluginkeys.h"

#include <string>

namespace PI {

namespace {
CKoStringHandle MakeKey(const std::string& text) { return CKoStringHandle::FromUTF8(text); }
}  // namespace

CKoStringHandle CN_CpmSource = MakeKey("PICpmSource");
CKoStringHandle CN_ViewSource = MakeKey("PIViewSource");

}  // namespace PI
