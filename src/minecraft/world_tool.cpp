// oxle-world: inspect and mend Minecraft Java world files from a terminal.
// Exit codes: 0 success, 1 bad or unreadable data, 2 bad usage.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "minecraft/world_data.hpp"

namespace {

using namespace oxle;

// Runs one command per process: main picks it by the first argument, checks the argument count,
// and turns exceptions into a message on stderr and an exit code. The file commands read their
// whole input into memory under a size limit and pass it to the world data functions. They then
// print what they find or write a new file through write_atomically. New contents are complete in
// memory before writing starts, so bad data stops a command while its target is still untouched.
constexpr std::size_t NBT_FILE_LIMIT = 64u << 20;  // a level.dat is kilobytes
// A table entry holds its sector count in one byte, hence 255 for each of the 1024 entries, plus
// the two sectors that no chunk may use.
constexpr std::size_t REGION_FILE_LIMIT =
    1024u * 255 * SECTOR + 2 * SECTOR;  // the most a location table can address in practice

const char* const USAGE =
    "Usage: oxle-world COMMAND ARGUMENTS\n"
    "\n"
    "Inspect and mend Minecraft Java Edition world files.\n"
    "\n"
    "Commands:\n"
    "  dump FILE                    show an NBT file (level.dat, gzip or plain) as a tree\n"
    "  rename LEVEL_DAT NEW_NAME    set the world's name in level.dat (the file is replaced atomically)\n"
    "  region-check FILE.mca        list the chunks of a region file; stops at the first fault\n"
    "  region-normalise IN OUT      write IN to OUT with chunk lengths that are one byte short mended\n"
    "  --help                       show this help\n"
    "\n"
    "Exit status: 0 success, 1 bad or unreadable data, 2 bad usage.\n";

// Caught in main ahead of the general handler, because it alone prints the usage text and exits
// with 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Has no handler of its own: main's std::exception branch prints it and exits with 1. Its message
// must therefore name the path itself.
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads as many bytes as the file had when it was opened. Later growth is ignored, shrinking is an
// error, and an empty file gives an empty buffer without any read.
Buffer read_file(const std::string& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw FileError("cannot open " + path + ": " + std::strerror(errno) + ".");
    struct stat st {};
    // The check is made on the open descriptor, so it covers the same file that is read below.
    // Only a regular file has a size that can be relied on for the buffer.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw FileError(path + " is not a regular file.");
    }
    // Checked before the buffer is allocated, so a huge file costs no memory.
    if (static_cast<std::uint64_t>(st.st_size) > limit) {
        ::close(fd);
        throw FileError(path + " is too large for this kind of file.");
    }
    Buffer data(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The reason is copied before close, which may change errno.
            const std::string why = n < 0 ? std::strerror(errno) : "the file shrank while reading";
            ::close(fd);
            throw FileError("cannot read " + path + ": " + why + ".");
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return data;
}

// Temp file in the same folder, fsync, rename over the target, fsync the
// folder. On any failure the temp file goes and the target is untouched.
void write_atomically(const std::string& path, ByteView data) {
    namespace fs = std::filesystem;
    const fs::path target(path);
    fs::path dir = target.parent_path();
    // A bare name such as level.dat has no parent path; the temp file then goes in the current
    // folder.
    if (dir.empty()) dir = ".";
    // The folder must be the target's own because rename cannot move a file across file systems.
    std::string temp = (dir / ("." + target.filename().string() + ".oxle-tmp-XXXXXX")).string();
    // mkstemp replaces the six X characters in temp itself, so from here on temp holds the real
    // name for unlink and rename.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) throw FileError("cannot write " + path + ": " + std::strerror(errno) + ".");
    // Callers build the reason from errno before the call, so close and unlink cannot alter the
    // message. It throws, so no caller goes on after it.
    auto fail = [&](const std::string& why) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw FileError("cannot write " + path + ": " + why + ".");
    };
    struct stat st {};
    mode_t mode = 0644;
    // mkstemp makes the file private to its owner. An existing target hands its permission bits on
    // to the replacement; a new file gets 0644.
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    if (::fchmod(fd, mode) != 0) fail(std::strerror(errno));
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(std::strerror(errno));
        // A write may take only part of the data, so the next one starts where this one stopped.
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename does, or a crash could leave the target's
    // name on an incomplete file.
    if (::fsync(fd) != 0) fail(std::strerror(errno));
    // This does not go through fail, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        ::unlink(temp.c_str());
        throw FileError("cannot write " + path + ": " + std::strerror(errno) + ".");
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        ::unlink(temp.c_str());
        throw FileError("cannot write " + path + ": " + why + ".");
    }
    // Syncing the folder makes the rename itself last through a crash. The new file is already in
    // place, so a failure here is not reported.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// The table is indexed by the tag number, so its order must follow the TAG_ constants; the bound
