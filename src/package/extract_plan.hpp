#pragma once
// The first pass of an extraction: every limit and every member checked,
// nothing written.
#include <filesystem>
#include <string>

#include <zip.h>

#include "package/extract.hpp"
#include "package/zip_directory.hpp"

namespace oxle {

// Checks everything and lists the members in order. When `compact`, each
// member keeps only its target relative to the destination and no name: for
// 200,000 members that costs half as much.
ArchivePlan plan_archive(zip_t* archive, const ZipDirectory& directory,
                         const std::filesystem::path& destination, bool compact);

// Throws filesystem_error with `what`, `path` and errno.
[[noreturn]] void system_failure(const std::string& what, const std::filesystem::path& path);

}  // namespace oxle
