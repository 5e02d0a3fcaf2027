// A model file mapped for reading: its pages are read as they are touched and can be handed back
// once parsed, so that a large file is never held whole beside the model built from it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sim::plant {

class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Maps the regular, non-empty file at `path`. False, with nothing mapped, when it cannot be:
    // the caller then reads the file in another way, which says what is wrong with it.
    bool Map(const std::string& path);

    std::string_view Bytes() const { return m_bytes; }

    // Hands the pages wholly inside [begin, end) back; they are read again if touched.
    void Release(size_t begin, size_t end) const;

private:
    std::string_view m_bytes;
};

}  // namespace sim::plant
