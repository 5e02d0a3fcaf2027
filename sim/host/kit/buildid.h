// The GNU build id of a loaded object, for the command line's --version and the explorer's page
// tags.
#pragma once

#include <string>

namespace host {

// The GNU build id (lower-case hexadecimal) of the loaded object that holds address, from its
// NT_GNU_BUILD_ID note; empty when it has none.
std::string BuildIdOfLoadedObject(const void* address);

}  // namespace host
