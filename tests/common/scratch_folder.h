// A folder of the test's own under the system's temporary folder (TMPDIR), removed with everything
// in it when the test is done.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace testcommon {

class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& prefix = "talvik_test")
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
        m_path = pattern;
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