// keeps larger numbers from reading past it.
const char* kind_name(std::uint8_t kind) {
    static const char* const names[] = {"end",      "byte",      "short",      "int",    "long",
                                        "float",    "double",    "byte_array", "string", "list",
                                        "compound", "int_array", "long_array"};
    return kind <= TAG_LONG_ARRAY ? names[kind] : "unknown";
}

// Text quoted for a terminal: control characters and lone surrogates escaped.
std::string quote_text(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        char esc[16];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(esc, sizeof esc, "\\u%04X", c);
            out += esc;
        } else if (c == 0xED && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0xA0) {
            const unsigned unit = 0xD000 | (static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6 |
                                  (static_cast<unsigned char>(text[i + 2]) & 0x3F);
            std::snprintf(esc, sizeof esc, "\\u%04X", unit);
            out += esc;
            // The loop adds one more, which steps past all three bytes.
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// A float is narrowed back before printing so that it gets its own shortest text: 0.1 stored as a
// float prints as 0.1, not 0.10000000149011612.
std::string number_text(double v, bool single) {
    char text[64];
    const auto r = single ? std::to_chars(text, text + sizeof text, static_cast<float>(v))
                          : std::to_chars(text, text + sizeof text, v);
    // to_chars writes no terminating zero, so the end pointer sets the length.
    return std::string(text, r.ptr);
}

std::string array_summary(std::uint8_t kind, ByteView bytes) {
    const std::size_t width = kind == TAG_BYTE_ARRAY ? 1 : kind == TAG_INT_ARRAY ? 4 : 8;
    const std::size_t count = bytes.size() / width;
    std::string out = "[" + std::to_string(count) +
                      (kind == TAG_BYTE_ARRAY  ? " bytes]"
                       : kind == TAG_INT_ARRAY ? " ints]"
                                               : " longs]");
    constexpr std::size_t shown = 8;
    for (std::size_t i = 0; i < count && i < shown; ++i) {
        std::uint64_t raw = 0;
        // Elements are still in the big-endian order of the document, so each is built from its
        // highest byte down.
        for (std::size_t k = 0; k < width; ++k) raw = raw << 8 | bytes[i * width + k];
        // Narrowing to the element's own width first brings back the sign: a raw byte 0xFF becomes
        // -1 and not 255.
        std::int64_t v = width == 1   ? static_cast<std::int8_t>(raw)
                         : width == 4 ? static_cast<std::int32_t>(raw)
                                      : static_cast<std::int64_t>(raw);
        out += (i == 0 ? " " : ", ") + std::to_string(v);
    }
    if (count > shown) out += ", ...";
    return out;
}

// Prints a container's line before going into its children, which come out one indent step, or two
// spaces, deeper.
void dump(const Tag& tag, const std::string& label, int indent) {
    std::string line(static_cast<std::size_t>(indent) * 2, ' ');
    line += kind_name(tag.kind);
    // List items come with an empty label and show only their kind. Member names arrive already
    // quoted, so even an empty name is visible as "".
    if (!label.empty()) line += " " + label;
    switch (tag.kind) {
        case TAG_BYTE:
        case TAG_SHORT:
        case TAG_INT:
        case TAG_LONG:
            line += ": " + std::to_string(tag.integer());
            break;
        case TAG_FLOAT:
        case TAG_DOUBLE:
            line += ": " + number_text(tag.floating(), tag.kind == TAG_FLOAT);
            break;
        case TAG_STRING:
            line += ": " + quote_text(tag.text());
            break;
        case TAG_BYTE_ARRAY:
        case TAG_INT_ARRAY:
        case TAG_LONG_ARRAY:
            line += ": " + array_summary(tag.kind, tag.bytes());
            break;
        case TAG_LIST: {
            const auto items = tag.items();
            line += " [" + std::to_string(items.size()) + " " + kind_name(tag.element_kind()) + "]";
            std::puts(line.c_str());
            for (const Tag& item : items) dump(item, "", indent + 1);
            return;
        }
        case TAG_COMPOUND: {
            const auto members = tag.members();
            line += " {" + std::to_string(members.size()) + (members.size() == 1 ? " member}" : " members}");
            std::puts(line.c_str());
            for (const Member& m : members) dump(m.tag, quote_text(m.name.view()), indent + 1);
            return;
        }
    }
    std::puts(line.c_str());
}

const char* compression_name(std::uint8_t type) {
    return type == 1 ? "gzip" : type == 2 ? "zlib" : type == 3 ? "uncompressed" : "unknown";
}

int command_dump(const std::string& path) {
    Document doc = unpack(read_file(path, NBT_FILE_LIMIT));
    dump(doc.root, quote_text(doc.name), 0);
    return 0;
}

int command_rename(const std::string& path, const std::string& name) {
    const Buffer level = read_file(path, NBT_FILE_LIMIT);
    std::string old_name;
    {
        // The block drops the parsed document before the rename; old_name is a copy and outlives
        // it. If LevelName is absent or not a string, old_name stays empty.
        const Document doc = unpack(level);
        if (const Tag* tag = get(doc.root, {"Data", "LevelName"}); tag && tag->kind == TAG_STRING)
            old_name = tag->text();
    }
    const Buffer renamed = rename_level(level, name);
    // Reached only once rename_level has returned, so a level it refuses with an exception is
    // never replaced.
    write_atomically(path, renamed);
    std::printf("Renamed world %s to %s in %s.\n", quote_text(old_name).c_str(), quote_text(name).c_str(),
                path.c_str());
    return 0;
}

int command_region_check(const std::string& path) {
    const Buffer region = read_file(path, REGION_FILE_LIMIT);
    std::vector<RegionRepair> repairs;
    std::size_t count = 0;
    try {
        // Chunks are parsed as the loop asks for them, so those before a fault are already printed
        // when it is thrown.
        for (const RegionChunk& chunk : region_chunks(region, &repairs)) {
            ++count;
            // Index 37 is x 5, z 1. The sector range includes its last sector, so first 2 with
            // count 3 prints as 2-4.
            std::printf("chunk %d (x %d, z %d): sectors %u-%u, %s, length %u, %zu bytes of NBT%s\n",
                        chunk.index, chunk.index % 32, chunk.index / 32, chunk.sector,
                        chunk.sector + chunk.sectors - 1, compression_name(chunk.compression), chunk.length,
                        chunk.payload_size,
                        chunk.repaired ? ", length field one byte short (region-normalise mends it)" : "");
        }
    } catch (const WorldDataError& e) {
        // stdout may be buffered; flushing it puts the chunk lines ahead of the error when both go
        // to the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "oxle-world: %s: %s (after %zu good chunks)\n", path.c_str(), e.what(), count);
        // The fault is handled here and not in main so that the message can give the number of
        // chunks before it.
        return 1;
    }
    // The temporary string lives until the printf call ends, so its c_str() pointer is valid for
    // the call.
    std::printf("%zu chunks, no faults%s.\n", count,
                repairs.empty() ? "" : (", " + std::to_string(repairs.size()) + " to mend").c_str());
    return 0;
}

int command_region_normalise(const std::string& in, const std::string& out) {
    const Buffer region = read_file(in, REGION_FILE_LIMIT);
    auto [mended, repaired] = normalise_region(region);
    // The input is fully in memory and the output replaces its target by rename, so both paths may
    // name the same file.
    write_atomically(out, mended);
    std::printf("Repaired %zu chunk%s; wrote %s.\n", repaired, repaired == 1 ? "" : "s", out.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.empty()) throw UsageError("no command given.");
        const std::string& command = args[0];
        if (command == "--help" || command == "-h" || command == "help") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        auto expect = [&](std::size_t n) {
            // args still holds the command at index 0, hence n + 1. Commands call this before they
            // touch args[1] or args[2].
            if (args.size() != n + 1)
                throw UsageError(command + " takes " + std::to_string(n) +
                                 (n == 1 ? " argument." : " arguments."));
        };
        if (command == "dump") {
            expect(1);
            return command_dump(args[1]);
        }
        if (command == "rename") {
            expect(2);
            if (args[2].empty()) throw UsageError("the new name is empty.");
            return command_rename(args[1], args[2]);
        }
        if (command == "region-check") {
            expect(1);
            return command_region_check(args[1]);
        }
        if (command == "region-normalise") {
            expect(2);
            return command_region_normalise(args[1], args[2]);
        }
        throw UsageError("unknown command " + command + ".");
    } catch (const UsageError& e) {
        std::fprintf(stderr, "oxle-world: %s\n\n%s", e.what(), USAGE);
        return 2;
    } catch (const WorldDataError& e) {
        // These messages describe only the data, so the first path is put in front. For
        // region-normalise that is the input file.
        std::fprintf(stderr, "oxle-world: %s: %s\n", args.size() > 1 ? args[1].c_str() : "", e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "oxle-world: %s\n", e.what());
        return 1;
    }
}
