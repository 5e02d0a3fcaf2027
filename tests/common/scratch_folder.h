// A folder of the test's own under the system's temporary folder (TMPDIR), removed with everything
// in it when the test is done.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

namespace testcommon {

class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& prefix = "talvik_test")
    {
        // A name no other test has taken: create_directory makes it only when it is not there yet
        // (mkdtemp's promise, which Windows' C library lacks).
        std::random_device random;
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100 && m_path.empty(); ++attempt) {
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, "_%08x", static_cast<unsigned>(random()));
            const std::filesystem::path candidate = base / (prefix + suffix);
            std::error_code ec;
            if (std::filesystem::create_directory(candidate, ec)) m_path = candidate;
        }
        if (m_path.empty()) throw std::runtime_error("no scratch folder could be made in " + base.string());
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& Path() const { return m_path; }

    // A folder below this one, made when missing.
    std::string Folder(const std::string& name) const
    {
        std::filesystem::create_directories(m_path / name);
        return (m_path / name).string();
    }

    // Writes content to the file name below this folder, byte for byte, and returns its path.
    std::string Write(const std::string& name, const std::string& content) const
    {
        std::string file = (m_path / name).string();
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

private:
    std::filesystem::path m_path;
};

}  // namespace testcommon
