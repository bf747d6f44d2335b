#pragma once
// Parsing of single ZIP header records (central and local) with the rules the
// ZIP library applies, so the directory reader accepts and refuses what the
// library does.
#include <cstdint>
#include <string>

#include "package/zip_directory.hpp"

namespace oxle::zip_record {

inline std::uint64_t le(const unsigned char* p, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

// The fields of a record that only the comparison of central and local records needs.
struct Header {
    std::uint16_t version_needed = 0, flags = 0, time = 0, date = 0;
    std::uint64_t name_length = 0;  // of the name the library keeps
};

// Length of the central record starting at `h` (46 bytes available), or 0
// when its signature is wrong.
std::uint64_t central_length(const unsigned char* h);
// Length of the local header starting at `h` (30 bytes available), or 0
// when its signature is wrong.
std::uint64_t local_length(const unsigned char* h);

// Reads the record of `length` bytes at `h`. Returns false where the library
// refuses the record: names or comments flagged UTF-8 that are not, damaged
// extra fields, ZIP64 fields of the wrong size.
bool parse(const unsigned char* h, std::uint64_t length, bool local, Header& header, DirectoryEntry& entry);

// Whether a local header agrees with its central record the way the library requires.
bool same_member(const Header& central, const DirectoryEntry& central_entry, const Header& local,
                 const DirectoryEntry& local_entry);

// The name as the library hands it out: NUL bytes of a raw name read as
// spaces, a name from a Unicode path field ends at its first NUL.
std::string library_name(const DirectoryEntry& entry);

}  // namespace oxle::zip_record
