#pragma once
// Bounded reading and writing of Minecraft Java Edition world data: NBT
// documents (level.dat, chunk payloads) and region files. Every operation is
// pure: bytes in, values or bytes out. All input is untrusted and every count
// is checked against a fixed limit before anything is sized by it.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace oxle {

// A world file failed a check; the message is one user-facing sentence.
class WorldDataError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

using Buffer = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView byte_view(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

constexpr std::size_t NBT_LIMIT = 16'777'216;    // decompressed size of a document read by unpack
constexpr std::size_t CHUNK_LIMIT = 16'777'216;  // decompressed size of one chunk payload
constexpr int MAX_DEPTH = 100;
constexpr std::size_t MAX_NODES = 1'000'000;
constexpr std::int64_t MAX_ARRAY = 16'000'000;
constexpr std::int64_t MAX_LIST = 1'000'000;
constexpr std::size_t MAX_STRING = 65'535;
constexpr std::size_t SECTOR = 4096;

enum TagKind : std::uint8_t {
    TAG_END = 0,
    TAG_BYTE = 1,
    TAG_SHORT = 2,
    TAG_INT = 3,
    TAG_LONG = 4,
    TAG_FLOAT = 5,
    TAG_DOUBLE = 6,
    TAG_BYTE_ARRAY = 7,
    TAG_STRING = 8,
    TAG_LIST = 9,
    TAG_COMPOUND = 10,
    TAG_INT_ARRAY = 11,
    TAG_LONG_ARRAY = 12,
};

struct Tag;
struct Member;

// A list: the declared element kind and the elements (each of that kind).
struct List {
    std::uint8_t element_kind = 0;
    std::vector<Tag> items;
};

// Members in file order; names are unique.
using Compound = std::vector<Member>;

// One NBT value. Kinds 1-4 hold std::int64_t, 5-6 double, 8 text, 9 List,
// 10 Compound. Arrays (7, 11, 12) hold their big-endian payload as a view:
// into the bytes the reader was given, the storage of the Document or
// RegionChunk that produced it, or storage whoever built the tag keeps alive.
//
// Text is held as generalised UTF-8: supplementary characters as 4-byte
// sequences, unpaired surrogates as 3-byte sequences (as UTF-16 code units
// would be), U+0000 as one zero byte. Plain UTF-8 is always valid text.
struct Tag {
    using Value = std::variant<std::monostate, std::int64_t, double, ByteView, std::string, List, Compound>;
    std::uint8_t kind = TAG_END;
    Value value;
};

struct Member {
    std::string name;
    Tag tag;
};

// The member called `name`, or null.
const Tag* member(const Compound& compound, std::string_view name);
Tag* member(Compound& compound, std::string_view name);

// A parsed document: root name, root compound, and the decompressed bytes
// its arrays view (null when they view the caller's input).
struct Document {
    std::string name;
    Tag root;
    std::shared_ptr<const Buffer> storage;
};

// The reader: one document over a view of the caller's bytes, never copied.
class NBT {
  public:
    explicit NBT(ByteView data) : data_(data) {}

    std::size_t pos = 0;    // next byte to read
    std::size_t nodes = 0;  // values read so far

    ByteView take(std::size_t n);
    template <class T>
    T number();  // std::int8_t ... std::int64_t, float, double; big-endian
    std::string string();
    Tag value(std::uint8_t kind, int depth = 0);
    std::pair<std::string, Tag> root();

  private:
    Compound compound(int depth);
    ByteView data_;
    std::vector<Member> scratch_;  // members of the compounds being read, innermost last
};

// Decoding and encoding of Java's modified UTF-8 (without the length prefix).
std::string decode_mutf8(ByteView bytes);
// 2-byte big-endian length, then the modified UTF-8 of `text`.
Buffer encode_string(std::string_view text);
// The payload of `tag` only: no kind byte, no name.
Buffer encode(const Tag& tag);
// Appending forms, for writers that build one buffer.
void encode_string_to(Buffer& out, std::string_view text);
void encode_to(Buffer& out, const Tag& tag);
// A whole document: kind 10, the root name, the root payload.
Buffer encode_document(std::string_view name, const Tag& root);

// gzip (one member, verified) or plain NBT, at most `limit` bytes of NBT.
// The rvalue form keeps plain input alive inside the Document.
Document unpack(ByteView bytes, std::size_t limit = NBT_LIMIT);
Document unpack(Buffer&& bytes, std::size_t limit = NBT_LIMIT);

// Path lookup through compounds. With no names, the root itself.
const Tag* find(const Tag& root, std::initializer_list<std::string_view> names);
// The value reached, or null ("no value") when the path does not exist.
const Tag::Value* get(const Tag& root, std::initializer_list<std::string_view> names);
// The value reached, or `fallback` when the path does not exist.
Tag::Value get(const Tag& root, std::initializer_list<std::string_view> names, Tag::Value fallback);

// level.dat (gzip or plain) with Data/LevelName set to `new_name`; always
// gzip, level 9, modification time 0, no file name: identical input gives
// identical output.
Buffer rename_level(ByteView level_dat, std::string_view new_name);

// gzip / zlib helpers with an output cap; `deflate_gzip` is deterministic.
Buffer deflate_gzip(ByteView data, int level = 9);
Buffer deflate_zlib(ByteView data, int level = 6);

// A length field a region reader found one byte short of its stream.
struct RegionRepair {
    std::size_t position;  // byte offset of the chunk's length field
    std::uint32_t old_length;
    std::uint32_t new_length;
};

// One present chunk of a region file.
struct RegionChunk {
    int index = 0;              // 0 ... 1023 (x = index % 32, z = index / 32)
    std::uint32_t sector = 0;   // first sector
    std::uint32_t sectors = 0;  // sectors allocated
    std::uint32_t length = 0;   // the length field L
    std::uint8_t compression = 0;
    std::size_t payload_size = 0;           // bytes of NBT after decompression
    bool repaired = false;                  // the length field was one byte short
    Tag root;                               // the root name is dropped
    std::shared_ptr<const Buffer> storage;  // what `root`'s arrays view (null: the region bytes)
};

// The present chunks of a region file in index order, read lazily: each chunk
// is examined when asked for, so a fault is raised only after every chunk
// before it was delivered. The region bytes must outlive the sequence.
class RegionChunks {
  public:
    explicit RegionChunks(ByteView region, std::vector<RegionRepair>* repairs = nullptr)
        : region_(region), repairs_(repairs) {}

    // The next present chunk, or nothing after the last.
    std::optional<RegionChunk> next();

    class iterator {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = RegionChunk;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        explicit iterator(RegionChunks* owner) : owner_(owner) { ++*this; }
        RegionChunk& operator*() { return *current_; }
        RegionChunk* operator->() { return &*current_; }
        iterator& operator++() {
            current_ = owner_->next();
            if (!current_) owner_ = nullptr;
            return *this;
        }
        bool operator==(const iterator& other) const { return owner_ == other.owner_; }

      private:
        RegionChunks* owner_ = nullptr;
        std::optional<RegionChunk> current_;
    };
    iterator begin() { return iterator(this); }
    iterator end() { return iterator(); }

  private:
    ByteView region_;
    std::vector<RegionRepair>* repairs_;
    std::size_t size_hint_ = 0;  // last payload size: a first guess for the next one
    bool started_ = false;
    int index_ = 0;
    std::vector<bool> used_;
};

RegionChunks region_chunks(ByteView region, std::vector<RegionRepair>* repairs = nullptr);

// The region with every repairable length field mended, and how many were.
std::pair<Buffer, std::size_t> normalise_region(ByteView region);

}  // namespace oxle
