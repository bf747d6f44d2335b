// Tutorial world templates for the demo Minecraft instance, built with the
// client's own world data encoder so they are the documents the game and
// the client read.
#include "demo_worlds.hpp"

#include "crypto.hpp"

#include "minecraft/world_data.hpp"

#include <stdlib.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace oxle::server {

namespace {

namespace fs = std::filesystem;

// Java Edition 1.20.1.
constexpr std::int64_t DATA_VERSION = 3465;
constexpr const char* JAVA_VERSION = "1.20.1";
// 2026-01-01T00:00:00Z in milliseconds, so the bytes never depend on the day of seeding.
constexpr std::int64_t LAST_PLAYED = 1767225600000;

Tag int_tag(std::int64_t v) {
    return Tag{TAG_INT, v};
}
Tag long_tag(std::int64_t v) {
    return Tag{TAG_LONG, v};
}
Tag byte_tag(std::int64_t v) {
    return Tag{TAG_BYTE, v};
}
Tag text_tag(std::string v) {
    return Tag{TAG_STRING, std::move(v)};
}
Tag compound_tag(Compound c) {
    return Tag{TAG_COMPOUND, std::move(c)};
}

std::string as_text(const Buffer& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// level.dat as the game writes it: gzip, an unnamed root holding "Data".
std::string level_dat(const std::string& level_name) {
    Compound version{{"Id", int_tag(DATA_VERSION)},
                     {"Name", text_tag(JAVA_VERSION)},
                     {"Series", text_tag("main")},
                     {"Snapshot", byte_tag(0)}};
    Compound rules{{"doDaylightCycle", text_tag("false")},
                   {"doMobSpawning", text_tag("false")},
                   {"keepInventory", text_tag("true")}};
    Compound data{
        {"DataVersion", int_tag(DATA_VERSION)},
        {"version", int_tag(19133)},
        {"LevelName", text_tag(level_name)},
        {"GameType", int_tag(2)},  // adventure: the lessons are explored, not rebuilt
        {"Difficulty", byte_tag(0)},
        {"hardcore", byte_tag(0)},
        {"allowCommands", byte_tag(1)},
        {"initialized", byte_tag(1)},
        {"LastPlayed", long_tag(LAST_PLAYED)},
        {"Time", long_tag(0)},
        {"DayTime", long_tag(6000)},
        {"SpawnX", int_tag(8)},
        {"SpawnY", int_tag(64)},
        {"SpawnZ", int_tag(8)},
        {"GameRules", compound_tag(std::move(rules))},
        {"Version", compound_tag(std::move(version))},
    };
    Tag root = compound_tag(Compound{{"Data", compound_tag(std::move(data))}});
    return as_text(deflate_gzip(encode_document("", root)));
}

void put_u32(std::string& out, std::size_t at, std::uint32_t v) {
    out[at] = static_cast<char>(v >> 24);
    out[at + 1] = static_cast<char>(v >> 16);
    out[at + 2] = static_cast<char>(v >> 8);
    out[at + 3] = static_cast<char>(v);
}

// A region file holding chunk (0, 0) only: the 8 KiB header of locations and
// timestamps, then the chunk's length, compression kind 2 (zlib) and payload,
// padded to whole 4 KiB sectors.
std::string region_file() {
    Tag chunk = compound_tag(Compound{
        {"DataVersion", int_tag(DATA_VERSION)},
        {"xPos", int_tag(0)},
        {"yPos", int_tag(-4)},
        {"zPos", int_tag(0)},
        {"Status", text_tag("minecraft:full")},
        {"LastUpdate", long_tag(0)},
        {"sections", Tag{TAG_LIST, List{TAG_COMPOUND, {}}}},
    });
    Buffer payload = deflate_zlib(encode_document("", chunk));
    const std::size_t body = 4 + 1 + payload.size();
    const std::size_t sectors = (body + SECTOR - 1) / SECTOR;
    std::string out(2 * SECTOR + sectors * SECTOR, '\0');
    put_u32(out, 0, (2u << 8) | static_cast<std::uint32_t>(sectors));  // chunk 0 starts at sector 2
    put_u32(out, SECTOR, static_cast<std::uint32_t>(LAST_PLAYED / 1000));
    put_u32(out, 2 * SECTOR, static_cast<std::uint32_t>(payload.size() + 1));
    out[2 * SECTOR + 4] = 2;
    std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(2 * SECTOR + 5));
    return out;
}

// A private folder for building archives, removed with the object.
class Scratch {
  public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "oxle-demo-worlds-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("Cannot create a folder for the demo worlds");
        path_ = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + file.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

const std::vector<DemoWorld>& demo_worlds() {
    static const std::vector<DemoWorld> worlds = {
        {"first-steps", "First Steps"},
        {"redstone-lab", "Redstone Lab"},
    };
    return worlds;
}

std::string world_template_archive(const DemoWorld& world) {
    Scratch scratch;
    const fs::path file = scratch.path() / (std::string(world.id) + ".zip");
    const std::string level = level_dat(world.name);
    write_zip(file, {
                        {"level.dat", level, 0100644},
                        // The game's backup of the previous save: a second level document.
                        {"level.dat_old", level, 0100644},
                        // Left by a running game; a fresh save must not inherit it.
                        {"session.lock", "\xE2\x98\x83", 0100644},
                        {"region/", "", 040755},
                        {"region/r.0.0.mca", region_file(), 0100644},
                    });
    return read_bytes(file);
}

std::vector<ZipMember> world_template_members(const std::string& game_id) {
    std::vector<ZipMember> members = {{"world-templates/", "", 040755}};
    auto worlds = nlohmann::ordered_json::array();
    for (const DemoWorld& world : demo_worlds()) {
        const std::string archive = std::string(world.id) + ".zip";
        std::string bytes = world_template_archive(world);
        worlds.push_back({{"id", world.id},
                          {"game_id", game_id},
                          {"name", world.name},
                          {"source_java_version", JAVA_VERSION},
                          {"archive", archive},
                          {"sha256", sha256_hex(bytes)}});
        members.push_back({"world-templates/" + archive, std::move(bytes), 0100644});
    }
    nlohmann::ordered_json index{{"schema_version", 1}, {"game_id", game_id}, {"worlds", std::move(worlds)}};
    members.push_back({"world-templates/index.json", index.dump(2) + "\n", 0100644});
    return members;
}

}  // namespace oxle::server
