// oxle-package: checks and unpacks game packages the way the client does, for
// library administrators preparing the catalogue.
#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "package/extract.hpp"
#include "package/verify.hpp"

namespace {

// Goes to standard output for --help and to standard error on bad usage. The argument counts
// tested in main must agree with the commands listed here.
constexpr const char* USAGE =
    "Usage: oxle-package COMMAND ARGUMENTS\n"
    "\n"
    "Checks game packages exactly as the Oxle Library client does.\n"
    "\n"
    "Commands:\n"
    "  hash FILE             print the SHA-256 of FILE, to paste into the catalogue\n"
    "  verify FILE SHA256    check FILE against a catalogue SHA-256\n"
    "  check FILE [DEST]     run every extraction check for DEST (default: the\n"
    "                        current folder) without writing, and list the members\n"
    "                        that would be written with their sizes and modes\n"
    "  extract FILE DEST     check, then extract FILE into the folder DEST\n"
    "  --help                show this text\n"
    "\n"
    "Exit status: 0 on success, 1 when the package is refused or cannot be\n"
    "read or written, 2 on bad usage.\n";

// Walks from bit 8 (owner read) down to bit 0 (others execute), with 8 - bit picking the letter,
// so a file with 0644 gives "-rw-r--r--". Bits above 8, such as set-user-ID, are not shown.
std::string permissions(std::uint32_t mode, bool directory) {
    std::string text = directory ? "d" : "-";
    const char* letters = "rwxrwxrwx";
    for (int bit = 8; bit >= 0; --bit) text += (mode >> bit) & 1 ? letters[8 - bit] : '-';
    return text;
}

int check(const std::string& file, const std::string& destination) {
    // The whole plan is made before anything is printed, so a package refused here leaves no
    // partial list on standard output.
    const oxle::ArchivePlan plan = oxle::check_archive(file, destination);
    // umask() can be read only by setting it, so the old value is put back at once. With a mask of
    // 022, directories show 0755 and extracted_mode() starts from 0644 for files.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    for (const oxle::ArchiveMember& member : plan.members) {
        const std::uint32_t mode =
            member.directory ? (0777u & ~mask) : oxle::extracted_mode(0666u & ~mask, member.mode);
        // The casts match %llu, as std::uint64_t may be a different type of the same width.
        // Directories are listed with size 0.
        std::printf("%s %12llu  %s\n", permissions(mode, member.directory).c_str(),
                    static_cast<unsigned long long>(member.directory ? 0 : member.size), member.name.c_str());
    }
    std::printf("%zu members, %llu bytes declared; the package passes every check.\n", plan.members.size(),
                static_cast<unsigned long long>(plan.declared));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << USAGE;
        return 0;
    }
    // Without arguments the command is empty, matches none of the names below and ends in the
    // usage text with status 2.
    const std::string command = args.empty() ? std::string() : args[0];
    const bool usage_ok = (command == "hash" && args.size() == 2) ||
                          (command == "verify" && args.size() == 3) ||
                          (command == "check" && (args.size() == 2 || args.size() == 3)) ||
                          (command == "extract" && args.size() == 3);
    if (!usage_ok) {
        std::cerr << USAGE;
        return 2;
    }
    // A failure thrown by a command becomes one line on standard error and status 1, which scripts
    // can tell from the 2 for bad usage.
    try {
        if (command == "hash") {
            // The digest, two spaces and the path: the layout sha256sum prints.
            std::cout << oxle::sha256_file(args[1]) << "  " << args[1] << "\n";
        } else if (command == "verify") {
            // Returns only on a match, so the success line needs no test. The null job means no
            // phase and no checkpoints.
            oxle::verify(args[1], args[2], nullptr);
            std::cout << "The package matches its SHA-256.\n";
        } else if (command == "check") {
            return check(args[1], args.size() == 3 ? args[2] : std::string("."));
        } else {
            oxle::extract(args[1], args[2], nullptr);
            std::cout << "Extracted " << args[1] << " into " << args[2] << ".\n";
        }
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "oxle-package: " << error.what() << "\n";
        return 1;
    }
}
