/*
 * Works out where things live on disk: the user's home, the per-user data root, the folder of the
 * running executable and the assets. The platform's branch is chosen at compile time. data_root
 * builds on home_folder where the environment supplies no base, and assets_folder without an
 * argument starts from program_folder. These functions create nothing and keep no state; a home or
 * program folder that cannot be determined raises StateError.
 */
#include <cstdlib>
#include <string>
#include <system_error>

#include "state/state.hpp"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#include <pwd.h>
#include <unistd.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace oxle {
namespace {

// An environment variable, or nothing when it is unset or empty.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

}  // namespace

fs::path home_folder() {
#if defined(_WIN32)
    if (auto profile = env("USERPROFILE")) {
        return fs::path(*profile);
    }
    auto drive = env("HOMEDRIVE");
    auto path = env("HOMEPATH");
    // Both halves are needed and joined as plain text: "C:" and "\Users\ann" give "C:\Users\ann".
    if (drive && path) {
        return fs::path(*drive + *path);
    }
    throw StateError("Could not determine the home folder.");
#else
    if (auto home = env("HOME")) {
        return fs::path(*home);
    }
    // Without HOME, the system's account database still knows the folder of the current user.
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return fs::path(entry->pw_dir);
    }
    throw StateError("Could not determine the home folder.");
#endif
}

fs::path data_root(const std::string& name) {
#if defined(_WIN32)
    auto base = env("LOCALAPPDATA");
    return (base ? fs::path(*base) : home_folder()) / name;
#elif defined(__APPLE__)
    return home_folder() / "Library" / "Application Support" / name;
#else
    // The XDG rules: an empty or relative value is ignored, so the data never
    // lands relative to whatever the current folder happens to be.
    auto base = env("XDG_DATA_HOME");
    if (base && fs::path(*base).is_absolute()) {
        return fs::path(*base) / name;
    }
    return home_folder() / ".local" / "share" / name;
#endif
}

fs::path program_folder() {
#if defined(_WIN32)
    std::wstring buffer(32768, L'\0');
    DWORD size = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // A result that fills the buffer was cut short, so it counts as a failure too.
    if (size == 0 || size >= buffer.size()) {
        throw StateError("Could not locate the program folder.");
    }
    buffer.resize(size);
    return fs::path(buffer).parent_path();
#elif defined(__APPLE__)
    // The first call has no buffer and just reports the size needed.
    uint32_t size = 0;
    ::_NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (::_NSGetExecutablePath(buffer.data(), &size) != 0) {
        throw StateError("Could not locate the program folder.");
    }
    std::error_code ec;
    // Resolves symbolic links, so a linked executable still finds its real folder; if that fails,
    // the unresolved path serves.
    fs::path exe = fs::canonical(fs::path(buffer.c_str()), ec);
    return (ec ? fs::path(buffer.c_str()) : exe).parent_path();
#else
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        throw StateError("Could not locate the program folder.");
    }
    return exe.parent_path();
#endif
}

fs::path assets_folder(const fs::path& program) {
    const fs::path beside = program / "assets";
    const fs::path installed = program.parent_path() / "share" / "oxle-library";
    std::error_code ec;
    // A program in /usr/bin gets /usr/share/oxle-library only when /usr/bin/assets is missing.
    // With neither present the result is the path beside the program, which callers may find
    // absent.
    if (!fs::is_directory(beside, ec) && fs::is_directory(installed, ec)) {
        return installed;
    }
    return beside;
}

fs::path assets_folder() {
    return assets_folder(program_folder());
}

}  // namespace oxle
