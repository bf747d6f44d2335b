#pragma once
// Builds real tutorial world templates: a level.dat made with the world data
// encoder, a ZIP written by libzip, and the index entry that names it with
// its SHA-256. Nothing here depends on the client's flow, so a library
// server's seeding code can build the same templates.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <zip.h>
#include <zlib.h>

#include "minecraft/world_data.hpp"
#include "package/verify.hpp"
#include "state/json.hpp"

namespace oxle::test {

// A gzip level document as the game writes it, with Data/LevelName = `level_name`.
inline Buffer level_document(std::string_view level_name) {
    Compound version{{"Id", Tag{TAG_INT, std::int64_t(3465)}},
                     {"Name", Tag{TAG_STRING, std::string("1.20.1")}}};
    Compound data{
        {"DataVersion", Tag{TAG_INT, std::int64_t(3465)}},
        {"GameType", Tag{TAG_INT, std::int64_t(2)}},
        {"LevelName", Tag{TAG_STRING, std::string(level_name)}},
        {"SpawnX", Tag{TAG_INT, std::int64_t(-12)}},
        {"SpawnY", Tag{TAG_INT, std::int64_t(64)}},
        {"SpawnZ", Tag{TAG_INT, std::int64_t(40)}},
        {"Version", Tag{TAG_COMPOUND, std::move(version)}},
        {"allowCommands", Tag{TAG_BYTE, std::int64_t(1)}},
    };
    Tag root{TAG_COMPOUND, Compound{{"Data", Tag{TAG_COMPOUND, std::move(data)}}}};
    return deflate_gzip(encode_document("", root));
}

inline std::string as_text(const Buffer& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// One archive member. A name ending in "/" is a directory.
struct Member {
    std::string name;
    std::string data;
};

// Writes `members` as a ZIP archive at `path` with libzip, in order; members
// of 1 KiB and more are deflated.
inline void write_zip(const std::filesystem::path& path, const std::vector<Member>& members) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!archive) throw std::runtime_error("cannot create " + path.string());
    const auto fail = [&](const std::string& what) {
        const std::string reason = zip_strerror(archive);
        zip_discard(archive);
        throw std::runtime_error(what + ": " + reason);
    };
    for (const Member& member : members) {
        if (member.name.ends_with('/')) {
            if (zip_dir_add(archive, member.name.c_str(), ZIP_FL_ENC_UTF_8) < 0) fail("add " + member.name);
            continue;
        }
        // libzip reads the buffer at zip_close, so it gets its own copy to
        // free (it takes no ownership of an empty one).
        void* copy = nullptr;
        if (!member.data.empty()) {
            copy = std::malloc(member.data.size());
            std::memcpy(copy, member.data.data(), member.data.size());
        }
        zip_source_t* source = zip_source_buffer(archive, copy, member.data.size(), copy != nullptr);
        if (!source) {
            std::free(copy);
            fail("buffer " + member.name);
        }
        const zip_int64_t index = zip_file_add(archive, member.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            fail("add " + member.name);
        }
        // Tiny members are stored: a compressor per member costs more than it saves.
        if (member.data.size() < 1024 &&
            zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_STORE, 0) != 0)
            fail("store " + member.name);
    }
    if (zip_close(archive) != 0) fail("close " + path.string());
}

// A ZIP whose single stored member `name` declares `declared` bytes while
// holding none: what an archive that lies about its size looks like from
// its directory.
inline void write_lying_zip(const std::filesystem::path& path, const std::string& name,
                            std::uint32_t declared) {
    std::string out;
    const auto u16 = [&](std::uint16_t v) { out += char(v & 0xFF), out += char(v >> 8); };
    const auto u32 = [&](std::uint32_t v) { u16(std::uint16_t(v & 0xFFFF)), u16(std::uint16_t(v >> 16)); };
    const auto header = [&](bool central) {
        u32(central ? 0x02014b50 : 0x04034b50);
        if (central) u16(0x031E);                    // made by Unix
        u16(20), u16(0), u16(0), u16(0), u16(0x21);  // version, flags, stored, time, date
        u32(0), u32(0), u32(declared);               // CRC, compressed, uncompressed
        u16(std::uint16_t(name.size())), u16(0);
        if (central) u16(0), u16(0), u16(0), u32(0100644u << 16), u32(0);
        out += name;
    };
    header(false);
    const std::uint32_t directory = std::uint32_t(out.size());
    header(true);
    const std::uint32_t directory_size = std::uint32_t(out.size()) - directory;
    u32(0x06054b50), u16(0), u16(0), u16(1), u16(1), u32(directory_size), u32(directory), u16(0);
    std::ofstream(path, std::ios::binary) << out;
}

// The index entry for the archive at `archive` (relative to the
// "world-templates" folder `templates`).
inline Json template_entry(const std::filesystem::path& templates, const std::string& archive,
                           const std::string& id, const std::string& game_id,
                           const std::string& name = "Tutorial World",
                           const std::string& source_java_version = "1.20.1") {
    Json entry = Json::object();
    entry["id"] = id;
    entry["game_id"] = game_id;
    entry["name"] = name;
    entry["source_java_version"] = source_java_version;
    entry["archive"] = archive;
    entry["sha256"] = sha256_file(templates / archive);
    return entry;
}

// Writes a template archive of `members` into `templates` and returns its index entry.
inline Json add_template(const std::filesystem::path& templates, const std::string& id,
                         const std::string& game_id, const std::vector<Member>& members,
                         const std::string& name = "Tutorial World") {
    std::filesystem::create_directories(templates);
    const std::string archive = id + ".zip";
    write_zip(templates / archive, members);
    return template_entry(templates, archive, id, game_id, name);
}

// The template index document for `game_id` listing `entries`.
inline Json template_index(const std::string& game_id, const Json& entries) {
    Json index = Json::object();
    index["schema_version"] = 1;
    index["game_id"] = game_id;
    index["worlds"] = entries;
    return index;
}

}  // namespace oxle::test
