#pragma once
// Bounded reading and writing of Minecraft Java Edition world data: NBT
// documents (level.dat, chunk payloads) and region files. Every operation is
// pure: bytes in, values or bytes out. All input is untrusted and every count
// is checked against a fixed limit before anything is sized by it.
#include <concepts>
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

class Tag;
struct Member;
namespace detail {
class Arena;
}

// Trees built by hand: a compound's members in order, a list's declared
// element kind and elements. A Tag made from one takes it over.
using Compound = std::vector<Member>;
struct List {
    std::uint8_t element_kind = 0;
    std::vector<Tag> items;
};

// One NBT value in 16 bytes: `kind` and a value whose form follows the kind.
// Kinds 1-4 hold an integer, 5-6 a double, 7/11/12 their big-endian payload
// as a view, 8 text, 9 elements, 10 members.
//
// A tag read from a document borrows: its text, elements and members live in
// the storage of the Document or RegionChunk that produced it (or the NBT
// reader), and its text, names and arrays may view the bytes that were read.
// A tag made by hand owns its text, elements and members; arrays are always
// views into storage the maker keeps alive. Copying a tag copies its text,
// elements and members (never array bytes), so a copy outlives the document.
//
// Text is held as generalised UTF-8: supplementary characters as 4-byte
// sequences, unpaired surrogates as 3-byte sequences (as UTF-16 code units
// would be), U+0000 as one zero byte. Plain UTF-8 is always valid text.
class Tag {
  public:
    std::uint8_t kind = TAG_END;

    Tag() = default;
    template <std::integral I>
    Tag(std::uint8_t kind, I value) : Tag(kind, static_cast<std::int64_t>(value), 0) {}
    Tag(std::uint8_t kind, double value);
    Tag(std::uint8_t kind, ByteView bytes);         // arrays: a view, never copied
    Tag(std::uint8_t kind, std::string_view text);  // text: copied
    Tag(std::uint8_t kind, const char* text) : Tag(kind, std::string_view(text)) {}
    Tag(std::uint8_t kind, List list);
    Tag(std::uint8_t kind, Compound members);
    Tag(const Tag& other);
    Tag(Tag&& other) noexcept;
    Tag& operator=(const Tag& other);
    Tag& operator=(Tag&& other) noexcept;
    ~Tag();

    // The value; asking for a form the tag does not hold fails with
    // "NBT tag value does not match its kind.".
    std::int64_t integer() const;             // kinds 1-4
    double floating() const;                  // kinds 5-6
    ByteView bytes() const;                   // kinds 7, 11, 12
    std::string_view text() const;            // kind 8
    std::uint8_t element_kind() const;        // kind 9
    std::span<const Tag> items() const;       // kind 9
    std::span<const Member> members() const;  // kind 10

    // The member called `name`, or null (also for tags that are not compounds).
    const Tag* member(std::string_view name) const;

    // Editable members / elements. A borrowed member list first becomes a list
    // of the tag's own whose entries still share what they hold, so editing
    // one member of a large document copies no more than one level.
    Compound& edit_members();
    std::vector<Tag>& edit_items();

  private:
    friend struct Member;
    friend class NBT;
    enum class Form : std::uint8_t { none, integer, floating, bytes, text, items, members };
    static constexpr std::uint8_t OWNED = 1;       // the payload below is ours to free
    static constexpr std::uint8_t NAME_OWNED = 2;  // the enclosing Member's name is (kept by Member)

    Tag(std::uint8_t kind, std::int64_t value, int);
    [[noreturn]] static void mismatch();
    void release() noexcept;
    void take(Tag& other) noexcept;
    void copy_from(const Tag& other);
    Tag share() const;  // borrowed payloads shared, owned ones copied

    Form form_ = Form::none;
    std::uint8_t element_kind_ = 0;
    std::uint8_t flags_ = 0;
    std::uint32_t size_ = 0;
    union {
        std::int64_t integer;
        double floating;
        const std::uint8_t* bytes;
        const char* text;
        char* owned_text;
        const Tag* items;
        const Member* members;
        std::vector<Tag>* owned_items;
        Compound* owned_members;
    } u_{};
};

