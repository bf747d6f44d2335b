// Documents and their tags: owned and borrowed payloads, copies and edits;
// unpacking level files and renaming a world.
#include "minecraft/world_data.hpp"

#include <algorithm>
#include <cstring>

#include "minecraft/world_arena.hpp"
#include "minecraft/world_zlib.hpp"

namespace oxle {
namespace {

// Tag keeps a value either as its own heap object or as a borrowed pointer, and the OWNED bit
// decides how the union is read and whether release() frees it. A second bit in the same flags
// byte says whether the enclosing Member owns its name, so moving a payload leaves that bit alone
// and Member hands it over itself. Unpacking turns gzip or plain bytes into a tree backed by an
// arena, which the Document carries so borrowed pointers stay valid. Editing makes one level owned
// at a time; renaming does this twice, then encodes the result.
bool is_gzip(ByteView bytes) {
    return bytes.size() >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B;
}

// The tree borrows from `arena`, and from `bytes` (which the arena may keep).
Document read_document(ByteView bytes, std::shared_ptr<detail::Arena> arena) {
    NBT reader(bytes, std::move(arena));
    auto [name, root] = reader.root();
    // The reader is local, so its storage goes into the Document; without it the root would point
    // at freed nodes.
    return Document{std::move(name), std::move(root), reader.storage()};
}

Document unpack_gzip(ByteView bytes, std::size_t limit) {
    // The trailer's length is only a first guess at the buffer size; the cap decides.
    std::size_t guess = 0;
    // A gzip member has at least ten header and eight trailer bytes. The last four hold the
    // unpacked length, low byte first, so 00 10 00 00 reads as 4096.
    if (bytes.size() >= 18) {
        const std::uint8_t* t = bytes.data() + bytes.size() - 4;
        guess =
            std::size_t{t[0]} | std::size_t{t[1]} << 8 | std::size_t{t[2]} << 16 | std::size_t{t[3]} << 24;
        // A claimed length above the limit is dropped, so the trailer cannot drive a huge
        // allocation.
        if (guess > limit) guess = 0;
    }
    // One byte above the limit makes excess output visible: with limit 100 the cap is 101, and 101
    // bytes fail the size test below. SIZE_MAX is kept because adding one would wrap to 0.
    const std::size_t cap = limit == SIZE_MAX ? limit : limit + 1;
    Buffer out;
    if (!detail::inflate_whole(detail::Format::gzip, bytes, out, limit,
                               guess ? guess : std::max<std::size_t>(64 * 1024, bytes.size() * 8))) {
        // The exact decision, with the decoder's own message for corrupt data.
        out.clear();
        detail::Inflater inflater(detail::Format::gzip);
        const auto status = inflater.run(bytes, out, cap, guess);
        if (status != detail::Inflater::Status::complete || out.size() > limit)
            throw WorldDataError("Invalid or oversized compressed NBT.");
    }
    auto arena = std::make_shared<detail::Arena>(out.size());
    arena->kept = std::move(out);
    // Taken before the call because moving the shared pointer there empties `arena`. The bytes
    // themselves do not move, so the view stays good.
    const ByteView view(arena->kept);
    return read_document(view, std::move(arena));
}

}  // namespace

[[noreturn]] void Tag::mismatch() {
    throw WorldDataError("NBT tag value does not match its kind.");
}

// The unnamed int tells this constructor from the public integral template, which widens its value
// and passes 0. Any value is accepted here; a number too big for its kind is refused only when
// encoded.
Tag::Tag(std::uint8_t kind, std::int64_t value, int) : kind(kind), form_(Form::integer) {
    u_.integer = value;
}

Tag::Tag(std::uint8_t kind, double value) : kind(kind), form_(Form::floating) {
    u_.floating = value;
}

Tag::Tag(std::uint8_t kind, ByteView bytes) : kind(kind), form_(Form::bytes) {
    if (bytes.size() > UINT32_MAX) throw WorldDataError("Invalid NBT array size.");
    size_ = static_cast<std::uint32_t>(bytes.size());
    u_.bytes = bytes.data();
}

Tag::Tag(std::uint8_t kind, std::string_view text) : kind(kind), form_(Form::text) {
    if (text.size() > UINT32_MAX) throw WorldDataError("NBT string exceeds limit.");
    size_ = static_cast<std::uint32_t>(text.size());
    // Empty text points at a literal and leaves OWNED clear, so release() never passes that
    // literal to delete[].
    if (text.empty()) {
        u_.text = "";
        return;
    }
    u_.owned_text = new char[text.size()];
    std::memcpy(u_.owned_text, text.data(), text.size());
    flags_ = OWNED;
}

// size_ stays 0 for an owned list, as the vector knows its own length; the same holds for owned
// members.
Tag::Tag(std::uint8_t kind, List list) : kind(kind), form_(Form::items), element_kind_(list.element_kind) {
    u_.owned_items = new std::vector<Tag>(std::move(list.items));
    flags_ = OWNED;
}

Tag::Tag(std::uint8_t kind, Compound members) : kind(kind), form_(Form::members) {
    u_.owned_members = new Compound(std::move(members));
    flags_ = OWNED;
}

Tag::Tag(const Tag& other) : kind(other.kind) {
    copy_from(other);
}

Tag::Tag(Tag&& other) noexcept : kind(other.kind) {
    take(other);
}

Tag& Tag::operator=(const Tag& other) {
    if (this != &other) {
        // Copying first means a failed allocation leaves this tag unchanged, and that a tag can be
        // assigned from one inside its own payload, which release() would otherwise destroy too
        // early.
        Tag copy(other);
        release();
        kind = copy.kind;
        take(copy);
    }
    return *this;
}

Tag& Tag::operator=(Tag&& other) noexcept {
    if (this != &other) {
        release();
        kind = other.kind;
        take(other);
    }
    return *this;
}

Tag::~Tag() {
    release();
}

void Tag::release() noexcept {
    if (flags_ & OWNED) {
        switch (form_) {
            case Form::text:
                delete[] u_.owned_text;
                break;
            case Form::items:
                delete u_.owned_items;
                break;
            case Form::members:
                delete u_.owned_members;
                break;
            default:
                break;
        }
    }
    // The name bit survives because the name belongs to the enclosing Member, which still has to
    // free it.
    flags_ &= NAME_OWNED;
    form_ = Form::none;
    size_ = 0;
    u_.integer = 0;
}

// Moves the payload of `other` here; the name flags of both stay where they are.
void Tag::take(Tag& other) noexcept {
    form_ = other.form_;
    element_kind_ = other.element_kind_;
    size_ = other.size_;
    u_ = other.u_;
    flags_ = static_cast<std::uint8_t>((flags_ & NAME_OWNED) | (other.flags_ & OWNED));
    // Clearing OWNED in the source leaves a single owner; otherwise both destructors would free
    // the same payload.
    other.flags_ &= NAME_OWNED;
    other.form_ = Form::none;
    other.size_ = 0;
    other.u_.integer = 0;
}

// Expects a tag that holds no payload, since nothing is freed first. OWNED is set only after the
// allocation has succeeded.
void Tag::copy_from(const Tag& other) {
    form_ = other.form_;
    element_kind_ = other.element_kind_;
    switch (other.form_) {
        case Form::text: {
            const std::string_view text = other.text();
            size_ = static_cast<std::uint32_t>(text.size());
            if (text.empty()) {
                u_.text = "";
                break;
            }
            u_.owned_text = new char[text.size()];
            std::memcpy(u_.owned_text, text.data(), text.size());
            flags_ |= OWNED;
            break;
        }
        case Form::items: {
            const auto items = other.items();
            u_.owned_items = new std::vector<Tag>(items.begin(), items.end());
            flags_ |= OWNED;
            break;
        }
        case Form::members: {
            const auto members = other.members();
            u_.owned_members = new Compound(members.begin(), members.end());
            flags_ |= OWNED;
            break;
        }
        default:
            size_ = other.size_;
            u_ = other.u_;
            break;
    }
}

// The result starts with clear flags, so a borrowed payload is never freed through it and no claim
// on a member's name comes along.
Tag Tag::share() const {
    if (flags_ & OWNED) return Tag(*this);
    Tag out;
    out.kind = kind;
    out.form_ = form_;
    out.element_kind_ = element_kind_;
    out.size_ = size_;
    out.u_ = u_;
    return out;
}

std::int64_t Tag::integer() const {
    if (form_ != Form::integer) mismatch();
    return u_.integer;
}

double Tag::floating() const {
    if (form_ != Form::floating) mismatch();
    return u_.floating;
}

ByteView Tag::bytes() const {
    if (form_ != Form::bytes) mismatch();
    return {u_.bytes, size_};
}

std::string_view Tag::text() const {
    if (form_ != Form::text) mismatch();
    return {u_.text, size_};
}

std::uint8_t Tag::element_kind() const {
    if (form_ != Form::items) mismatch();
    return element_kind_;
}

std::span<const Tag> Tag::items() const {
    if (form_ != Form::items) mismatch();
    // OWNED must be tested first: size_ counts only borrowed elements. A span into an owned vector
    // goes stale once the vector from edit_items() grows.
    if (flags_ & OWNED) return *u_.owned_items;
    return {u_.items, size_};
}

std::span<const Member> Tag::members() const {
    if (form_ != Form::members) mismatch();
    if (flags_ & OWNED) return *u_.owned_members;
    return {u_.members, size_};
}

const Tag* Tag::member(std::string_view name) const {
    if (kind != TAG_COMPOUND || form_ != Form::members) return nullptr;
    // Linear search; with duplicate names the first member wins.
    for (const Member& m : members())
        if (m.name.view() == name) return &m.tag;
    return nullptr;
}

Compound& Tag::edit_members() {
    if (form_ != Form::members) mismatch();
    if (!(flags_ & OWNED)) {
        auto owned = std::make_unique<Compound>();
        // Room for one more entry, so adding a single member after the switch to an owned list
        // does not reallocate.
        owned->reserve(size_ + 1);
        // Names are passed as raw pointers and stay borrowed. The new entries therefore still
        // depend on the document's storage, and their destructors leave the names alone.
        for (const Member& m : members()) owned->push_back(Member(m.name.p_, m.tag.share()));
        u_.owned_members = owned.release();
        flags_ |= OWNED;
    }
    return *u_.owned_members;
}

// The declared element kind does not change here, so elements added later must match it or
// encoding fails.
std::vector<Tag>& Tag::edit_items() {
    if (form_ != Form::items) mismatch();
    if (!(flags_ & OWNED)) {
        auto owned = std::make_unique<std::vector<Tag>>();
        owned->reserve(size_);
        for (const Tag& t : items()) owned->push_back(t.share());
        u_.owned_items = owned.release();
        flags_ |= OWNED;
    }
    return *u_.owned_items;
}

Member::Member(std::string_view name, Tag tag) : tag(std::move(tag)) {
    set_name(name);
}

Member::Member(const std::uint8_t* name, Tag&& tag) noexcept : tag(std::move(tag)) {
    this->name.p_ = name;
}

Member::Member(const Member& other) : tag(other.tag) {
    set_name(other.name.view());
}

Member::Member(Member&& other) noexcept : tag(std::move(other.tag)) {
    name.p_ = other.name.p_;
    // Moving the tag left both name bits in place, so ownership is passed on by hand. Without
    // clearing it in `other`, the name would be deleted twice.
    tag.flags_ |= other.tag.flags_ & Tag::NAME_OWNED;
    other.tag.flags_ &= ~Tag::NAME_OWNED;
    other.name.p_ = Name::EMPTY;
}

Member& Member::operator=(const Member& other) {
    if (this != &other) {
        Member copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Member& Member::operator=(Member&& other) noexcept {
    if (this != &other) {
        // The old name must go before name.p_ is overwritten, while the tag's bit still tells
        // whether it was owned.
        drop_name();
        tag = std::move(other.tag);
        name.p_ = other.name.p_;
        tag.flags_ |= other.tag.flags_ & Tag::NAME_OWNED;
        other.tag.flags_ &= ~Tag::NAME_OWNED;
        other.name.p_ = Name::EMPTY;
    }
    return *this;
}

Member::~Member() {
    // Runs before the tag member is destroyed, because the ownership bit lives inside the tag.
    drop_name();
}

// Called only from constructors, as it does not free an earlier name. The size limit makes the
// length fit two bytes: 300 is stored as 1 and 44, which view() reads back as 1 * 256 + 44.
void Member::set_name(std::string_view text) {
    if (text.size() > MAX_STRING) throw WorldDataError("NBT string exceeds limit.");
    auto* p = new std::uint8_t[2 + text.size()];
    p[0] = static_cast<std::uint8_t>(text.size() >> 8);
    p[1] = static_cast<std::uint8_t>(text.size() & 0xFF);
    std::memcpy(p + 2, text.data(), text.size());
    name.p_ = p;
    tag.flags_ |= Tag::NAME_OWNED;
}

void Member::drop_name() noexcept {
    if (tag.flags_ & Tag::NAME_OWNED) delete[] name.p_;
    tag.flags_ &= ~Tag::NAME_OWNED;
    name.p_ = Name::EMPTY;
}

const Tag* member(const Compound& compound, std::string_view name) {
    for (const Member& m : compound)
        if (m.name.view() == name) return &m.tag;
    return nullptr;
}

Tag* member(Compound& compound, std::string_view name) {
    for (Member& m : compound)
        if (m.name.view() == name) return &m.tag;
    return nullptr;
}

const Tag* get(const Tag& root, std::initializer_list<std::string_view> names) {
    const Tag* at = &root;
    for (std::string_view name : names) {
        // A step through a tag that is not a compound gives null as well, so a path cannot fail
        // with a kind mismatch.
        at = at->member(name);
        if (!at) return nullptr;
    }
    return at;
}

Tag get(const Tag& root, std::initializer_list<std::string_view> names, Tag fallback) {
    const Tag* at = get(root, names);
    return at ? Tag(*at) : std::move(fallback);
}

Document unpack(ByteView bytes, std::size_t limit) {
    if (is_gzip(bytes)) return unpack_gzip(bytes, limit);
    if (bytes.size() > limit) throw WorldDataError("Oversized NBT.");
    return read_document(bytes, std::make_shared<detail::Arena>(bytes.size()));
}

Document unpack(Buffer&& bytes, std::size_t limit) {
    // Gzip input need not be kept: the tree views the decompressed buffer instead.
    if (is_gzip(bytes)) return unpack_gzip(bytes, limit);
    if (bytes.size() > limit) throw WorldDataError("Oversized NBT.");
    auto arena = std::make_shared<detail::Arena>(bytes.size());
    arena->kept = std::move(bytes);
    const ByteView view(arena->kept);
    return read_document(view, std::move(arena));
}

Buffer deflate_gzip(ByteView data, int level) {
    return detail::deflate(data, level, detail::Format::gzip);
}
Buffer deflate_zlib(ByteView data, int level) {
    return detail::deflate(data, level, detail::Format::zlib);
}

Buffer rename_level(ByteView level_dat, std::string_view new_name) {
    Document doc = unpack(level_dat);
    // Only the two levels on the way to the name become the document's own;
    // everything else is still read from where it was parsed.
    Tag* data = member(doc.root.edit_members(), "Data");
    if (!data || data->kind != TAG_COMPOUND) throw WorldDataError("Java level.dat has no Data compound.");
    Compound& fields = data->edit_members();
    Tag name{TAG_STRING, new_name};
    // Assigning replaces the kind along with the value, so a LevelName of another kind becomes a
    // string. If the name occurs twice, only the first is changed.
    if (Tag* existing = member(fields, "LevelName"))
        *existing = std::move(name);
    else
        fields.push_back(Member{"LevelName", std::move(name)});
    return deflate_gzip(encode_document(doc.name, doc.root), 9);
}

}  // namespace oxle
