// The build id of a loaded object: the id its linker wrote into it, which names one build of it
// whatever its file is called.
#pragma once

#include <string>

namespace sim::sys {

// The build id of the loaded object (the program or a library) that holds `address`, in lower-case
// hexadecimal; empty when no loaded object holds it or the object carries no build id.
std::string BuildIdOfLoadedObject(const void* address);

}  // namespace sim::sys
