// Region files: layout rules, chunk payloads, laziness and the one-byte repair.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "minecraft/world_data.hpp"
#include "support/waiting.hpp"
#include "world_fixtures.hpp"

namespace oxle {
namespace {

using test::Bytes;
using test::ChunkSpec;
using test::region_file;

// Both fields can be filled at once, because a sequence that fails midway has already delivered
// the earlier chunks.
struct Outcome {
    std::vector<int> delivered;
    std::string error;
};

// Walks the whole sequence and keeps the indexes pushed before a fault, so a test can check how
// far reading got as well as why it stopped. Only WorldDataError is caught; another exception type
// leaves this function and fails the test.
Outcome read_all(const Buffer& file, std::vector<RegionRepair>* repairs = nullptr) {
    Outcome out;
    try {
        for (const RegionChunk& chunk : region_chunks(file, repairs)) out.delivered.push_back(chunk.index);
    } catch (const WorldDataError& e) {
        out.error = e.what();
    }
    return out;
}

// Writes one big-endian table entry, with the first sector in the upper 24 bits and the sector
// count in the low byte. Sector 3 with count 1 becomes 0x00000301, stored as 0, 0, 3, 1. A count
// above 255 would spill into the sector bits, and the file must already reach byte 4 * index + 3.
void put_entry(Buffer& file, int index, std::uint32_t sector, std::uint32_t count) {
    const std::uint32_t entry = sector << 8 | count;
    for (int k = 0; k < 4; ++k) file[4 * index + k] = static_cast<std::uint8_t>(entry >> (24 - 8 * k));
}

const Buffer& small_doc() {
    static const Buffer doc = Bytes().u8(10).name("").u8(3).name("xPos").u32(7).u8(0).data;
    return doc;
}

TEST(Region, FileLengthRules) {
    // The sizes cover both rules: 0, 4096 and 8191 are shorter than the two header sectors, while
    // 8193 and 12289 are long enough but not a whole number of sectors.
    for (std::size_t size : {0ul, 4096ul, 8191ul, 8193ul, 3 * 4096ul + 1}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(read_all(Buffer(size, 0)).error, "Invalid region file length.");
    }
    // Two zero sectors are the smallest accepted file. Its entries are all zero, which means
    // absent chunks and not faulty ones, so nothing is delivered or repaired.
    const Buffer empty(8192, 0);
    const Outcome none = read_all(empty);
    EXPECT_TRUE(none.delivered.empty());
    EXPECT_EQ(none.error, "");
    const auto [same, repaired] = normalise_region(empty);
    EXPECT_EQ(same, empty);
    EXPECT_EQ(repaired, 0u);
}

TEST(Region, AllocationOverlapAndLengthRules) {
    const Buffer doc = small_doc();
    struct Case {
        const char* label;
        std::function<void(Buffer&)> damage;
        std::vector<int> delivered;
        const char* error;
    };
    // Chunks 0 and 1 at sectors 2 and 3; chunk 5 is damaged in each case.
    const Buffer good = region_file({{0, 3, doc}, {1, 3, doc}});
    // The length field is the first four bytes of a chunk's first sector, big-endian. The
    // compression type follows at offset 4.
    auto length_field = [](Buffer& f, std::uint32_t sector, std::uint32_t length) {
        for (int k = 0; k < 4; ++k)
            f[sector * SECTOR + k] = static_cast<std::uint8_t>(length >> (24 - 8 * k));
    };
    // The first four cases add an entry for chunk 5, the others edit sector 3, which belongs to
    // chunk 1. Entries are judged as their turn comes in index order, so damage to entry 5 still
    // lets chunks 0 and 1 through, while damage to chunk 1 leaves only chunk 0. The length counts
    // the type byte but not its own four bytes: 4092 + 4 fills a 4096-byte sector exactly, and
    // 4093 is one too many.
    const std::vector<Case> cases = {
        {"sector 1", [](Buffer& f) { put_entry(f, 5, 1, 1); }, {0, 1}, "Invalid region chunk allocation."},
        {"no sectors", [](Buffer& f) { put_entry(f, 5, 3, 0); }, {0, 1}, "Invalid region chunk allocation."},
        {"past the end",
         [](Buffer& f) { put_entry(f, 5, 3, 2); },
         {0, 1},
         "Invalid region chunk allocation."},
        {"shared sector", [](Buffer& f) { put_entry(f, 5, 3, 1); }, {0, 1}, "Overlapping region chunks."},
        {"zero length", [&](Buffer& f) { length_field(f, 3, 0); }, {0}, "Invalid region chunk length."},
        {"length past the allocation",
         [&](Buffer& f) { length_field(f, 3, 4093); },
         {0},
         "Invalid region chunk length."},
        {"length filling the allocation",
         [&](Buffer& f) { length_field(f, 3, 4092); },
         {0},
         "Unexpected non-zero data after chunk NBT."},
        {"compression type 4",
         [](Buffer& f) { f[3 * SECTOR + 4] = 4; },
         {0},
         "Unsupported region compression."},
        {"external chunk",
         [](Buffer& f) { f[3 * SECTOR + 4] = 0x82; },
         {0},
         "Unsupported region compression."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case damages a fresh copy, so no fault carries over into the next one.
        Buffer file = good;
        c.damage(file);
        // Zero bytes after a document are allowed, so enlarging the length alone would not fail. A
        // non-zero byte at offset 4000 falls inside the enlarged payload and trips the check.
        if (std::string(c.label) == "length filling the allocation") file[3 * SECTOR + 4000] = 1;
        const Outcome out = read_all(file);
        EXPECT_EQ(out.delivered, c.delivered);
        EXPECT_EQ(out.error, c.error);
        // Normalising has to refuse the same files with the same message as reading does.
        EXPECT_EQ(test::message_of<WorldDataError>([&] { normalise_region(file); }, ""), c.error);
    }
}

TEST(Region, TrailingDataAfterTheDocument) {
    Buffer padded = small_doc();
    padded.insert(padded.end(), 10, 0);
    EXPECT_EQ(read_all(region_file({{0, 3, padded}})).delivered, std::vector<int>{0});
    padded.back() = 1;
    EXPECT_EQ(read_all(region_file({{0, 3, padded}})).error, "Unexpected non-zero data after chunk NBT.");
    // Bytes after a compressed stream inside the declared payload are ignored.
    Buffer z = deflate_zlib(small_doc());
    // The zlib stream marks its own end, so the three 9s are not part of the inflated data. The
    // non-zero check above applies to bytes that follow the document in the payload after
    // decompression.
    z.insert(z.end(), {9, 9, 9});
    EXPECT_EQ(read_all(region_file({{0, 2, z}})).delivered, std::vector<int>{0});
}

TEST(Region, OneByteRepair) {
    for (std::uint8_t type : {1, 2}) {
        // The cast makes the trace print a number, since a uint8_t would be streamed as a
        // character.
        SCOPED_TRACE(int(type));
        Buffer stream = test::compress(type, small_doc());
        const std::uint8_t last = stream.back();
        stream.pop_back();
        const Buffer good = region_file({{3, 3, small_doc()}});
        // The stream loses its last byte, which is then placed right after the declared payload.
        // This is the one repairable state: the data is complete on disk and only the length field
        // is one too small.
        const Buffer file = region_file({{0, 3, small_doc()}, {4, type, stream, 0, 0, {last}}});
        std::vector<RegionRepair> repairs;
        const Outcome out = read_all(file, &repairs);
        EXPECT_EQ(out.error, "");
        EXPECT_EQ(out.delivered, (std::vector<int>{0, 4}));
        ASSERT_EQ(repairs.size(), 1u);
        // The position is the file offset of the length field. Chunk 0 takes sector 2, so chunk 4
        // starts at sector 3.
        EXPECT_EQ(repairs[0].position, 3 * SECTOR);
        EXPECT_EQ(repairs[0].new_length, repairs[0].old_length + 1);

        const auto [mended, count] = normalise_region(file);
        EXPECT_EQ(count, 1u);
        // This must stop the test on failure, because the loop below indexes both buffers with the
        // same i.
        ASSERT_EQ(mended.size(), file.size());
        for (std::size_t i = 0; i < file.size(); ++i)
            if (i != 3 * SECTOR + 3) {
                ASSERT_EQ(mended[i], file[i]) << "byte " << i;
            }
        // Offset 3 is the low byte of the big-endian length. The payload is far shorter than 255
        // bytes, so adding one carries nothing into the higher bytes, and the loop above can
        // demand that every other byte is unchanged.
        EXPECT_EQ(mended[3 * SECTOR + 3], file[3 * SECTOR + 3] + 1);
        // Reading the mended file reports no repair, so a second pass would have nothing to do.
        std::vector<RegionRepair> again;
        EXPECT_EQ(read_all(mended, &again).error, "");
        EXPECT_TRUE(again.empty());
    }
}

TEST(Region, RepairRefusals) {
    Buffer z = deflate_zlib(small_doc());
    // Two bytes short: one more byte cannot finish the stream.
    Buffer two_short(z.begin(), z.end() - 2);
    // The byte offered here is the true next one, so the refusal comes from the stream still
    // lacking its final byte.
    EXPECT_EQ(read_all(region_file({{0, 2, two_short, 0, 0, {z[z.size() - 2]}}})).error,
              "Chunk compression cannot be repaired without changing payload.");
    // The byte after the payload is not the missing one.
    Buffer one_short(z.begin(), z.end() - 1);
    // A zlib stream ends with an Adler-32 checksum, so flipping one bit of the last byte completes
    // the stream with a wrong checksum. The repair is accepted only if the borrowed byte makes the
    // stream valid.
    EXPECT_EQ(read_all(region_file({{0, 2, one_short, 0, 0, {std::uint8_t(z.back() ^ 1)}}})).error,
              "Chunk compression cannot be repaired without changing payload.");
}

TEST(Region, TruncatedStreamAtTheEndOfItsAllocation) {
    // Compressed stream exactly one sector long minus the header: no byte after it remains.
    Buffer doc = Bytes().u8(10).name("").u8(7).name("b").u32(5000).zeros(5000).u8(0).data;
    for (std::size_t i = 0; i < 5000; ++i) doc[12 + i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    Buffer z = deflate_zlib(doc, 0);
    Buffer file(2 * SECTOR + SECTOR, 0);
    put_entry(file, 0, 2, 1);
    // Four length bytes and one type byte leave 4096 - 5 = 4091 bytes for the stream.
    const std::size_t room = SECTOR - 5;  // payload bytes that fit
    // If the stream fitted, it would not be truncated, and the copy of `room` bytes below could
    // run past its end.
    ASSERT_GT(z.size(), room);
    // Keep the first `room` bytes as the payload: the stream is incomplete and the allocation is full.
    Bytes chunk;
    // The length is 4092, since it includes the type byte. With the field's own four bytes the
    // chunk ends exactly at the sector boundary, so a repair would have to borrow a byte from
    // outside the allocation.
    chunk.u32(static_cast<std::uint32_t>(room + 1)).u8(2);
    chunk.data.insert(chunk.data.end(), z.begin(), z.begin() + room);
    std::copy(chunk.data.begin(), chunk.data.end(), file.begin() + 2 * SECTOR);
    EXPECT_EQ(read_all(file).error, "Truncated chunk exceeds its allocated sectors.");
}

TEST(Region, CorruptAndOversizedChunks) {
    Buffer z = deflate_zlib(small_doc());
    // The first two zlib bytes, read as a big-endian number, must be a multiple of 31. Raising the
    // first byte by one adds 256, which breaks that.
    z[0] = 0x79;  // header check fails
    EXPECT_EQ(read_all(region_file({{0, 2, z}})).error,
              "Compressed data is corrupt: incorrect header check.");
    Buffer g = deflate_gzip(small_doc());
    // Gzip ends with a CRC and then the uncompressed length. Only the length is altered, so the
    // CRC still matches and the length check is what fails.
    g[g.size() - 1] ^= 1;  // length trailer
    EXPECT_EQ(read_all(region_file({{0, 1, g}})).error,
              "Compressed data is corrupt: incorrect length check.");

    // Exactly the limit inflates; one byte more is refused.
    // Zero bytes after a chunk's document are allowed, so they pad the payload to the limit.
    Buffer exact = Bytes().u8(10).name("").u8(7).name("b").u32(15'000'000).zeros(15'000'000).u8(0).data;
    // Long runs of zeros deflate well enough to fit the table's one-byte sector count. Stored raw,
    // the document would need far more than 255 sectors.
    exact.resize(CHUNK_LIMIT, 0);
    EXPECT_EQ(read_all(region_file({{0, 2, deflate_zlib(exact, 1)}})).delivered, std::vector<int>{0});
    exact.push_back(0);
    EXPECT_EQ(read_all(region_file({{0, 2, deflate_zlib(exact, 1)}})).error, "Oversized chunk.");
}

TEST(Region, MixedCompressionRoundTrip) {
    std::vector<test::ChunkFixture> docs;
    std::vector<ChunkSpec> specs;
    std::vector<Buffer> originals;
    for (int i = 0; i < 40; ++i) docs.emplace_back(i % 32, i / 32);
    for (int i = 0; i < 40; ++i) {
        // 37 and 1024 share no factor, so the forty indexes are distinct. They wrap round at i =
        // 28, where 1036 % 1024 gives 12, so chunk 12 is written late yet must be read second.
        const int index = (i * 37) % 1024;  // scattered over the table, laid out in another order
        const std::uint8_t type = static_cast<std::uint8_t>(1 + i % 3);
        originals.push_back(docs[i].bytes());
        specs.push_back(
            {index, type, test::compress(type, originals.back()), 0, static_cast<std::uint32_t>(i % 2)});
    }
    const Buffer file = region_file(specs);
    // Maps a chunk index back to its place in specs and originals. The map's ascending keys also
    // supply the expected reading order further down.
    std::map<int, std::size_t> expected;
    for (std::size_t i = 0; i < specs.size(); ++i) expected[specs[i].index] = i;
    std::vector<int> order;
    for (const RegionChunk& chunk : region_chunks(file)) {
        order.push_back(chunk.index);
        const std::size_t i = expected.at(chunk.index);
        EXPECT_EQ(chunk.compression, specs[i].compression);
        EXPECT_EQ(chunk.payload_size, originals[i].size());
        EXPECT_EQ(encode_document("", chunk.root), originals[i]) << "chunk " << chunk.index;
    }
    std::vector<int> sorted;
    for (const auto& [index, i] : expected) sorted.push_back(index);
    EXPECT_EQ(order, sorted);  // index order, not file order
    const auto [same, count] = normalise_region(file);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(same, file);
}

TEST(Region, SequenceIsLazy) {
    // Chunk 1 carries the unsupported type 4 between two good chunks. Construction and the first
    // next() must succeed, which shows that a chunk is not examined before it is asked for. Chunk
    // 2 is valid but is not delivered, because the failure ends the sequence.
    Buffer file = region_file({{0, 3, small_doc()}, {1, 4, small_doc()}, {2, 3, small_doc()}});
    RegionChunks chunks(file);
    auto first = chunks.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->index, 0);
    EXPECT_EQ(get(first->root, {"xPos"})->integer(), 7);
    EXPECT_THROW(chunks.next(), WorldDataError);
    EXPECT_FALSE(chunks.next());  // a failed sequence stays finished
}

}  // namespace
}  // namespace oxle
