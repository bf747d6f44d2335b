#pragma once
// Real files for tests: a private folder removed afterwards, and whole-file
// reads and writes.
#include <filesystem>
#include <string>
#include <string_view>

namespace oxle::test {

// A fresh owner-only folder under the system's temporary folder, removed with
// everything in it when the object goes. Its path is canonical, so it
// compares equal to paths the code under test resolves.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

  private:
    std::filesystem::path path_;
};

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Replaces `path` with `bytes`, making its folders first; throws when it cannot.
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace oxle::test
