// Side-by-side benchmark of the world data module (run.sh runs the peer on the
// same files in the same run).
//   world_data_bench generate DIR        writes DIR/level.nbt and DIR/region.mca
//   world_data_bench level FILE ROUNDS   parse + encode a whole document
//   world_data_bench region FILE ROUNDS  inflate + parse + encode every chunk
// Each timing prints one line: "<work> median_ms=<m> unit_per_s=<r> ...".
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "minecraft/world_data.hpp"

// Heap accounting: live and peak bytes of every allocation in the process.
// malloc and its relatives are replaced (operator new, libstdc++, zlib and
// libdeflate all end up here), so nothing our code allocates goes uncounted.
extern "C" {
// Counts the heap use of the whole process by wrapping glibc's allocator, and uses that to report
// the peak memory of a parse and encode pass next to its speed. The generate mode builds tag trees
// from small helpers, encodes them and writes a level document and a region file; the other two
// modes load such a file and time repeated rounds on it. Generated array tags only view their
// bytes, which a global store keeps until the program ends. Random bytes come from one generator
// with a fixed seed, so the output depends on the order in which the chunks are built.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {
// Both counters hold usable block sizes, which can exceed what was asked for. They are
// constant-initialised, so allocations made before main are counted correctly.
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};
// Adds a new block to the live total, raises the peak if needed and hands the pointer back, so a
// wrapper can return the result directly. A null pointer from a failed allocation changes nothing.
void* note_alloc(void* p) {
    if (!p) return p;
    const std::size_t now = live_bytes += malloc_usable_size(p);
    std::size_t peak = peak_bytes.load();
    // A failed exchange reloads peak, so the loop ends once this value is stored or another thread
    // has stored one at least as high.
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
    return p;
}
// Must run before the block is released, because the size is read from the block itself.
void note_free(void* p) {
    if (p) live_bytes -= malloc_usable_size(p);
}
}  // namespace

