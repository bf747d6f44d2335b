// Documents: unpacking level files and renaming a world.
#include "minecraft/world_data.hpp"

#include <algorithm>

#include "minecraft/world_zlib.hpp"

namespace oxle {
namespace {

bool is_gzip(ByteView bytes) {
    return bytes.size() >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B;
}

Document read_document(ByteView bytes, std::shared_ptr<const Buffer> storage) {
    NBT reader(bytes);
    auto [name, root] = reader.root();
    return Document{std::move(name), std::move(root), std::move(storage)};
}

Document unpack_gzip(ByteView bytes, std::size_t limit) {
    // The trailer's length is only a first guess at the buffer size; the cap decides.
    std::size_t guess = 0;
    if (bytes.size() >= 18) {
        const std::uint8_t* t = bytes.data() + bytes.size() - 4;
        guess =
            std::size_t{t[0]} | std::size_t{t[1]} << 8 | std::size_t{t[2]} << 16 | std::size_t{t[3]} << 24;
        if (guess > limit) guess = 0;
    }
    const std::size_t cap = limit == SIZE_MAX ? limit : limit + 1;
    auto out = std::make_shared<Buffer>();
    if (!detail::inflate_whole(detail::Format::gzip, bytes, *out, limit,
                               guess ? guess : std::max<std::size_t>(64 * 1024, bytes.size() * 8))) {
        // The exact decision, with the decoder's own message for corrupt data.
        out->clear();
        detail::Inflater inflater(detail::Format::gzip);
        const auto status = inflater.run(bytes, *out, cap, guess);
        if (status != detail::Inflater::Status::complete || out->size() > limit)
            throw WorldDataError("Invalid or oversized compressed NBT.");
    }
    ByteView view(*out);
    return read_document(view, std::move(out));
}

}  // namespace

Document unpack(ByteView bytes, std::size_t limit) {
    if (is_gzip(bytes)) return unpack_gzip(bytes, limit);
    if (bytes.size() > limit) throw WorldDataError("Oversized NBT.");
    return read_document(bytes, nullptr);
}

Document unpack(Buffer&& bytes, std::size_t limit) {
    if (is_gzip(bytes)) return unpack_gzip(bytes, limit);
    if (bytes.size() > limit) throw WorldDataError("Oversized NBT.");
    auto kept = std::make_shared<const Buffer>(std::move(bytes));
    ByteView view(*kept);
    return read_document(view, std::move(kept));
}

Buffer deflate_gzip(ByteView data, int level) {
    return detail::deflate(data, level, detail::Format::gzip);
}
Buffer deflate_zlib(ByteView data, int level) {
    return detail::deflate(data, level, detail::Format::zlib);
}

Buffer rename_level(ByteView level_dat, std::string_view new_name) {
    Document doc = unpack(level_dat);
    auto& members = std::get<Compound>(doc.root.value);
    Tag* data = member(members, "Data");
    if (!data || data->kind != TAG_COMPOUND) throw WorldDataError("Java level.dat has no Data compound.");
    auto& fields = std::get<Compound>(data->value);
    Tag name{TAG_STRING, std::string(new_name)};
    if (Tag* existing = member(fields, "LevelName"))
        *existing = std::move(name);
    else
        fields.push_back(Member{"LevelName", std::move(name)});
    return deflate_gzip(encode_document(doc.name, doc.root), 9);
}

}  // namespace oxle