// A compound member's name: its bytes with a 2-byte big-endian length in
// front, in generalised UTF-8 like text.
class Name {
  public:
    std::string_view view() const {
        return {reinterpret_cast<const char*>(p_ + 2), std::size_t{p_[0]} << 8 | p_[1]};
    }
    operator std::string_view() const { return view(); }
    std::string str() const { return std::string(view()); }
    friend bool operator==(const Name& a, std::string_view b) { return a.view() == b; }

  private:
    friend struct Member;
    friend class NBT;
    friend class Tag;
    static constexpr std::uint8_t EMPTY[2] = {0, 0};
    const std::uint8_t* p_ = EMPTY;
};

// A compound member: 24 bytes. A name given by hand is copied (at most
// 65,535 bytes; longer fails with "NBT string exceeds limit.").
struct Member {
    Name name;
    Tag tag;

    Member(std::string_view name, Tag tag);
    Member(const char* name, Tag tag) : Member(std::string_view(name), std::move(tag)) {}
    Member(const Member& other);
    Member(Member&& other) noexcept;
    Member& operator=(const Member& other);
    Member& operator=(Member&& other) noexcept;
    ~Member();

  private:
    friend class NBT;
    friend class Tag;
    Member(const std::uint8_t* name, Tag&& tag) noexcept;  // borrowed name
    void set_name(std::string_view name);
    void drop_name() noexcept;
};

// The parser's memory bounds and speed rest on these node sizes (on 64-bit
// systems): a tag is one word of payload and one of kind, form, flags and
// size; a member adds one name pointer.
static_assert(sizeof(void*) != 8 || sizeof(Tag) == 16, "a Tag must stay 16 bytes");
static_assert(sizeof(void*) != 8 || sizeof(Member) == 24, "a Member must stay 24 bytes");

// The member called `name` of a member list, or null.
const Tag* member(const Compound& compound, std::string_view name);
Tag* member(Compound& compound, std::string_view name);

// A parsed document: root name, root compound, and the storage the tree
// borrows from (its nodes, converted text, and decompressed or kept bytes).
// A document unpacked from a view of plain bytes also views those bytes:
// they must outlive it.
struct Document {
    std::string name;
    Tag root;
    std::shared_ptr<const void> storage;
};

// The reader: one document over a view of the caller's bytes, never copied.
// Tags it returns borrow from the reader's storage (see `storage`) and from
// the bytes it reads.
class NBT {
  public:
    explicit NBT(ByteView data);
    NBT(ByteView data, std::shared_ptr<detail::Arena> arena);  // builds the tree in `arena`
    ~NBT();

    std::size_t pos = 0;    // next byte to read
    std::size_t nodes = 0;  // values read so far

    ByteView take(std::size_t n);
    template <class T>
    T number();  // std::int8_t ... std::int64_t, float, double; big-endian
    std::string string();
    Tag value(std::uint8_t kind, int depth = 0);
    std::pair<std::string, Tag> root();

    // What the tags read so far borrow from, to keep alive with them.
    std::shared_ptr<const void> storage() const;

  private:
    std::string_view text();     // held form, converted only when it differs
    const std::uint8_t* name();  // length-prefixed held form
    Tag compound(int depth);
    Tag list(int depth);
    ByteView data_;
    std::shared_ptr<detail::Arena> arena_;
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

// Path lookup through compounds: the tag reached by following `names`, or
// null ("no value") when the path does not exist. With no names, `root`.
const Tag* get(const Tag& root, std::initializer_list<std::string_view> names);
// The tag reached (a copy), or `fallback` when the path does not exist.
Tag get(const Tag& root, std::initializer_list<std::string_view> names, Tag fallback);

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
    std::size_t payload_size = 0;         // bytes of NBT after decompression
    bool repaired = false;                // the length field was one byte short
    Tag root;                             // the root name is dropped; it may view the region bytes
    std::shared_ptr<const void> storage;  // what `root` borrows from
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
