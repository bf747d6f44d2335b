#pragma once
// ZIP packages for the demo library, written with libzip.
#include <filesystem>
#include <string>
#include <vector>

namespace oxle::server {

struct ZipMember {
    std::string name;  // ends with "/" for a folder
    std::string data;
    unsigned mode = 0100644;  // Unix mode stored in the external attributes
};

// Writes the archive (replacing `file`); members get a fixed time so the
// same members always give the same bytes.
void write_zip(const std::filesystem::path& file, const std::vector<ZipMember>& members);
// The same archive written into the library through its guard (built in the
// data folder first); returns its full path.
std::filesystem::path write_library_zip(struct Context& ctx, const std::string& relative,
                                        const std::vector<ZipMember>& members);

struct FileFacts {
    std::string sha256;
    std::uintmax_t size = 0;
};
FileFacts file_facts(const std::filesystem::path& file);

}  // namespace oxle::server
