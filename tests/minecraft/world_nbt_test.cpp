// NBT reading and writing: text conversions, limits, messages and round trips.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "minecraft/world_data.hpp"
#include "support/waiting.hpp"
#include "world_fixtures.hpp"

namespace oxle {
namespace {

using test::Bytes;

// What a world-data step failed with; other exceptions fail the test.
std::string message_of(const std::function<void()>& work) {
    // The fallback text equals none of the messages expected below, so a step that wrongly
    // succeeds shows up as a mismatch.
    return test::message_of<WorldDataError>(work, "(no error)");
}

// A document whose root holds one string member "s" with the given raw bytes.
Buffer string_document(const Buffer& raw) {
    // Kind 10 opens the root compound, kind 8 announces the string, and the final 0 closes the
    // root. The bytes of raw go in unconverted, so invalid sequences reach the reader. The chain
    // yields a reference, so data is copied out before the temporary Bytes is destroyed.
    return Bytes()
        .u8(10)
        .name("")
        .u8(8)
        .name("s")
        .u16(static_cast<std::uint16_t>(raw.size()))
        .raw(raw)
        .u8(0)
        .data;
}

std::string read_text(const Buffer& raw) {
    Document doc = unpack(string_document(raw));
    return std::string(get(doc.root, {"s"})->text());
}

// One row covers both directions: wire is read and compared with held, then held is encoded and
// compared with written. The two byte forms may differ, because a spelling that is accepted on
// reading need not be the one used for writing.
struct TextCase {
    const char* label;
    Buffer wire;
    std::string held;  // empty with `error` set: the read fails
    Buffer written;
    // Part of the expected message, matched as a substring, so a row can leave out details such as
    // the position.
    const char* error = nullptr;
};

TEST(NbtText, ReadsAndWritesModifiedUtf8) {
    // In the first row ED A0 BD is the surrogate D83D and ED B8 80 is DE00, which combine to
    // U+1F600, held as F0 9F 98 80. A surrogate without its partner in the right order keeps its
    // three bytes. Strings holding a zero byte are built with an explicit length, since a plain
    // literal would end there. The lone surrogate literal is split before "A" because the hex
    // escape would otherwise swallow that letter.
    const std::vector<TextCase> cases = {
        {"surrogate pair",
         {0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80},
         "\xF0\x9F\x98\x80",
         {0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}},
        {"four-byte form",
         {0xF0, 0x9F, 0x98, 0x80},
         "\xF0\x9F\x98\x80",
         {0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}},
        {"C0 80 is U+0000", {0x61, 0xC0, 0x80, 0x62}, std::string("a\0b", 3), {0x61, 0xC0, 0x80, 0x62}},
        {"raw zero byte", {0x61, 0x00}, std::string("a\0", 2), {0x61, 0xC0, 0x80}},
        {"lone high surrogate",
         {0xED, 0xA0, 0x80, 0x41},
         "\xED\xA0\x80"
         "A",
         {0xED, 0xA0, 0x80, 0x41}},
        {"low before high stays apart",
         {0xED, 0xB0, 0x80, 0xED, 0xA0, 0x80},
         "\xED\xB0\x80\xED\xA0\x80",
         {0xED, 0xB0, 0x80, 0xED, 0xA0, 0x80}},
        {"two-byte and three-byte",
         {0xC3, 0xA9, 0xE4, 0xB8, 0x96},
         "\xC3\xA9\xE4\xB8\x96",
         {0xC3, 0xA9, 0xE4, 0xB8, 0x96}},
        {"lone C0", {0xC0}, "", {}, "invalid start byte 0xC0"},
        {"C0 C0 80", {0xC0, 0xC0, 0x80}, "", {}, "invalid start byte 0xC0 at position 0"},
        {"stray continuation", {0x41, 0x80}, "", {}, "invalid start byte 0x80"},
        {"C1", {0xC1, 0x81}, "", {}, "invalid start byte 0xC1"},
        {"truncated sequence", {0xE2, 0x82}, "", {}, "unexpected end of data"},
        {"overlong three-byte", {0xE0, 0x80, 0x80}, "", {}, "invalid continuation byte 0x80"},
        {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, "", {}, "invalid continuation byte 0x90"},
        {"F5", {0xF5, 0x80, 0x80, 0x80}, "", {}, "invalid start byte 0xF5"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.error) {
            const std::string message = message_of([&] { read_text(c.wire); });
            // The fixed prefix is checked apart from the detail, so an unrelated failure that
            // happens to contain the same words does not pass.
            EXPECT_NE(message.find("NBT string is not valid modified UTF-8: "), std::string::npos) << message;
            EXPECT_NE(message.find(c.error), std::string::npos) << message;
            continue;
        }
        EXPECT_EQ(read_text(c.wire), c.held);
        // encode_string puts a two-byte length in front, and that length counts encoded bytes: the
        // emoji is held in 4 bytes but written with length 6.
        Buffer expected = Bytes().u16(static_cast<std::uint16_t>(c.written.size())).raw(c.written).data;
        EXPECT_EQ(encode_string(c.held), expected);
    }
}

TEST(NbtText, StringLengthLimitCountsEncodedBytes) {
    // 65535 is the largest value the two-byte length field can hold, and the field itself brings
    // the result to 65537.
    EXPECT_EQ(encode_string(std::string(65535, 'a')).size(), 65537u);
    EXPECT_EQ(message_of([] { encode_string(std::string(65536, 'a')); }), "NBT string exceeds limit.");
    // 32767 two-byte characters fill 65534 bytes. One more "a" reaches the limit exactly and "ab"
    // passes it, although the text has just 32769 characters, so counting characters would miss
    // this.
    std::string accents;
    for (int i = 0; i < 32767; ++i) accents += "\xC3\xA9";
    EXPECT_EQ(encode_string(accents + "a").size(), 65537u);
    EXPECT_EQ(message_of([&] { encode_string(accents + "ab"); }), "NBT string exceeds limit.");
    // U+0000 takes two bytes on the wire.
    EXPECT_EQ(message_of([] { encode_string(std::string(65534, 'a') + std::string(1, '\0')); }),
              "NBT string exceeds limit.");
    // FF cannot occur in UTF-8. Text handed to the writer has its own message, distinct from the
    // one for bad bytes in a file.
    EXPECT_EQ(message_of([] { encode_string("bad \xFF text"); }), "NBT text is not valid UTF-8.");
}

// A document whose innermost value (a byte) lies at `depth`.
Buffer nested(int depth) {
    Bytes b;
    b.u8(10).name("");
    // The root is the first of depth compounds, so the loop starts at 1 and opens the remaining
    // depth - 1. nested(2) is a root holding one compound "a", which holds the byte.
    for (int i = 1; i < depth; ++i) b.u8(10).name("a");
    b.u8(1).name("v").u8(7);
    // Each open compound, the root included, needs its own end byte.
    for (int i = 0; i < depth; ++i) b.u8(0);
    return b.data;
}

TEST(NbtLimits, NestingDepth) {
    const Buffer ok = nested(100);
    Document doc = unpack(ok);
    EXPECT_EQ(encode_document(doc.name, doc.root), ok);
    EXPECT_EQ(message_of([] { unpack(nested(101)); }), "NBT nesting/node limit exceeded.");
}

// count and payload are independent, so the declared count can disagree with the data that
// follows. A count of -1 is written as FF FF FF FF.
Buffer byte_list(std::uint8_t element_kind, std::int32_t count, std::size_t payload) {
    return Bytes()
        .u8(10)
        .name("")
        .u8(9)
        .name("l")
        .u8(element_kind)
        .u32(static_cast<std::uint32_t>(count))
        .zeros(payload)
        .u8(0)
        .data;
}

TEST(NbtLimits, ListCountsAndValueCounter) {
    struct Case {
        const char* label;
        std::uint8_t kind;
        std::int32_t count;
        std::size_t payload;
        const char* error;  // null: reads
    };
    // The neighbouring rows separate two limits. A count of 1,000,000 passes the list check but
    // then exceeds the value counter, while 1,000,001 is refused as a list even with no payload.
    // In the last row the data holds a single int, so the shortage is met before the counter runs
    // out and the truncation message wins.
    const std::vector<Case> cases = {
        // The root and the list are counted too: 999,998 elements make exactly 1,000,000 values.
        {"values at the limit", 1, 999'998, 999'998, nullptr},
        {"one value too many", 1, 999'999, 999'999, "NBT nesting/node limit exceeded."},
        {"count at the list limit", 1, 1'000'000, 1'000'000, "NBT nesting/node limit exceeded."},
        {"count above the list limit", 1, 1'000'001, 0, "Invalid NBT list."},
        {"negative count", 1, -1, 0, "Invalid NBT list."},
        {"kind 0 with elements", 0, 1, 1, "Invalid NBT list."},
        {"kind 13 with elements", 13, 1, 1, "Unsupported NBT tag: 13"},
        {"kind 255 with elements", 255, 2, 8, "Unsupported NBT tag: 255"},
        {"count beyond the data", 3, 1'000'000, 4, "Truncated NBT data."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Buffer bytes = byte_list(c.kind, c.count, c.payload);
        // Rows without an error must also encode back to the same bytes, which shows that no
        // element was lost on the way.
        if (c.error)
            EXPECT_EQ(message_of([&] { unpack(bytes); }), c.error);
        else
            EXPECT_EQ(encode_document("", unpack(bytes).root), bytes);
    }
}

TEST(NbtLimits, EmptyListsKeepTheirElementKind) {
    // Kinds 13 and 200 are refused for a list with elements, yet an empty list has nothing to
    // decode, so the kind is kept as read and written back.
    for (std::uint8_t kind : {0, 13, 1, 10, 200}) {
        // The cast makes the trace print a number; a uint8_t would be shown as a character.
        SCOPED_TRACE(int(kind));
        const Buffer bytes = byte_list(kind, 0, 0);
        Document doc = unpack(bytes);
        EXPECT_EQ(get(doc.root, {"l"})->element_kind(), kind);
        EXPECT_EQ(encode_document(doc.name, doc.root), bytes);
    }
}

TEST(NbtLimits, ArraysAndMalformedDocuments) {
    // As in byte_list, the count is declared separately from the zero bytes that follow it.
    auto array_doc = [](std::uint8_t kind, std::int32_t count, std::size_t payload) {
        return Bytes()
            .u8(10)
            .name("")
            .u8(kind)
            .name("a")
            .u32(static_cast<std::uint32_t>(count))
            .zeros(payload)
            .u8(0)
            .data;
    };
    struct Case {
        const char* label;
        Buffer bytes;
        const char* error;
    };
    // The array limit counts elements: 16,000,000 longs pass the size check and fail for want of
    // data, while one more fails on size. The duplicate row gives "a" two different kinds, so the
    // name alone decides. A zlib stream is read as plain NBT, and its first byte is not the
    // compound kind 10.
    std::vector<Case> cases = {
        {"negative array", array_doc(7, -1, 0), "Invalid NBT array size."},
        {"array above the limit", array_doc(12, 16'000'001, 0), "Invalid NBT array size."},
        {"array at the limit without data", array_doc(12, 16'000'000, 16), "Truncated NBT data."},
        {"duplicate names", Bytes().u8(10).name("").u8(1).name("a").u8(1).u8(3).name("a").u32(2).u8(0).data,
         "Duplicate NBT tag."},
        {"unknown member kind", Bytes().u8(10).name("").u8(13).name("x").u8(0).data,
         "Unsupported NBT tag: 13"},
        {"root not a compound", Bytes().u8(8).name("").name("x").data, "NBT root must be a compound."},
        {"empty input", Buffer{}, "Truncated NBT data."},
        {"zlib is not recognised", deflate_zlib(test::LevelFixture().bytes()),
         "NBT root must be a compound."},
    };
    // A compound large enough that names are checked by hash.
    Bytes wide;
    wide.u8(10).name("");
    for (int i = 0; i < 100; ++i) wide.u8(1).name("m" + std::to_string(i)).u8(0);
    // The repeated name comes last, after 100 distinct ones. Of the two zeros, the first is its
    // value and the second closes the root.
    wide.u8(1).name("m77").u8(0).u8(0);
    cases.push_back({"duplicate in a wide compound", wide.data, "Duplicate NBT tag."});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(message_of([&] { unpack(c.bytes); }), c.error);
    }
}

TEST(NbtLimits, EveryCutOfADocumentIsTruncated) {
    const Buffer full = test::LevelFixture().bytes();
    // Cut 0 is the empty input, and the full length is left out because it is valid. No prefix may
    // be accepted or fail with another message, wherever the cut falls: inside a length, a name,
    // an array or a list.
    for (std::size_t cut = 0; cut < full.size(); ++cut) {
        const Buffer part(full.begin(), full.begin() + cut);
        // An assertion that stops at the first bad cut avoids one failure report per remaining
        // byte.
        ASSERT_EQ(message_of([&] { unpack(part); }), "Truncated NBT data.") << "cut at " << cut;
    }
}

TEST(NbtUnpack, UncompressedSizeLimit) {
    // Bytes after the root are not read, so they pad the input to the limit.
    Buffer exact = Bytes().u8(10).name("").u8(7).name("b").u32(15'000'000).zeros(15'000'000).u8(0).data;
    // The document itself takes 15,000,012 bytes, so NBT_LIMIT has to be larger than that or
    // resize would cut it short. The filler is nonzero, so reading past the root would not look
    // like an end tag.
    exact.resize(NBT_LIMIT, 0xEE);
    EXPECT_EQ(get(unpack(exact).root, {"b"})->bytes().size(), 15'000'000u);
    // One more byte of padding is refused, so the limit applies to the whole input and not to the
    // part that gets parsed.
    exact.push_back(0);
    EXPECT_EQ(message_of([&] { unpack(exact); }), "Oversized NBT.");
}

TEST(NbtUnpack, GzipMembers) {
    const Buffer doc = test::LevelFixture().bytes();
    const Buffer gz = deflate_gzip(doc);
    EXPECT_EQ(encode_document("", unpack(gz).root), doc);

    Buffer trailing = gz;
    // The tail ends with the gzip magic bytes, yet what follows the first member is ignored and
    // not taken for a second one.
    trailing.insert(trailing.end(), {1, 2, 3, 0x1F, 0x8B});
    EXPECT_EQ(encode_document("", unpack(trailing).root), doc);

    // Starting at 2 keeps both magic bytes in each part, so the input is still recognised as gzip.
    // Even a cut inside the trailer must fail, although the document may be fully decompressed by
    // then.
    for (std::size_t cut = 2; cut < gz.size(); ++cut) {
        const Buffer part(gz.begin(), gz.begin() + cut);
        ASSERT_EQ(message_of([&] { unpack(part); }), "Invalid or oversized compressed NBT.") << cut;
    }
    // The cap: exactly the limit passes, one byte less fails.
    EXPECT_NO_THROW(unpack(gz, doc.size()));
    // The second argument bounds the decompressed size, not the size of the gzip input.
    EXPECT_EQ(message_of([&] { unpack(gz, doc.size() - 1); }), "Invalid or oversized compressed NBT.");

    Buffer bad_crc = gz;
    // A gzip member ends with a four-byte CRC and a four-byte length, so the sixth byte from the
    // end lies in the CRC. XOR with FF is sure to change it.
    bad_crc[bad_crc.size() - 6] ^= 0xFF;
    EXPECT_EQ(message_of([&] { unpack(bad_crc); }), "Compressed data is corrupt: incorrect data check.");
    Buffer bad_method = gz;
    // Byte 2 names the compression method, and 8 (deflate) is the one in use.
    bad_method[2] = 9;
    EXPECT_EQ(message_of([&] { unpack(bad_method); }),
              "Compressed data is corrupt: unknown compression method.");

    // A header CRC is checked too.
    Buffer header_crc = gz;
    // Flag 0x02 announces a two-byte header CRC. It belongs right after the ten fixed header
    // bytes, since this header has no other optional fields, and 12 34 does not match the real
    // checksum.
    header_crc[3] |= 0x02;
    header_crc.insert(header_crc.begin() + 10, {0x12, 0x34});
    EXPECT_EQ(message_of([&] { unpack(header_crc); }), "Compressed data is corrupt: header crc mismatch.");

    // A small bomb: 17 MiB of zeros in a few kilobytes stops at the cap.
    const Buffer bomb = deflate_gzip(Buffer(17u << 20, 0));
    EXPECT_EQ(message_of([&] { unpack(bomb); }), "Invalid or oversized compressed NBT.");
}

TEST(NbtRoundTrip, RealisticLevelDocument) {
    test::LevelFixture level;
    const Buffer bytes = level.bytes();
    Document doc = unpack(bytes);
    EXPECT_EQ(doc.name, "");
    // Comparing bytes covers member order, list kinds and number formats at once, which single
    // lookups would not.
    EXPECT_EQ(encode_document(doc.name, doc.root), bytes);
    EXPECT_EQ(get(doc.root, {"Data", "LevelName"})->text(), "Tutorial Island");
    EXPECT_EQ(get(doc.root, {"Data", "Motto"})->text(), "Grüße, 世界 \xF0\x9F\x98\x80");
    EXPECT_EQ(get(doc.root, {"Data", "RandomSeed"})->integer(), -4172144997902289642ll);
    // 0.5 is exact in both float and double, so a plain comparison holds.
    EXPECT_EQ(get(doc.root, {"Data", "SpawnAngle"})->floating(), 0.5);
    const auto uuid = get(doc.root, {"Data", "WanderingTraderId"})->bytes();
    EXPECT_TRUE(std::equal(uuid.begin(), uuid.end(), level.uuid.begin(), level.uuid.end()));
    // Arrays view the input: no copy was made.
    EXPECT_GE(uuid.data(), bytes.data());
    // Together with the check above, this places the array inside the input buffer. It is also why
    // bytes must stay alive as long as doc.
    EXPECT_LT(uuid.data(), bytes.data() + bytes.size());
    const auto inventory = get(doc.root, {"Data", "Player", "Inventory"})->items();
    ASSERT_EQ(inventory.size(), 12u);
    EXPECT_EQ(get(inventory[5], {"id"})->text(), "minecraft:item_5");
}

// Member names go through the same conversions as text, and are compared
// after decoding: spellings that decode alike are one name.
TEST(NbtNames, DecodedLikeTextAndComparedDecoded) {
    struct Case {
        const char* label;
        Buffer first, second;  // raw name bytes
        std::string held_first;
        bool duplicate;
    };
    // In the first row both names decode to "a" plus a zero byte, though they are written with
    // three bytes and two. The plain row is the control: distinct names are accepted and the
    // document encodes back unchanged.
    const std::vector<Case> cases = {
        {"C0 80 and a raw zero byte", {0x61, 0xC0, 0x80}, {0x61, 0x00}, std::string("a\0", 2), true},
        {"surrogate pair and four-byte form",
         {0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80},
         {0xF0, 0x9F, 0x98, 0x80},
         "\xF0\x9F\x98\x80",
         true},
        {"plain names", {0x61}, {0x62}, "a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Both members are bytes, with values 1 and 2, and their name lengths are written by hand
        // so that the raw name bytes stay unconverted.
        const Buffer bytes = Bytes()
                                 .u8(10)
                                 .name("")
                                 .u8(1)
                                 .u16(static_cast<std::uint16_t>(c.first.size()))
                                 .raw(c.first)
                                 .u8(1)
                                 .u8(1)
                                 .u16(static_cast<std::uint16_t>(c.second.size()))
                                 .raw(c.second)
                                 .u8(2)
                                 .u8(0)
                                 .data;
        if (c.duplicate) {
            EXPECT_EQ(message_of([&] { unpack(bytes); }), "Duplicate NBT tag.");
            continue;
        }
        Document doc = unpack(bytes);
        ASSERT_EQ(doc.root.members().size(), 2u);
        EXPECT_EQ(doc.root.members()[0].name.view(), c.held_first);
        EXPECT_EQ(encode_document(doc.name, doc.root), bytes);
    }
    // A converted name reads back under its held form and is written in Java's form.
    const Buffer zero = Bytes().u8(10).name("").u8(1).u16(3).raw({0x61, 0xC0, 0x80}).u8(5).u8(0).data;
    Document doc = unpack(zero);
    // The explicit length keeps the zero byte in the key; built from the literal alone, the key
    // would be just "a".
    EXPECT_EQ(get(doc.root, {std::string_view("a\0", 2)})->integer(), 5);
    EXPECT_EQ(encode_document(doc.name, doc.root), zero);
}

// A parsed tree borrows from its document; copies and edits must not.
TEST(NbtTree, CopiesOutliveTheirDocumentAndEditsLeaveItAlone) {
    test::LevelFixture level;
    const Buffer bytes = level.bytes();
    // Declared outside the block so that both copies are still there once kept and doc are gone.
    Tag data_copy;
    Tag root_edited;
    {
        Buffer kept = bytes;  // the document views these bytes and dies with them
        Document doc = unpack(kept);
        data_copy = *get(doc.root, {"Data"});
        // Both copies have to be taken before the edit below, so that they can show it does not
        // reach them.
        root_edited = doc.root;
        // Editing one member of the parsed root leaves every other member shared.
        Tag* data = member(doc.root.edit_members(), "Data");
        ASSERT_NE(data, nullptr);
        // edit_members is called at each level down to the change: on the root to reach Data, then
        // on Data to append.
        data->edit_members().push_back(Member{"Added", Tag{TAG_INT, 7}});
        EXPECT_EQ(get(doc.root, {"Data", "Added"})->integer(), 7);
        EXPECT_EQ(get(doc.root, {"Data", "LevelName"})->text(), "Tutorial Island");
        // Overwriting the buffer exposes a leftover view at once. Freed memory might still hold
        // the old text and let the checks below pass by luck.
        std::fill(kept.begin(), kept.end(), 0xEE);
    }
    EXPECT_EQ(get(data_copy, {"LevelName"})->text(), "Tutorial Island");
    EXPECT_EQ(get(data_copy, {"Motto"})->text(), "Grüße, 世界 \xF0\x9F\x98\x80");
    EXPECT_EQ(get(data_copy, {"Player", "Inventory"})->items().size(), 12u);
    EXPECT_EQ(get(data_copy, {"Added"}), nullptr);  // the copy was taken before the edit
    EXPECT_EQ(get(root_edited, {"Data", "Added"}), nullptr);
    EXPECT_EQ(get(root_edited, {"Data", "Player", "Inventory"})->items()[5].member("id")->text(),
              "minecraft:item_5");
}

TEST(NbtRoundTrip, FloatBitsSurvive) {
    // These are a signaling NaN, a negative NaN with a payload, infinity, negative zero and the
    // smallest subnormal. An ordinary conversion to double and back could turn 7F800001 into
    // 7FC00001. Bytes are compared because a NaN is not equal to itself.
    for (std::uint32_t bits : {0x7F800001u, 0xFFC00123u, 0x7F800000u, 0x80000000u, 0x00000001u}) {
        const Buffer bytes = Bytes().u8(10).name("").u8(5).name("f").u32(bits).u8(0).data;
        EXPECT_EQ(encode_document("", unpack(bytes).root), bytes) << std::hex << bits;
    }
}

TEST(NbtGet, FollowsCompoundsOnly) {
    test::LevelFixture level;
    const Tag& root = level.root;
    EXPECT_EQ(get(root, {"Data", "version"})->integer(), 19133);
    EXPECT_EQ(get(root, {"Data", "missing"}), nullptr);
    EXPECT_EQ(get(root, {"Data", "version", "deeper"}), nullptr);   // through a non-compound
    EXPECT_EQ(get(root, {"Data", "Player", "Pos", "0"}), nullptr);  // lists are not followed
    // An empty path gives the starting tag itself, so the address is compared.
    EXPECT_EQ(get(root, {}), &root);
    // The form with a fallback returns a tag instead of a pointer, and the fallback is used when
    // the path is missing. Below, Difficulty exists, so 2 wins over 9.
    EXPECT_EQ(get(root, {"Data", "nope"}, Tag{TAG_STRING, "fallback"}).text(), "fallback");
    EXPECT_EQ(get(root, {"Data", "Difficulty"}, Tag{TAG_SHORT, 9}).integer(), 2);
}

TEST(NbtEncode, RefusesWhatWouldNotReadBack) {
    // Three bytes are not a whole number of four-byte ints. The array tag views this buffer, so it
    // is declared before the cases.
    Buffer three(3, 0);
    struct Case {
        const char* label;
        Tag tag;
        const char* error;
    };
    // Each number lies just past an edge: 128 for a byte, -32769 for a short, 2147483648 for an
    // int, and 1e39 against a float maximum near 3.4e38. The last row shows that the check also
    // reaches values nested in a compound.
    const std::vector<Case> cases = {
        {"kind 0", Tag{}, "Unsupported NBT tag."},
        {"kind 13", Tag{13, std::int64_t{1}}, "Unsupported NBT tag."},
        {"byte out of range", test::integer(TAG_BYTE, 128), "NBT number out of range for its kind."},
        {"short out of range", test::integer(TAG_SHORT, -32769), "NBT number out of range for its kind."},
        {"int out of range", test::integer(TAG_INT, 1ll << 31), "NBT number out of range for its kind."},
        {"float out of range", test::floating(TAG_FLOAT, 1e39), "NBT number out of range for its kind."},
        {"ragged int array", test::array(TAG_INT_ARRAY, three), "Invalid NBT array size."},
        {"element of the wrong kind", test::list(TAG_INT, {test::integer(TAG_BYTE, 1)}), "Invalid NBT list."},
        {"elements of kind 0", test::list(TAG_END, {test::integer(TAG_BYTE, 1)}), "Invalid NBT list."},
        {"value of another kind", Tag{TAG_STRING, std::int64_t{1}}, "NBT tag value does not match its kind."},
        {"member of kind 0", test::compound({{"x", Tag{}}}), "Unsupported NBT tag."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(message_of([&] { encode(c.tag); }), c.error);
    }
    // The extremes themselves are accepted: -128 and the largest finite float. encode writes the
    // bare payload, without kind or name.
    EXPECT_EQ(encode(test::integer(TAG_BYTE, -128)), Buffer{0x80});
    // The extra parentheses keep the macro from splitting the braces at their commas.
    EXPECT_EQ(encode(test::floating(TAG_FLOAT, 3.4028235e38)), (Buffer{0x7F, 0x7F, 0xFF, 0xFF}));
}

Buffer level_dat(bool with_name, bool gzip) {
    test::LevelFixture level("Old Name");
    // Member 0 of the root is Data, and index 1 within it is LevelName, the member erased when
    // with_name is false.
    Compound& data = level.root.edit_members()[0].tag.edit_members();
    if (!with_name) data.erase(data.begin() + 1);
    Buffer bytes = level.bytes();
    return gzip ? deflate_gzip(bytes, 6) : bytes;
}

TEST(NbtRename, WritesDeterministicGzip) {
    for (bool gzip : {true, false}) {
        for (bool with_name : {true, false}) {
            SCOPED_TRACE(std::string(gzip ? "gzip" : "plain") + (with_name ? " with name" : " without name"));
            const Buffer input = level_dat(with_name, gzip);
            const Buffer out = rename_level(input, "Neue Welt \xF0\x9F\x8C\x8D");
            // A gzip header of 10 bytes and a trailer of 8 make 18 the smallest possible size.
            // Stopping here on failure protects the indexing below.
            ASSERT_GE(out.size(), 18u);
            EXPECT_EQ(out[0], 0x1F);
            EXPECT_EQ(out[1], 0x8B);
            EXPECT_EQ(out[3], 0);                                      // no file name or other flags
            EXPECT_EQ(std::memcmp(out.data() + 4, "\0\0\0\0", 4), 0);  // modification time 0
            EXPECT_EQ(out[8], 2);                                      // level 9
            // Repeating the call on the same input must give identical bytes, which a clock value
            // in the header would break.
            EXPECT_EQ(rename_level(input, "Neue Welt \xF0\x9F\x8C\x8D"), out);
            Document doc = unpack(out);
            const auto data = get(doc.root, {"Data"})->members();
            EXPECT_EQ(get(doc.root, {"Data", "LevelName"})->text(), "Neue Welt \xF0\x9F\x8C\x8D");
            // In place when present, otherwise after the last member.
            EXPECT_EQ((with_name ? data[1].name : data.back().name).view(), "LevelName");
            // Either way the count matches the complete fixture: an existing name is replaced, and
            // a missing one is added back.
            EXPECT_EQ(data.size(), get(test::LevelFixture().root, {"Data"})->members().size());
        }
    }
}

TEST(NbtRename, Failures) {
    // Here Data exists but is an int, and it gets the same message as a root with no Data at all.
    const Buffer no_data = Bytes().u8(10).name("").u8(3).name("Data").u32(1).u8(0).data;
    EXPECT_EQ(message_of([&] { rename_level(no_data, "x"); }), "Java level.dat has no Data compound.");
    const Buffer empty = Bytes().u8(10).name("").u8(0).data;
    EXPECT_EQ(message_of([&] { rename_level(empty, "x"); }), "Java level.dat has no Data compound.");
    // The level itself is valid; the new name is one byte over the string limit, so the failure
    // comes from encoding it.
    EXPECT_EQ(message_of([&] { rename_level(level_dat(true, true), std::string(65536, 'n')); }),
              "NBT string exceeds limit.");
}

}  // namespace
}  // namespace oxle
