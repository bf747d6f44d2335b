/*
 * Turns the raw bytes of one central or local ZIP header into a Header and a DirectoryEntry, and
 * compares such a pair. central_length or local_length comes first: it checks the signature and
 * gives the total length that parse then holds the record to. parse settles the name before it
 * widens 32-bit values and swaps in the real method of an AES member. No state is kept between
 * calls, and the caller must hold the whole record in memory before parse runs.
 */
#include "package/zip_records.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <zlib.h>

namespace oxle::zip_record {
namespace {

constexpr std::uint16_t DATA_DESCRIPTOR = 0x0008, UTF8 = 0x0800;
constexpr std::uint16_t ZIP64_FIELD = 0x0001, UNICODE_PATH = 0x7075, AES_FIELD = 0x9901, AES_METHOD = 99;

struct Field {
    std::uint16_t id;
    // Points into the record's own bytes, so it is valid only while that buffer lives.
    std::string_view data;
};

// Splits extra fields; up to three zero bytes of padding may follow them.
bool fields(const unsigned char* p, std::size_t length, std::vector<Field>& out) {
    std::size_t at = 0;
    while (length - at >= 4) {
        const std::uint16_t id = std::uint16_t(le(p + at, 2));
        const std::size_t size = std::size_t(le(p + at + 2, 2));
        // `at` never passes `length`, so neither subtraction wraps. With 10 bytes left, a field
        // may carry at most 6 bytes of data.
        if (size > length - at - 4) return false;
        out.push_back({id, std::string_view(reinterpret_cast<const char*>(p + at + 4), size)});
        at += 4 + size;
    }
    for (; at < length; ++at)
        if (p[at] != 0) return false;
    return true;
}

const Field* find(const std::vector<Field>& list, std::uint16_t id) {
    for (const Field& field : list)
        if (field.id == id) return &field;
    return nullptr;
}

// Text the ZIP library accepts as UTF-8: printable ASCII, tab, CR, LF, and
// lead bytes followed by their continuation bytes.
bool utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = s[i];
        if ((c > 31 && c < 128) || c == '\r' || c == '\n' || c == '\t') continue;
        std::size_t more = 0;
        if ((c & 0xE0) == 0xC0)
            more = 1;
        else if ((c & 0xF0) == 0xE0)
            more = 2;
        else if ((c & 0xF8) == 0xF0)
            more = 3;
        else
            return false;
        // i + more is the index of the last continuation byte: a three-byte lead at index 4 of a
        // 6-byte text would need index 6, so the text is refused.
        if (i + more >= text.size()) return false;
        for (std::size_t j = 1; j <= more; ++j)
            if ((s[i + j] & 0xC0) != 0x80) return false;
        i += more;
    }
    return true;
}

std::string spaced(std::string text) {
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

}  // namespace

std::uint64_t central_length(const unsigned char* h) {
    if (le(h, 4) != 0x02014b50) return 0;
    return 46 + le(h + 28, 2) + le(h + 30, 2) + le(h + 32, 2);
}

std::uint64_t local_length(const unsigned char* h) {
    if (le(h, 4) != 0x04034b50) return 0;
    return 30 + le(h + 26, 2) + le(h + 28, 2);
}

