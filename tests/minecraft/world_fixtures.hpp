/*
 * Test input takes one of two routes: Bytes appends fields by hand, so malformed data can be
 * spelled out, while the small Tag builders assemble trees that encode_document serializes. Array
 * tags only view their storage, so each fixture owns the buffers its tree points into, and member
 * initializers fill them before the constructor body builds root. region_file takes payloads as
 * they will lie on disk, which compress can prepare from a document, and adds header entries,
 * length fields and padding.
 */
#pragma once
// Builders for the world data tests: raw NBT bytes written by hand, realistic
// level and chunk documents, and region files laid out sector by sector.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "minecraft/world_data.hpp"

namespace oxle::test {

// Raw bytes, appended piece by piece in big-endian order.
struct Bytes {
    Buffer data;
    Bytes& u8(std::uint8_t v) {
        data.push_back(v);
        return *this;
    }
    // The high byte goes first, so 0x1234 appends 12 34; u32 builds on this by sending its upper
    // half before its lower half.
    Bytes& u16(std::uint16_t v) { return u8(v >> 8).u8(v & 0xFF); }
    Bytes& u32(std::uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
    Bytes& raw(std::initializer_list<std::uint8_t> bytes) {
        data.insert(data.end(), bytes);
        return *this;
    }
    Bytes& raw(const Buffer& bytes) {
        data.insert(data.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // The length is cast to 16 bits and the characters are copied without conversion, so text must
    // stay within 65535 bytes. name("s") appends 00 01 73.
    Bytes& name(std::string_view text) {  // plain ASCII string with its length
        u16(static_cast<std::uint16_t>(text.size()));
        data.insert(data.end(), text.begin(), text.end());
        return *this;
    }
    Bytes& zeros(std::size_t n) {
        data.insert(data.end(), n, 0);
        return *this;
    }
};

// Neither the kind nor the range is checked, which lets tests build tags that encode must refuse,
// such as a TAG_BYTE holding 128.
inline Tag integer(std::uint8_t kind, std::int64_t v) {
    return Tag{kind, v};
}
inline Tag floating(std::uint8_t kind, double v) {
    return Tag{kind, v};
}
inline Tag text(std::string v) {
    return Tag{TAG_STRING, std::move(v)};
}
// The tag keeps a view, so storage has to be a buffer that outlives it, not a temporary.
inline Tag array(std::uint8_t kind, const Buffer& storage) {
    return Tag{kind, ByteView(storage)};
}
// The element kind is stored as given and not compared with the items, so a mismatched list can be
// built on purpose.
inline Tag list(std::uint8_t element_kind, std::vector<Tag> items) {
    return Tag{TAG_LIST, List{element_kind, std::move(items)}};
}
inline Tag compound(std::vector<Member> members) {
    return Tag{TAG_COMPOUND, Compound(std::move(members))};
}

// Big-endian bytes of a counting sequence, for array payloads.
inline Buffer counting(std::size_t count, std::size_t width, std::uint64_t start = 1) {
    // Each element is the low width bytes of start + i, so width may be at most 8. counting(4, 4)
    // gives 00 00 00 01 up to 00 00 00 04, while counting(300, 1) wraps from FF to 00 and ends at
    // 2C.
    Buffer out;
    out.reserve(count * width);
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t k = width; k-- > 0;)
            out.push_back(static_cast<std::uint8_t>((start + i) >> (8 * k)));
    return out;
}

// A level.dat root with nested compounds, lists of compounds, every scalar
// kind and every array kind. `storage` keeps the array bytes alive.
struct LevelFixture {
    // These buffers must be filled before root is built and must not be resized afterwards,
    // because the array tags point into them.
    Buffer uuid = counting(4, 4);
    Buffer seeds = counting(64, 8, 0x0102030405060708ull);
    Buffer flags = counting(300, 1);
    Tag root;

    explicit LevelFixture(std::string level_name = "Tutorial Island") {
        std::vector<Tag> inventory;
        for (int slot = 0; slot < 12; ++slot) {
            inventory.push_back(compound({
                {"Slot", integer(TAG_BYTE, slot)},
                {"id", text("minecraft:item_" + std::to_string(slot))},
                {"Count", integer(TAG_BYTE, 1 + slot % 64)},
                {"tag", compound({{"Damage", integer(TAG_INT, slot * 3)},
                                  {"Enchantments",
                                   list(TAG_COMPOUND, {compound({{"id", text("minecraft:unbreaking")},
                                                                 {"lvl", integer(TAG_SHORT, 3)}})})}})},
            }));
        }
        // LevelName has to stay the second member of Data: the rename tests erase and look it up
        // at index 1. Motto mixes two-, three- and four-byte characters, so writing it also
        // exercises the surrogate pair conversion.
        root = compound(
            {{"Data",
              compound({
                  {"version", integer(TAG_INT, 19133)},
                  {"LevelName", text(std::move(level_name))},
                  {"RandomSeed", integer(TAG_LONG, -4172144997902289642ll)},
                  {"hardcore", integer(TAG_BYTE, 0)},
                  {"Difficulty", integer(TAG_SHORT, 2)},
                  {"BorderSize", floating(TAG_DOUBLE, 59999968.0)},
                  {"BorderDamagePerBlock", floating(TAG_DOUBLE, 0.2)},
                  {"SpawnAngle", floating(TAG_FLOAT, 0.5)},
                  {"WanderingTraderId", array(TAG_INT_ARRAY, uuid)},
                  {"Seeds", array(TAG_LONG_ARRAY, seeds)},
                  {"Flags", array(TAG_BYTE_ARRAY, flags)},
                  {"Motto", text("Grüße, 世界 \xF0\x9F\x98\x80")},
                  {"GameRules",
                   compound({{"doDaylightCycle", text("true")}, {"keepInventory", text("false")}})},
                  {"DataPacks", compound({{"Enabled", list(TAG_STRING, {text("vanilla")})},
                                          {"Disabled", list(TAG_STRING, {})}})},
                  {"Player",
                   compound(
                       {{"Inventory", list(TAG_COMPOUND, std::move(inventory))},
                        {"Pos", list(TAG_DOUBLE, {floating(TAG_DOUBLE, 1.5), floating(TAG_DOUBLE, 64.0),
                                                  floating(TAG_DOUBLE, -3.25)})},
                        {"Rotation", list(TAG_FLOAT, {floating(TAG_FLOAT, 90.0), floating(TAG_FLOAT, 0.0)})},
                        {"Empty", list(TAG_END, {})}})},
              })}});
    }
    Buffer bytes() const { return encode_document("", root); }
};

// A chunk document like the game writes: sections with palettes and packed
// block states, heightmaps, and a few entities.
struct ChunkFixture {
    // The sections share this one buffer, and likewise biome for their light data, so changing a
    // byte here changes all eight of them.
    Buffer states = counting(256, 8, 0x1111111111111111ull);
    Buffer heights = counting(37, 8, 7);
    Buffer biome = counting(64, 1);
    Tag root;

    // x sets both xPos and InhabitedTime, so chunks with different x differ in more than their
    // position.
    explicit ChunkFixture(int x, int z) {
        std::vector<Tag> sections;
        for (int y = -4; y < 4; ++y) {
            sections.push_back(compound({
                {"Y", integer(TAG_BYTE, y)},
                {"block_states",
                 compound({{"palette", list(TAG_COMPOUND, {compound({{"Name", text("minecraft:stone")}}),
                                                           compound({{"Name", text("minecraft:dirt")}})})},
                           {"data", array(TAG_LONG_ARRAY, states)}})},
                {"biomes", compound({{"palette", list(TAG_STRING, {text("minecraft:plains")})}})},
                {"BlockLight", array(TAG_BYTE_ARRAY, biome)},
            }));
        }
        root = compound({
            {"DataVersion", integer(TAG_INT, 3465)},
            {"xPos", integer(TAG_INT, x)},
            {"zPos", integer(TAG_INT, z)},
            {"Status", text("minecraft:full")},
            {"sections", list(TAG_COMPOUND, std::move(sections))},
            {"Heightmaps", compound({{"MOTION_BLOCKING", array(TAG_LONG_ARRAY, heights)}})},
            {"InhabitedTime", integer(TAG_LONG, 1234 + x)},
        });
    }
    Buffer bytes() const { return encode_document("", root); }
};

// One chunk to place in a region file.
struct ChunkSpec {
    // Slot in the header table; the entry is written at byte 4 * index. If two specs share an
    // index, the later entry replaces the earlier one.
    int index;
    std::uint8_t compression;  // 1 gzip, 2 zlib, 3 uncompressed, anything else as given
    Buffer payload = {};       // the bytes after the compression type
    // Changes the stored field alone; the sector layout still follows the real sizes.
    int length_delta = 0;      // added to the true length field
    // Extra zero-filled sectors, included in the count of the header entry.
    std::uint32_t spare_sectors = 0;
    Buffer after = {};  // bytes written right after the payload
};

// Lays chunks out one after another from sector 2, in the order given.
inline Buffer region_file(const std::vector<ChunkSpec>& chunks) {
    // Two zeroed header sectors come first. Entries are filled in the first one, and slots without
    // a chunk stay zero.
    Buffer file(2 * SECTOR, 0);
    std::uint32_t sector = 2;
    for (const ChunkSpec& c : chunks) {
        // The 5 covers the four-byte length field and the compression byte.
        const std::size_t used = 5 + c.payload.size() + c.after.size();
        // Rounds up to whole sectors: used == SECTOR gives 1 and SECTOR + 1 gives 2.
        const std::uint32_t count =
            static_cast<std::uint32_t>((used + SECTOR - 1) / SECTOR) + c.spare_sectors;
        // The count occupies the low 8 bits, so it must stay below 256 or it would spill into the
        // sector number. Sector 2 with one sector gives 0x201, stored as 00 00 02 01.
        const std::uint32_t entry = sector << 8 | count;
        for (int k = 0; k < 4; ++k) file[4 * c.index + k] = static_cast<std::uint8_t>(entry >> (24 - 8 * k));
        Bytes chunk;
        // The length field counts the compression byte but not the bytes in after. A 10-byte
        // payload gives 11, or 10 with a length_delta of -1.
        chunk.u32(static_cast<std::uint32_t>(c.payload.size() + 1 + c.length_delta))
            .u8(c.compression)
            .raw(c.payload)
            .raw(c.after);
        // Padding to the full sector count keeps the file position in step with sector, so the
        // next entry points at the right place.
        chunk.zeros(count * SECTOR - chunk.data.size());
        file.insert(file.end(), chunk.data.begin(), chunk.data.end());
        sector += count;
    }
    return file;
}

// Types other than 1 and 2 return the document unchanged, including ones that no reader knows.
inline Buffer compress(std::uint8_t type, const Buffer& doc) {
    return type == 1 ? deflate_gzip(doc, 6) : type == 2 ? deflate_zlib(doc, 6) : doc;
}

}  // namespace oxle::test
