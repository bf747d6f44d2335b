#pragma once
// The one rule for turning an untrusted relative path (an archive member, an
// installation folder name, an executable from the catalogue) into a
// location under a given folder.
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "package/package_error.hpp"

namespace oxle {

inline constexpr const char* UNSAFE_PATH = "Unsafe package path.";
inline constexpr const char* UNSUPPORTED_NAME = "Unsupported Windows package filename.";
inline constexpr const char* OUTSIDE_ROOT = "Package path leads outside its folder through a link.";

// The absolute, resolved location of `relative` under `root` (which need not
// exist). Backslashes count as slashes; empty and "." components are
// dropped, so "" and "." give the root itself. Throws PackageError:
// UNSAFE_PATH for an absolute path, a ".." component, ":" or NUL anywhere;
// UNSUPPORTED_NAME for a component ending in a space or a dot or naming a
// Windows device (CON, PRN, AUX, NUL, COM1-9, LPT1-9, alone or before a dot);
// OUTSIDE_ROOT when links already on disk lead the result out of the root.
std::filesystem::path inside(const std::filesystem::path& root, std::string_view relative);

// The components of `relative` after every rule of `inside` that needs no
// file system: the same failures, with "" and "." components dropped. For
// checking a path that will be used under a folder later, on another computer.
std::vector<std::string> path_components(std::string_view relative);

// `root` made absolute with links followed (it need not exist), without a
// trailing separator. Throws std::filesystem::filesystem_error ("Could not
// resolve the folder") when the system cannot resolve it.
std::filesystem::path resolved_root(const std::filesystem::path& root);

// `inside` for many paths under one root, resolving the root only once.
class PathGuard {
  public:
    explicit PathGuard(const std::filesystem::path& root);
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path resolve(std::string_view relative) const;

  private:
    std::filesystem::path root_;
    std::string prefix_;  // root_ as text, ending with a separator
};

// Unicode full case folding of UTF-8 text, for comparing paths as
// case-insensitive file systems do. Invalid UTF-8 is folded byte-wise
// (ASCII letters only).
std::string case_fold(std::string_view text);

// Whether `path` is `folder` itself or lies below it, compared component by
// component without touching the disk; a trailing separator on `folder`
// changes nothing. Both should be absolute and normalised (or resolved).
inline bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty() && std::next(f) == folder.end()) return true;
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

}  // namespace oxle
