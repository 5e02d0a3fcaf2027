// A deliberate leak: run under LeakSanitizer this program must fail, which shows the leak
// checker of the sanitizer builds is really on.
#include <cstdio>
#include <cstdlib>

namespace {

void* volatile g_slot = nullptr;

__attribute__((noinline)) void Leak()
{
    for (int i = 0; i < 16; ++i) g_slot = std::malloc(256 + i);
    g_slot = nullptr;
}

}  // namespace

int main()
{
    Leak();
    std::puts("planted leak: 16 blocks dropped; the leak checker must report them");
    return 0;
}
