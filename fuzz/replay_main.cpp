// A plain main for the fuzz targets: feeds every file named (or found in a named directory) to
// LLVMFuzzerTestOneInput once, so that builds without libFuzzer replay the corpus too.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void RunFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

int main(int argc, char** argv)
{
    size_t files = 0;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg(argv[i]);
        if (std::filesystem::is_directory(arg)) {
            std::vector<std::filesystem::path> paths;
            for (const auto& entry : std::filesystem::directory_iterator(arg)) {
                if (entry.is_regular_file()) paths.push_back(entry.path());
            }
            std::sort(paths.begin(), paths.end());
            for (const auto& p : paths) {
                RunFile(p);
                ++files;
            }
        } else if (std::filesystem::is_regular_file(arg)) {
            RunFile(arg);
            ++files;
        } else {
            std::fprintf(stderr, "replay: no such file or directory: %s\n", argv[i]);
            return 2;
        }
    }
    // Empty input once as well: the smallest case.
    LLVMFuzzerTestOneInput(nullptr, 0);
    std::printf("[ figure ] replayed %zu corpus files (+1 empty input)\n", files);
    return files > 0 ? 0 : 1;
}
