/*
 * Resolves a relative path in two stages: splitting and refusing by text alone, then walking the
 * surviving components down from the root and replacing each link on disk by where it leads. The
 * text stage comes first, so the walk never meets a ".." from the caller; those it handles come
 * from link targets. Whether the result lies in the root is decided once, on the final location,
 * by comparing text with a root resolved beforehand. Case folding stands apart from this and works
 * on text only.
 */
#include "package/guard.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

namespace oxle {
namespace fs = std::filesystem;
namespace {

// Unlike std::toupper, this ignores the locale and accepts negative char values, so bytes of UTF-8
// sequences pass through unchanged.
char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

// Only the text before the first dot counts: "nul.tar.gz" is cut to "NUL" and matches, while
// "COM10" has five characters and does not.
bool device_name(std::string_view component) {
    const std::string_view base = component.substr(0, component.find('.'));
    std::string upper(base);
    std::transform(upper.begin(), upper.end(), upper.begin(), ascii_upper);
    static constexpr std::array<std::string_view, 4> plain{"CON", "PRN", "AUX", "NUL"};
    if (std::find(plain.begin(), plain.end(), upper) != plain.end()) return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
           upper[3] <= '9';
}

}  // namespace

std::vector<std::string> path_components(std::string_view relative) {
    std::string text(relative);
    // Must precede the checks below, so that "\a" is refused as absolute and "..\a" is split into
    // a ".." component.
    std::replace(text.begin(), text.end(), '\\', '/');
    if (text.starts_with('/') || text.find(':') != std::string::npos || text.find('\0') != std::string::npos)
        throw PackageError(UNSAFE_PATH);
    std::vector<std::string> parts;
    std::size_t start = 0;
    // With `<=`, a text ending in "/" gets one last, empty part, which is dropped; `start` then
    // becomes size + 1 and ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        std::string_view part(text.data() + start, end - start);
        if (part == "..") throw PackageError(UNSAFE_PATH);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    // Runs after the whole split, so "a./.." reports UNSAFE_PATH rather than UNSUPPORTED_NAME.
    // Parts are never empty here, which back() relies on.
    for (const std::string& part : parts)
        if (part.back() == ' ' || part.back() == '.' || device_name(part))
            throw PackageError(UNSUPPORTED_NAME);
    return parts;
}

fs::path resolved_root(const fs::path& root) {
    std::error_code error;
    fs::path absolute = fs::absolute(root, error);
    if (error) throw fs::filesystem_error("Could not resolve the folder", root, error);
    fs::path result = fs::weakly_canonical(absolute, error);
    if (error) throw fs::filesystem_error("Could not resolve the folder", root, error);
    // Drop a trailing separator so that prefix comparisons see one form.
    if (!result.has_filename() && result.has_relative_path()) result = result.parent_path();
    return result;
}

namespace {

// Where the link at `link` leads, followed through every further link on the
// way, even when the end does not exist: a link whose target is missing is
// resolved by its text, so it cannot lead out of a folder unnoticed.
fs::path follow_link(const fs::path& link) {
    constexpr int MAX_HOPS = 40;       // as the kernel allows
    std::vector<std::string> pending;  // components still to walk, last first
    auto push = [&pending](const fs::path& path) {
        std::vector<std::string> parts;
        for (const fs::path& part : path.relative_path()) parts.push_back(part.string());
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    // The walk restarts at the file system root and rebuilds the path in `current`, which holds
    // only components already followed.
    fs::path current = link.root_path();
    push(link);
    int hops = 0;
    bool missing = false;  // below a missing component nothing is a link
    while (!pending.empty()) {
        const std::string part = std::move(pending.back());
        pending.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // `current` has its links followed already, so its parent is the real parent folder,
            // not the one that held the link.
            current = current.parent_path();
            continue;
        }
        fs::path next = current / part;
        std::error_code error;
        const fs::file_status status = missing ? fs::file_status() : fs::symlink_status(next, error);
        if (!missing && fs::is_symlink(status)) {
            // Links that point at each other would refill `pending` forever; the 41st link
            // followed ends the walk.
            if (++hops > MAX_HOPS)
                throw fs::filesystem_error("Could not resolve the package path", link,
                                           std::make_error_code(std::errc::too_many_symbolic_link_levels));
            const fs::path target = fs::read_symlink(next, error);
            if (error) throw fs::filesystem_error("Could not resolve the package path", next, error);
            // A relative target continues from the folder holding the link: for /r/a leading to
            // "../b", `current` is /r, then /, then /b.
            if (target.is_absolute()) current = target.root_path();
            push(target);
            continue;
        }
        if (missing || error || !fs::exists(status)) missing = true;
        current = std::move(next);
    }
    return current;
}

}  // namespace

// `prefix_` is built from `root_`, so `root_` must stay declared first in the class. The added
// separator keeps /srv/app2 from passing as a path below /srv/app.
PathGuard::PathGuard(const fs::path& root) : root_(resolved_root(root)), prefix_(root_.native()) {
    if (prefix_.empty() || prefix_.back() != fs::path::preferred_separator)
        prefix_ += fs::path::preferred_separator;
}

fs::path PathGuard::resolve(std::string_view relative) const {
    const std::vector<std::string> parts = path_components(relative);
    fs::path result = root_;
    bool missing = false;  // once a component does not exist, nothing below it can be a link
    for (const std::string& part : parts) {
        result /= part;
        if (missing) continue;
        std::error_code error;
        const fs::file_status status = fs::symlink_status(result, error);
        if (error || !fs::exists(status)) {
            missing = true;
        } else if (fs::is_symlink(status)) {
            // Later components are appended to the link's end: if "a" leads to /x, "a/b" becomes
            // /x/b and fails the prefix test below unless the root contains it.
            result = follow_link(result);
            missing = !fs::exists(result, error);
        }
    }
    // The root itself lacks the prefix's final separator, hence the separate equality test.
    if (result != root_ && !result.native().starts_with(prefix_)) throw PackageError(OUTSIDE_ROOT);
    return result;
}

fs::path inside(const fs::path& root, std::string_view relative) {
    return PathGuard(root).resolve(relative);
}

std::string case_fold(std::string_view text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        return out;
    }
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* map = ucasemap_open(nullptr, U_FOLD_CASE_DEFAULT, &status);
    std::string out;
    if (U_SUCCESS(status)) {
        // Folding can lengthen text: U+0390 grows from 2 bytes to 6, which fits the 22 reserved
        // for it.
        out.resize(text.size() * 3 + 16);
        int32_t length = ucasemap_utf8FoldCase(map, out.data(), int32_t(out.size()), text.data(),
                                               int32_t(text.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // ICU functions return at once when given a failed status, so it is cleared before the
            // retry with the length ICU reported.
            status = U_ZERO_ERROR;
            out.resize(std::size_t(length));
            length = ucasemap_utf8FoldCase(map, out.data(), int32_t(out.size()), text.data(),
                                           int32_t(text.size()), &status);
        }
        ucasemap_close(map);
        if (U_SUCCESS(status)) {
            out.resize(std::size_t(length));
            return out;
        }
    }
    // Invalid UTF-8 (or no folding data): fold ASCII letters only, keeping every byte.
    out.assign(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

}  // namespace oxle
