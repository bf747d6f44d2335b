// The NBT reader: one document over a view of the caller's bytes. Every count
// is checked against its limit and against the bytes that remain before
// anything is allocated for it.
#include <bit>
#include <cstring>
#include <unordered_set>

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
// compound's duplicate check survives the members vector growing.
struct NameHash {
    const Compound* members;
    std::size_t operator()(std::size_t i) const { return std::hash<std::string>{}((*members)[i].name); }
};
struct NameEq {
    const Compound* members;
    bool operator()(std::size_t a, std::size_t b) const { return (*members)[a].name == (*members)[b].name; }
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

const Tag* member(const Compound& compound, std::string_view name) {
    for (const Member& m : compound)
        if (m.name == name) return &m.tag;
    return nullptr;
}

Tag* member(Compound& compound, std::string_view name) {
    for (Member& m : compound)
        if (m.name == name) return &m.tag;
    return nullptr;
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
    const std::uint16_t length = number<std::uint16_t>();
    return decode_mutf8(take(length));
}

Tag NBT::value(std::uint8_t kind, int depth) {
    ++nodes;
    if (depth > MAX_DEPTH || nodes > MAX_NODES) throw WorldDataError("NBT nesting/node limit exceeded.");
    Tag tag;
    tag.kind = kind;
    switch (kind) {
        case TAG_BYTE:
            tag.value = std::int64_t{number<std::int8_t>()};
            break;
        case TAG_SHORT:
            tag.value = std::int64_t{number<std::int16_t>()};
            break;
        case TAG_INT:
            tag.value = std::int64_t{number<std::int32_t>()};
            break;
        case TAG_LONG:
            tag.value = number<std::int64_t>();
            break;
        case TAG_FLOAT:
            tag.value = float_bits_to_double(std::bit_cast<std::uint32_t>(number<float>()));
            break;
        case TAG_DOUBLE:
            tag.value = number<double>();
            break;
        case TAG_BYTE_ARRAY:
        case TAG_INT_ARRAY:
        case TAG_LONG_ARRAY: {
            const std::int32_t count = number<std::int32_t>();
            if (count < 0 || count > MAX_ARRAY) throw WorldDataError("Invalid NBT array size.");
            const std::size_t width = kind == TAG_BYTE_ARRAY ? 1 : kind == TAG_INT_ARRAY ? 4 : 8;
            tag.value = take(static_cast<std::size_t>(count) * width);
            break;
        }
        case TAG_STRING:
            tag.value = string();
            break;
        case TAG_LIST: {
            List list;
            list.element_kind = number<std::uint8_t>();
            const std::int32_t count = number<std::int32_t>();
            if (count < 0 || count > MAX_LIST || (count != 0 && list.element_kind == TAG_END))
                throw WorldDataError("Invalid NBT list.");
            // Reserve no more elements than the remaining bytes could hold.
            if (const std::size_t least = min_payload(list.element_kind); least != 0 && count > 0)
                list.items.reserve(std::min<std::size_t>(count, (data_.size() - pos) / least));
            for (std::int32_t i = 0; i < count; ++i)
                list.items.push_back(value(list.element_kind, depth + 1));
            tag.value = std::move(list);
            break;
        }
        case TAG_COMPOUND:
            tag.value = compound(depth);
            break;
        default:
            throw WorldDataError("Unsupported NBT tag: " + std::to_string(kind));
    }
    return tag;
}

Compound NBT::compound(int depth) {
    // Members collect on a stack shared by all open compounds, so each compound
    // ends up in one exactly sized vector instead of a grown one.
    constexpr std::size_t kLinear = 24;  // beyond this many members, check names by hash
    const std::size_t start = scratch_.size();
    std::unordered_set<std::size_t, NameHash, NameEq> index(0, NameHash{&scratch_}, NameEq{&scratch_});
    for (;;) {
        const std::uint8_t kind = number<std::uint8_t>();
        if (kind == TAG_END) break;
        std::string name = string();
        const std::size_t count = scratch_.size() - start;
        if (count < kLinear) {
            for (std::size_t i = start; i < scratch_.size(); ++i)
                if (scratch_[i].name == name) throw WorldDataError("Duplicate NBT tag.");
            scratch_.push_back(Member{std::move(name), Tag{}});
            if (count + 1 == kLinear)
                for (std::size_t i = start; i < scratch_.size(); ++i) index.insert(i);
        } else {
            scratch_.push_back(Member{std::move(name), Tag{}});
            if (!index.insert(scratch_.size() - 1).second) throw WorldDataError("Duplicate NBT tag.");
        }
        const std::size_t at = scratch_.size() - 1;
        Tag read = value(kind, depth + 1);
        scratch_[at].tag = std::move(read);
    }
    Compound members;
    members.reserve(scratch_.size() - start);
    for (std::size_t i = start; i < scratch_.size(); ++i) members.push_back(std::move(scratch_[i]));
    scratch_.resize(start);
    return members;
}

std::pair<std::string, Tag> NBT::root() {
    if (number<std::uint8_t>() != TAG_COMPOUND) throw WorldDataError("NBT root must be a compound.");
    std::string name = string();
    Tag tag = value(TAG_COMPOUND, 0);
    return {std::move(name), std::move(tag)};
}

const Tag* find(const Tag& root, std::initializer_list<std::string_view> names) {
    const Tag* at = &root;
    for (std::string_view name : names) {
        if (at->kind != TAG_COMPOUND) return nullptr;
        const auto* members = std::get_if<Compound>(&at->value);
        if (!members) return nullptr;
        at = member(*members, name);
        if (!at) return nullptr;
    }
    return at;
}

const Tag::Value* get(const Tag& root, std::initializer_list<std::string_view> names) {
    const Tag* at = find(root, names);
    return at ? &at->value : nullptr;
}

Tag::Value get(const Tag& root, std::initializer_list<std::string_view> names, Tag::Value fallback) {
    const Tag* at = find(root, names);
    return at ? at->value : std::move(fallback);
}

}  // namespace oxle
