// The NBT reader: one document over a view of the caller's bytes. Every count
// is checked against its limit and against the bytes that remain before
// anything is allocated for it. Nodes go to the reader's arena; names and
// text view the input unless decoding changes them.
#include <bit>
#include <cstring>
#include <unordered_set>

#include "minecraft/world_arena.hpp"
#include "minecraft/world_data.hpp"

namespace oxle {
namespace {

template <class U>
U swap_bytes(U v) {
    if constexpr (sizeof(U) == 2)
        return __builtin_bswap16(v);
    else if constexpr (sizeof(U) == 4)
        return __builtin_bswap32(v);
    else
        return __builtin_bswap64(v);
}

[[noreturn]] void truncated() {
    throw WorldDataError("Truncated NBT data.");
}

// The fewest payload bytes one value of `kind` can take; 0 for kinds that
// cannot be read.
std::size_t min_payload(std::uint8_t kind) {
    switch (kind) {
        case TAG_BYTE:
            return 1;
        case TAG_SHORT:
            return 2;
        case TAG_INT:
            return 4;
        case TAG_LONG:
            return 8;
        case TAG_FLOAT:
            return 4;
        case TAG_DOUBLE:
            return 8;
        case TAG_BYTE_ARRAY:
            return 4;
        case TAG_STRING:
            return 2;
        case TAG_LIST:
            return 5;
        case TAG_COMPOUND:
            return 1;
        case TAG_INT_ARRAY:
            return 4;
        case TAG_LONG_ARRAY:
            return 4;
        default:
            return 0;
    }
}

// Hashes and compares member indexes by the member's name, so a large
// compound's duplicate check survives the scratch vector growing.
struct NameHash {
    const std::vector<Member>* members;
    std::size_t operator()(std::size_t i) const {
        return std::hash<std::string_view>{}((*members)[i].name.view());
    }
};
struct NameEq {
    const std::vector<Member>* members;
    bool operator()(std::size_t a, std::size_t b) const {
        return (*members)[a].name.view() == (*members)[b].name.view();
    }
};

// Float bits widened to double and back without touching NaN payloads, so a
// document round-trips byte for byte.
double float_bits_to_double(std::uint32_t bits) {
    if ((bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0) {
        const std::uint64_t sign = static_cast<std::uint64_t>(bits >> 31) << 63;
        const std::uint64_t mantissa = static_cast<std::uint64_t>(bits & 0x007FFFFFu) << 29;
        return std::bit_cast<double>(sign | 0x7FF0000000000000ull | mantissa);
    }
    return static_cast<double>(std::bit_cast<float>(bits));
}

}  // namespace

NBT::NBT(ByteView data) : NBT(data, std::make_shared<detail::Arena>(data.size())) {}

NBT::NBT(ByteView data, std::shared_ptr<detail::Arena> arena) : data_(data), arena_(std::move(arena)) {}

NBT::~NBT() = default;

std::shared_ptr<const void> NBT::storage() const {
    return arena_;
}

ByteView NBT::take(std::size_t n) {
    if (n > data_.size() - pos) truncated();
    ByteView out = data_.subspan(pos, n);
    pos += n;
    return out;
}

template <class T>
T NBT::number() {
    if (sizeof(T) > data_.size() - pos) truncated();
    using U = std::conditional_t<
        sizeof(T) == 1, std::uint8_t,
        std::conditional_t<sizeof(T) == 2, std::uint16_t,
                           std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
    U raw;
    std::memcpy(&raw, data_.data() + pos, sizeof raw);
    pos += sizeof raw;
    if constexpr (sizeof(U) > 1) raw = swap_bytes(raw);
    return std::bit_cast<T>(raw);
}

template std::int8_t NBT::number<std::int8_t>();
template std::uint8_t NBT::number<std::uint8_t>();
template std::int16_t NBT::number<std::int16_t>();
template std::uint16_t NBT::number<std::uint16_t>();
template std::int32_t NBT::number<std::int32_t>();
template std::int64_t NBT::number<std::int64_t>();
template float NBT::number<float>();
template double NBT::number<double>();

std::string NBT::string() {
    return std::string(text());
}

std::string_view NBT::text() {
    const std::uint16_t length = number<std::uint16_t>();
    const ByteView wire = take(length);
    if (detail::held_as_is(wire)) return {reinterpret_cast<const char*>(wire.data()), wire.size()};
    const std::string held = decode_mutf8(wire);
    char* copy = arena_->make<char>(held.size());
    std::memcpy(copy, held.data(), held.size());
    return {copy, held.size()};
}

const std::uint8_t* NBT::name() {
    const std::uint8_t* at = data_.data() + pos;
    const std::uint16_t length = number<std::uint16_t>();
    const ByteView wire = take(length);
    if (detail::held_as_is(wire)) return at;
    // Decoding never lengthens text, so the held form fits the same 2-byte length.
    const std::string held = decode_mutf8(wire);
    auto* copy = arena_->make<std::uint8_t>(2 + held.size());
    copy[0] = static_cast<std::uint8_t>(held.size() >> 8);
    copy[1] = static_cast<std::uint8_t>(held.size() & 0xFF);
    std::memcpy(copy + 2, held.data(), held.size());
    return copy;
}

Tag NBT::value(std::uint8_t kind, int depth) {
    ++nodes;
    if (depth > MAX_DEPTH || nodes > MAX_NODES) throw WorldDataError("NBT nesting/node limit exceeded.");
    switch (kind) {
        case TAG_BYTE:
            return Tag(kind, number<std::int8_t>());
        case TAG_SHORT:
            return Tag(kind, number<std::int16_t>());
        case TAG_INT:
            return Tag(kind, number<std::int32_t>());
        case TAG_LONG:
            return Tag(kind, number<std::int64_t>());
        case TAG_FLOAT:
            return Tag(kind, float_bits_to_double(std::bit_cast<std::uint32_t>(number<float>())));
        case TAG_DOUBLE:
            return Tag(kind, number<double>());
        case TAG_BYTE_ARRAY:
        case TAG_INT_ARRAY:
        case TAG_LONG_ARRAY: {
            const std::int32_t count = number<std::int32_t>();
            if (count < 0 || count > MAX_ARRAY) throw WorldDataError("Invalid NBT array size.");
            const std::size_t width = kind == TAG_BYTE_ARRAY ? 1 : kind == TAG_INT_ARRAY ? 4 : 8;
            return Tag(kind, take(static_cast<std::size_t>(count) * width));
        }
        case TAG_STRING: {
            Tag tag;
            tag.kind = kind;
            tag.form_ = Tag::Form::text;
            const std::string_view held = text();
            tag.u_.text = held.data();
            tag.size_ = static_cast<std::uint32_t>(held.size());
            return tag;
        }
        case TAG_LIST:
            return list(depth);
        case TAG_COMPOUND:
            return compound(depth);
        default:
            throw WorldDataError("Unsupported NBT tag: " + std::to_string(kind));
    }
}

Tag NBT::list(int depth) {
    Tag tag;
    tag.kind = TAG_LIST;
    tag.form_ = Tag::Form::items;
    tag.element_kind_ = number<std::uint8_t>();
    const std::int32_t count = number<std::int32_t>();
    if (count < 0 || count > MAX_LIST || (count != 0 && tag.element_kind_ == TAG_END))
        throw WorldDataError("Invalid NBT list.");
    // Every element takes at least `least` bytes, so no more than the remaining
    // bytes could hold are ever read: room for those is all that is set aside.
    const std::size_t least = min_payload(tag.element_kind_);
    if (count == 0 || least == 0) {
        if (count != 0) value(tag.element_kind_, depth + 1);  // fails: the kind cannot be read
        tag.u_.items = nullptr;
        return tag;
    }
    const std::size_t room = std::min<std::size_t>(count, (data_.size() - pos) / least);
    Tag* items = room ? arena_->make<Tag>(room) : nullptr;
    for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
        Tag item = value(tag.element_kind_, depth + 1);
        if (i >= room) truncated();  // cannot happen: the element could not have been read
        new (items + i) Tag(std::move(item));
    }
    tag.u_.items = items;
    tag.size_ = static_cast<std::uint32_t>(count);
    return tag;
}

Tag NBT::compound(int depth) {
    // Members collect on a stack shared by all open compounds, then move into
    // one exactly sized run of the arena.
    constexpr std::size_t kLinear = 24;  // beyond this many members, check names by hash
    const std::size_t start = scratch_.size();
    std::unordered_set<std::size_t, NameHash, NameEq> index(0, NameHash{&scratch_}, NameEq{&scratch_});
    for (;;) {
        const std::uint8_t kind = number<std::uint8_t>();
        if (kind == TAG_END) break;
        const std::uint8_t* label = name();
        const std::size_t count = scratch_.size() - start;
        scratch_.push_back(Member(label, Tag{}));
        if (count < kLinear) {
            const std::string_view text = scratch_.back().name.view();
            for (std::size_t i = start; i + 1 < scratch_.size(); ++i)
                if (scratch_[i].name.view() == text) throw WorldDataError("Duplicate NBT tag.");
            if (count + 1 == kLinear)
                for (std::size_t i = start; i < scratch_.size(); ++i) index.insert(i);
        } else if (!index.insert(scratch_.size() - 1).second) {
            throw WorldDataError("Duplicate NBT tag.");
        }
        const std::size_t at = scratch_.size() - 1;
        Tag read = value(kind, depth + 1);
        scratch_[at].tag = std::move(read);
    }
    const std::size_t n = scratch_.size() - start;
    Member* members = n ? arena_->make<Member>(n) : nullptr;
    for (std::size_t i = 0; i < n; ++i) new (members + i) Member(std::move(scratch_[start + i]));
    scratch_.erase(scratch_.begin() + static_cast<std::ptrdiff_t>(start), scratch_.end());
    Tag tag;
    tag.kind = TAG_COMPOUND;
    tag.form_ = Tag::Form::members;
    tag.u_.members = members;
    tag.size_ = static_cast<std::uint32_t>(n);
    return tag;
}

std::pair<std::string, Tag> NBT::root() {
    if (number<std::uint8_t>() != TAG_COMPOUND) throw WorldDataError("NBT root must be a compound.");
    std::string name = string();
    Tag tag = value(TAG_COMPOUND, 0);
    return {std::move(name), std::move(tag)};
}

}  // namespace oxle
