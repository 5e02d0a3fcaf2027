// Setting and clearing a variable of the test process's environment, as each system's C library
// offers it (Windows' has no setenv). The libraries read it with getenv from the same C runtime.
#pragma once

#include <cstdlib>

namespace testcommon {

inline void SetEnv(const char* name, const char* value)
{
#ifdef _WIN32
    _putenv_s(name, value);
#else
    setenv(name, value, 1);
#endif
}

inline void UnsetEnv(const char* name)
{
#ifdef _WIN32
    _putenv_s(name, "");  // an empty value removes the variable
#else
    unsetenv(name);
#endif
}

}  // namespace testcommon