extern "C" {
void* malloc(std::size_t n) {
    return note_alloc(__libc_malloc(n));
}
void* calloc(std::size_t n, std::size_t size) {
    return note_alloc(__libc_calloc(n, size));
}
void* realloc(void* p, std::size_t n) {
    // Taken before the call, since the old block may be gone afterwards.
    const std::size_t old = p ? malloc_usable_size(p) : 0;
    void* q = __libc_realloc(p, n);
    // When growing fails, the old block stays valid and must stay counted. A size of zero frees
    // the block and may return null, so there the old size is taken off even without a new
    // pointer.
    if (q || n == 0) live_bytes -= old;
    return note_alloc(q);
}
void free(void* p) {
    note_free(p);
    __libc_free(p);
}
void* memalign(std::size_t align, std::size_t n) {
    return note_alloc(__libc_memalign(align, n));
}
void* aligned_alloc(std::size_t align, std::size_t n) {
    return note_alloc(__libc_memalign(align, n));
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
    void* p = note_alloc(__libc_memalign(align, n));
    // posix_memalign reports failure through its return value, and the caller's pointer is left as
    // it was.
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
void* valloc(std::size_t n) {
    return note_alloc(__libc_memalign(4096, n));
}
void* pvalloc(std::size_t n) {
    // Rounds the size up to whole pages of 4096 bytes: 5000 becomes 8192.
    return note_alloc(__libc_memalign(4096, (n + 4095) & ~std::size_t{4095}));
}
}

using namespace oxle;

namespace {

// Shared by the integer tags of each width. The value is held as 64 bits and kind alone says which
// tag it is, so the caller must pick a kind that can hold it.
Tag i(std::uint8_t kind, std::int64_t v) {
    return Tag{kind, v};
}
Tag f(std::uint8_t kind, double v) {
    return Tag{kind, v};
}
Tag s(std::string v) {
    return Tag{TAG_STRING, std::move(v)};
}
// kind is the type of the elements, not of the list, and has to be given even when items is empty.
Tag l(std::uint8_t kind, std::vector<Tag> items) {
    return Tag{TAG_LIST, List{kind, std::move(items)}};
}
Tag c(std::vector<Member> members) {
    return Tag{TAG_COMPOUND, Compound(std::move(members))};
}

std::vector<std::unique_ptr<Buffer>> arrays;  // storage the generated array tags view
// Takes over the bytes and returns a tag that views them. Each Buffer has its own heap object, so
// growth of the vector does not move it; removing an entry would leave its tag dangling.
Tag a(std::uint8_t kind, Buffer bytes) {
    arrays.push_back(std::make_unique<Buffer>(std::move(bytes)));
    return Tag{kind, ByteView(*arrays.back())};
}

// A change in the number or order of draws changes all the packed data generated after it.
std::mt19937_64 rng(20261215);

// Declared ahead because item and item_tag call each other.
Tag item(int slot, int depth);

// Builds the nested data of one item. Depth 0 adds a box with 27 items of depth 1, and those add
// none, so the recursion stops there and one box stands for 28 items.
Tag item_tag(int slot, int depth) {
    std::vector<Tag> lore;
    for (int k = 0; k < 3; ++k)
        lore.push_back(s(R"({"text":"Forged in the deep caves, line )" + std::to_string(k) + "\"}"));
    std::vector<Tag> enchantments;
    for (int k = 0; k < 3; ++k)
        enchantments.push_back(c({{"id", s("minecraft:" + std::string(k ? "mending" : "unbreaking"))},
                                  {"lvl", i(TAG_SHORT, 1 + k)}}));
    std::vector<Member> tag = {
        {"Damage", i(TAG_INT, slot * 7 % 250)},
        {"display", c({{"Name", s(R"({"text":"Relic #)" + std::to_string(slot) + "\",\"italic\":false}")},
                       {"Lore", l(TAG_STRING, std::move(lore))}})},
        {"Enchantments", l(TAG_COMPOUND, std::move(enchantments))},
        {"RepairCost", i(TAG_INT, 3)},
    };
    if (depth == 0) {  // a shulker box full of items
        std::vector<Tag> items;
        for (int k = 0; k < 27; ++k) items.push_back(item(k, depth + 1));
        tag.push_back({"BlockEntityTag", c({{"id", s("minecraft:shulker_box")},
                                            {"Items", l(TAG_COMPOUND, std::move(items))}})});
    }
    return c(std::move(tag));
}

// Depth picks the item: 0 is a box that item_tag fills, anything deeper is a plain sword.
Tag item(int slot, int depth) {
    return c({{"Slot", i(TAG_BYTE, slot)},
              {"id", s(depth == 0 ? "minecraft:shulker_box" : "minecraft:diamond_sword")},
              {"Count", i(TAG_BYTE, 1)},
              {"tag", item_tag(slot, depth)}});
}

// A level.dat grown to about 1 MiB the way real ones grow: a player with
// full shulker boxes, a large recipe book, game rules, and as many scheduled
// events as it takes to fill the size.
Tag level_document(int event_count) {
    std::vector<Member> rules;
    for (int k = 0; k < 50; ++k) rules.push_back({"gameRule" + std::to_string(k), s(k % 3 ? "true" : "100")});
    std::vector<Tag> recipes;
    for (int k = 0; k < 1200; ++k) recipes.push_back(s("minecraft:crafted_item_number_" + std::to_string(k)));
    std::vector<Tag> inventory, ender;
    // These 36 boxes and the 27 below come to 63 x 28 = 1764 items, a part of the document that
    // does not vary with event_count.
    for (int k = 0; k < 36; ++k) inventory.push_back(item(k, 0));
    for (int k = 0; k < 27; ++k) ender.push_back(item(k, 0));  // shulker boxes in the ender chest too
    std::vector<Tag> attributes;
    for (int k = 0; k < 8; ++k)
        attributes.push_back(
            c({{"Name", s("minecraft:generic.attribute_" + std::to_string(k))},
               {"Base", f(TAG_DOUBLE, 0.1 * k)},
               {"Modifiers", l(TAG_COMPOUND, {c({{"Amount", f(TAG_DOUBLE, 2.0)},
                                                 {"Operation", i(TAG_INT, 0)},
                                                 {"UUID", a(TAG_INT_ARRAY, Buffer(16, 7))},
                                                 {"Name", s("effect.minecraft.speed")}})})}}));
    std::vector<Tag> events;
    for (int k = 0; k < event_count; ++k) {
        // For k = 42 this is "100042" without its first digit, so "00042". The names stay distinct
        // up to k = 99999.
        const std::string id = std::to_string(100000 + k).substr(1);  // fixed width: equal sizes
        events.push_back(
            c({{"Callback", c({{"Type", s("minecraft:function")}, {"Name", s("pack:tick/" + id)}})},
               {"Name", s("pack:event_" + id)},
               {"TriggerTime", i(TAG_LONG, 1'000'000 + k)}}));
    }
    // The recipe list is copied into two members, so it is not moved as the other lists are.
    Tag player = c({
        {"Inventory", l(TAG_COMPOUND, std::move(inventory))},
        {"EnderItems", l(TAG_COMPOUND, std::move(ender))},
        {"Attributes", l(TAG_COMPOUND, std::move(attributes))},
        {"recipeBook", c({{"recipes", l(TAG_STRING, recipes)},
                          {"toBeDisplayed", l(TAG_STRING, recipes)},
                          {"isFilteringCraftable", i(TAG_BYTE, 0)}})},
        {"Pos", l(TAG_DOUBLE, {f(TAG_DOUBLE, 12.5), f(TAG_DOUBLE, 64), f(TAG_DOUBLE, -8.25)})},
        {"Rotation", l(TAG_FLOAT, {f(TAG_FLOAT, 90), f(TAG_FLOAT, 12.5)})},
        {"UUID", a(TAG_INT_ARRAY, Buffer(16, 3))},
        {"Health", f(TAG_FLOAT, 20)},
        {"XpTotal", i(TAG_INT, 1395)},
        {"abilities",
         c({{"flying", i(TAG_BYTE, 0)}, {"walkSpeed", f(TAG_FLOAT, 0.1)}, {"flySpeed", f(TAG_FLOAT, 0.05)}})},
    });
    Tag data = c({
        {"DataVersion", i(TAG_INT, 3465)},
        {"LevelName", s("Benchmark World")},
        {"RandomSeed", i(TAG_LONG, -4172144997902289642ll)},
        {"Time", i(TAG_LONG, 123456789)},
        {"DayTime", i(TAG_LONG, 6000)},
        {"GameType", i(TAG_INT, 0)},
        {"BorderSize", f(TAG_DOUBLE, 59999968.0)},
        {"GameRules", c(std::move(rules))},
        {"DataPacks", c({{"Enabled", l(TAG_STRING, {s("vanilla"), s("file/pack.zip")})},
                         {"Disabled", l(TAG_STRING, {})}})},
        {"ScheduledEvents", l(TAG_COMPOUND, std::move(events))},
        {"WanderingTraderId", a(TAG_INT_ARRAY, Buffer(16, 9))},
        {"Player", std::move(player)},
    });
    // The root holds a single member; its own name is passed separately to encode_document.
    return c({{"Data", std::move(data)}});
}

// Packed block states with a few runs, as terrain gives.
Buffer packed(std::size_t longs) {
    // The size is given in 64-bit words and filled byte by byte, so 256 gives 2048 bytes.
    Buffer out(longs * 8);
    std::uint8_t b = 0x11;
    for (std::size_t k = 0; k < out.size(); ++k) {
        // A new byte is drawn about once in 12 positions, so runs average some 12 bytes. The data
        // then compresses, but not down to almost nothing as a constant fill would.
        if (rng() % 12 == 0) b = static_cast<std::uint8_t>(rng());
        out[k] = b;
    }
    return out;
}

// Builds one full chunk at chunk coordinates x and z. The calls to packed draw from the shared
// generator, so two chunks differ in more than their position.
Tag chunk_document(int x, int z) {
    std::vector<Tag> sections, post;
    // Runs from -4 to 19, which makes 24 sections; the lowest matches the yPos written below.
    for (int y = -4; y < 20; ++y) {
        std::vector<Tag> palette;
        for (int k = 0; k < 6; ++k)
            palette.push_back(c({{"Name", s("minecraft:block_" + std::to_string(k))},
                                 {"Properties", c({{"axis", s("y")}, {"waterlogged", s("false")}})}}));
        Buffer light(2048, 0);
        // Sets one byte in seven and leaves the rest zero, a sparse pattern between the random
        // block data and the constant sky light.
        for (std::size_t k = 0; k < light.size(); k += 7) light[k] = 0xF0;
        sections.push_back(
            c({{"Y", i(TAG_BYTE, y)},
               {"block_states", c({{"palette", l(TAG_COMPOUND, std::move(palette))},
                                   {"data", a(TAG_LONG_ARRAY, packed(256))}})},
               {"biomes", c({{"palette", l(TAG_STRING, {s("minecraft:plains"), s("minecraft:river")})},
                             {"data", a(TAG_LONG_ARRAY, packed(1))}})},
               {"BlockLight", a(TAG_BYTE_ARRAY, light)},
               {"SkyLight", a(TAG_BYTE_ARRAY, Buffer(2048, 0xFF))}}));
        // One empty list for each section, so the outer list also ends up with 24 entries.
        post.push_back(l(TAG_SHORT, {}));
    }
    std::vector<Member> heightmaps;
    for (const char* name : {"MOTION_BLOCKING", "MOTION_BLOCKING_NO_LEAVES", "OCEAN_FLOOR", "WORLD_SURFACE"})
        heightmaps.push_back({name, a(TAG_LONG_ARRAY, packed(37))});
    std::vector<Tag> entities;
    // Block positions are in world coordinates: chunk x = 3 puts the chests at 48, 49 and 50.
    // Their items start at depth 1, so they hold no boxes.
    for (int k = 0; k < 3; ++k)
        entities.push_back(c({{"id", s("minecraft:chest")},
                              {"x", i(TAG_INT, x * 16 + k)},
                              {"y", i(TAG_INT, 64)},
                              {"z", i(TAG_INT, z * 16)},
                              {"Items", l(TAG_COMPOUND, {item(0, 1), item(1, 1)})}}));
    return c({{"DataVersion", i(TAG_INT, 3465)},
              {"xPos", i(TAG_INT, x)},
              {"yPos", i(TAG_INT, -4)},
              {"zPos", i(TAG_INT, z)},
              {"Status", s("minecraft:full")},
              {"LastUpdate", i(TAG_LONG, 99999)},
              {"InhabitedTime", i(TAG_LONG, 4242)},
              {"isLightOn", i(TAG_BYTE, 1)},
              {"sections", l(TAG_COMPOUND, std::move(sections))},
              {"Heightmaps", c(std::move(heightmaps))},
              {"block_entities", l(TAG_COMPOUND, std::move(entities))},
              {"PostProcessing", l(TAG_LIST, std::move(post))},
              {"fluid_ticks", l(TAG_END, {})},
              {"structures", c({{"References", c({})}, {"starts", c({})}})}});
}

void write_file(const std::string& path, const Buffer& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Passes through a stream and a string, so several copies exist for a moment. The benchmarks call
// it before their loops, which keeps these copies out of the time and the reported peak.
Buffer read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    return Buffer(text.begin(), text.end());
}

int generate(const std::string& dir) {
    // Document (a) is a full MiB: scheduled events (all the same size) fill it up.
    constexpr std::size_t target = 1 << 20;
    const std::size_t base = encode_document("", level_document(0)).size();
    // The growth from one event. Since events have equal sizes and the list's count field has a
    // fixed width, the total grows by this much for each one.
    const std::size_t each = encode_document("", level_document(1)).size() - base;
    // Rounds up so that the document reaches the target. With base 900000 and each 150, the gap of
    // 148576 needs 991 events, which gives 1048650 bytes. No events are added if the base is
    // already large enough.
    const int events = base >= target ? 0 : static_cast<int>((target - base + each - 1) / each);
    const Buffer level = encode_document("", level_document(events));
    write_file(dir + "/level.nbt", level);
    // The first two sectors are the header. The loop fills the location table in the first, 4
    // bytes for each of 1024 chunks, and the second stays zero.
    Buffer region(2 * SECTOR, 0);
    for (int index = 0; index < 1024; ++index) {
        // The index runs along x first: 33 is the chunk at x = 1, z = 1. The location table below
        // uses the same index.
        const Buffer z = deflate_zlib(encode_document("", chunk_document(index % 32, index / 32)), 6);
        // The 5 bytes before the data are the 4-byte length and the compression type.
        const std::size_t used = 5 + z.size();
        const std::uint32_t sectors = static_cast<std::uint32_t>((used + SECTOR - 1) / SECTOR);
        // The upper 24 bits hold the start sector and the low 8 the sector count, so a chunk may
        // take at most 255 sectors. Three sectors from sector 2 on give the bytes 0, 0, 2, 3. The
        // division is exact because each chunk is padded to whole sectors.
        const std::uint32_t entry = static_cast<std::uint32_t>(region.size() / SECTOR) << 8 | sectors;
        for (int k = 0; k < 4; ++k) region[4 * index + k] = static_cast<std::uint8_t>(entry >> (24 - 8 * k));
        // The stored length includes the type byte but not its own four bytes, so it is one less
        // than used by that field: used - 4.
        const std::uint32_t length = static_cast<std::uint32_t>(z.size() + 1);
        for (int k = 0; k < 4; ++k) region.push_back(static_cast<std::uint8_t>(length >> (24 - 8 * k)));
        // Type 2 marks zlib data, which has to agree with deflate_zlib above.
        region.push_back(2);
        region.insert(region.end(), z.begin(), z.end());
        // Pads to the sector boundary on which the next chunk's offset relies. With 4096-byte
        // sectors, 9005 used bytes take 3 sectors and get 3283 zeros.
        region.resize(region.size() + sectors * SECTOR - used, 0);
    }
    write_file(dir + "/region.mca", region);
    std::printf("level.nbt %zu bytes, region.mca %zu bytes\n", level.size(), region.size());
    return 0;
}

// Works on a copy, so the caller's order is kept. It needs at least one value, hence at least one
// timed round.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

using Clock = std::chrono::steady_clock;

int bench_level(const std::string& path, int rounds) {
    const Buffer input = read_file(path);
    std::vector<double> times;
    std::size_t out_size = 0, peak = 0;
    for (int r = 0; r < rounds + 2; ++r) {
        const std::size_t before = live_bytes.load();
        // Lowering the peak to the present live total makes the later difference show only what
        // this round added.
        peak_bytes.store(before);
        const auto t0 = Clock::now();
        {
            Document doc = unpack(ByteView(input));
            const Buffer out = encode_document(doc.name, doc.root);
            out_size = out.size();
            peak = std::max(peak, peak_bytes.load() - before);
        }
        // Taken after the inner block closes, so freeing the document and the output is part of
        // the time.
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (r >= 2) times.push_back(ms);  // two warm-up rounds
    }
    // Compares sizes only, not contents, and a difference gives a warning without stopping the
    // run.
    if (out_size != input.size()) std::fprintf(stderr, "level: re-encoded size differs\n");
    const double m = median(times);
    // Peak memory counts the input once plus everything allocated while working.
    std::printf("level median_ms=%.3f mb_per_s=%.1f peak_bytes=%zu input_bytes=%zu peak_ratio=%.2f\n", m,
                input.size() / 1e6 / (m / 1e3), peak + input.size(), input.size(),
                double(peak + input.size()) / input.size());
    return 0;
}

int bench_region(const std::string& path, int rounds) {
    const Buffer input = read_file(path);
    std::vector<double> times;
    std::size_t chunks = 0, bytes = 0;
    for (int r = 0; r < rounds + 1; ++r) {
        // Both counts restart in each round, so the printed totals are those of one pass over the
        // file.
        chunks = 0;
        bytes = 0;
        const auto t0 = Clock::now();
        // Reading the chunks happens inside the timed span, together with the encoding in the loop
        // body.
        for (const RegionChunk& chunk : region_chunks(input)) {
            const Buffer out = encode_document("", chunk.root);
            bytes += out.size();
            ++chunks;
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        // The first round only warms up and is not recorded.
        if (r >= 1) times.push_back(ms);
    }
    const double m = median(times);
    // The rate uses the median time: 1024 chunks in 512 ms are 2000 chunks per second.
    std::printf("region median_ms=%.3f chunks_per_s=%.0f chunks=%zu nbt_bytes=%zu\n", m, chunks / (m / 1e3),
                chunks, bytes);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        // A mode runs only if its name and its argument count both match; anything else falls
        // through to the usage text and status 2. A ROUNDS value that is not a number makes stoi
        // throw, which ends in status 1.
        if (args.size() == 2 && args[0] == "generate") return generate(args[1]);
        if (args.size() == 3 && args[0] == "level") return bench_level(args[1], std::stoi(args[2]));
        if (args.size() == 3 && args[0] == "region") return bench_region(args[1], std::stoi(args[2]));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "world_data_bench: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: world_data_bench generate DIR | level FILE ROUNDS | region FILE ROUNDS\n");
    return 2;
}