bool parse(const unsigned char* h, std::uint64_t length, bool local, Header& header, DirectoryEntry& entry) {
    const int shift = local ? -2 : 0;  // local headers lack the "made by" version
    header.version_needed = std::uint16_t(le(h + 6 + shift, 2));
    header.flags = std::uint16_t(le(h + 8 + shift, 2));
    entry.method = std::uint16_t(le(h + 10 + shift, 2));
    header.time = std::uint16_t(le(h + 12 + shift, 2));
    header.date = std::uint16_t(le(h + 14 + shift, 2));
    entry.crc = std::uint32_t(le(h + 16 + shift, 4));
    entry.compressed = le(h + 20 + shift, 4);
    entry.size = le(h + 24 + shift, 4);
    const std::uint64_t name_length = le(h + 28 + shift, 2), extra_length = le(h + 30 + shift, 2);
    const std::uint64_t comment_length = local ? 0 : le(h + 32, 2);
    const std::uint64_t fixed = local ? 30 : 46;
    const std::uint32_t disk = local ? 0 : std::uint32_t(le(h + 34, 2));
    entry.offset = local ? 0 : le(h + 42, 4);
    // Nothing past the fixed part is read before this check. A local header with a 5-byte name and
    // no extra field must be exactly 35 bytes long.
    if (fixed + name_length + extra_length + comment_length != length) return false;

    const char* name = reinterpret_cast<const char*>(h + fixed);
    entry.name.assign(name, name_length);
    entry.unicode_field = false;
    const std::string_view comment(name + name_length + extra_length, comment_length);
    // utf8 refuses a zero byte, so the name is checked with spaces in place of its NULs; a NUL in
    // a flagged comment refuses the record.
    if ((header.flags & UTF8) && (!utf8(spaced(entry.name)) || !utf8(comment))) return false;
    std::vector<Field> extras;
    if (!fields(h + fixed + name_length, extra_length, extras)) return false;

    // An Info-ZIP Unicode path field replaces the name when its CRC-32 matches it.
    if (const Field* path = find(extras, UNICODE_PATH); path && path->data.size() > 5 && path->data[0] == 1) {
        // The CRC is taken over the name with NULs already turned into spaces. On a mismatch the
        // header's own name stays and parsing goes on.
        const std::string plain = spaced(entry.name);
        const std::uint32_t crc =
            std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(plain.data()), uInt(plain.size())));
        const std::string_view replacement = path->data.substr(5);
        if (crc == std::uint32_t(le(reinterpret_cast<const unsigned char*>(path->data.data()) + 1, 4)) &&
            utf8(replacement)) {
            entry.name.assign(replacement);
            entry.unicode_field = true;
        }
    }
    entry.nul = entry.name.find('\0') != std::string::npos;
    // library_name reads nul and unicode_field, so both must be set by now.
    header.name_length = library_name(entry).size();

    if (entry.size == 0xFFFFFFFF || entry.compressed == 0xFFFFFFFF || entry.offset == 0xFFFFFFFF) {
        const Field* big = find(extras, ZIP64_FIELD);
        if (!big || disk == 0xFFFF) return false;
        const auto* p = reinterpret_cast<const unsigned char*>(big->data.data());
        // Values stand in the order size, compressed size, offset. In a central record only those
        // marked 0xFFFFFFFF take up eight bytes.
        std::size_t at = 0;
        auto take = [&](std::uint64_t& value) {
            if (big->data.size() - at < 8) return false;
            value = le(p + at, 8);
            at += 8;
            return true;
        };
        std::uint64_t ignored = 0;
        // A local header keeps a place for the size even when the size is not marked: with only
        // the compressed size marked, the field must be 16 bytes, against 8 in a central record.
        if (entry.size == 0xFFFFFFFF ? !take(entry.size) : local && !take(ignored)) return false;
        if (entry.compressed == 0xFFFFFFFF && !take(entry.compressed)) return false;
        if (!local && entry.offset == 0xFFFFFFFF && !take(entry.offset)) return false;
        if (at != big->data.size()) return false;
    }
    if (entry.offset > 0x7FFFFFFFFFFFFFFFULL) return false;

    if (entry.method == AES_METHOD) {
        // WinZip AES: the real method is kept in its field.
        const Field* aes = find(extras, AES_FIELD);
        if (!aes || aes->data.size() != 7) return false;
        const auto* p = reinterpret_cast<const unsigned char*>(aes->data.data());
        // The seven bytes are a two-byte version, the letters AE, a strength from 1 to 3 and the
        // two-byte real method.
        const std::uint64_t version = le(p, 2);
        if ((version != 1 && version != 2) || p[2] != 'A' || p[3] != 'E' || p[4] < 1 || p[4] > 3)
            return false;
        entry.method = std::uint16_t(le(p + 5, 2));
    }
    return true;
}

bool same_member(const Header& central, const DirectoryEntry& central_entry, const Header& local,
                 const DirectoryEntry& local_entry) {
    // The central record may ask for a newer version than the local header but not for an older
    // one: 45 against 20 passes, 20 against 45 does not.
    if (central.version_needed < local.version_needed || central_entry.method != local_entry.method ||
        central.time != local.time || central.date != local.date ||
        library_name(central_entry) != library_name(local_entry))
        return false;
    // Once any of the three values differs, all three local ones must be zero; a filled-in CRC
    // beside two zero sizes is then refused.
    if (central_entry.crc != local_entry.crc || central_entry.compressed != local_entry.compressed ||
        central_entry.size != local_entry.size) {
        // Writers that use a data descriptor may leave the local fields zero.
        if (!(local.flags & DATA_DESCRIPTOR) || local_entry.crc != 0 || local_entry.compressed != 0 ||
            local_entry.size != 0)
            return false;
    }
    return true;
}

std::string library_name(const DirectoryEntry& entry) {
    if (!entry.nul) return entry.name;
    if (entry.unicode_field) return entry.name.substr(0, entry.name.find('\0'));
    return spaced(entry.name);
}

}  // namespace oxle::zip_record
