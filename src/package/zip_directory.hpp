#pragma once
// A direct reading of a ZIP archive's central directory for what the ZIP
// library hides: it replaces NUL bytes in member names with spaces, so the
// raw names are checked here.
#include <cstdint>
#include <filesystem>
#include <vector>

namespace oxle {

// For each central-directory record, in order: whether its raw name holds a
// NUL byte. Throws PackageError when the directory cannot be located or read.
std::vector<bool> names_with_nul(const std::filesystem::path& archive);

}  // namespace oxle
