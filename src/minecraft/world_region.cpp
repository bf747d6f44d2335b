// Region files: the location table, chunk allocation checks, chunk payloads
// and the one-byte length repair.
#include <algorithm>

#include "minecraft/world_arena.hpp"
#include "minecraft/world_data.hpp"
#include "minecraft/world_zlib.hpp"

namespace oxle {
namespace {

// Yields the chunks of a region one per call, in the order of its 1024 location entries. Each
// entry is checked for bounds, overlap and stored length before its payload is inflated, or viewed
// in place for type 3, and parsed by NBT. The started flag, index, sector map and size hint carry
// over between calls, and a fault moves the index to 1024 so that later calls give nothing.
// normalise_region drains the same sequence first, so a fault stops it before it copies the region
// and patches the recorded length fields.
std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

[[noreturn]] void cannot_repair() {
    throw WorldDataError("Chunk compression cannot be repaired without changing payload.");
}

// The streaming decision for a payload the fast path did not accept, with the
// decoder's own messages. True when the stream needed the one byte after the
// payload (`spare` tells whether that byte lies inside the allocation).
bool inflate_exact(detail::Format format, ByteView payload, Buffer& out, bool spare, std::uint8_t next) {
    detail::Inflater inflater(format);
    // The cap is one byte over the limit, so output of exactly CHUNK_LIMIT bytes can be told from
    // output that goes on.
    auto status = inflater.run(payload, out, CHUNK_LIMIT + 1);
    if (status == detail::Inflater::Status::capped || out.size() > CHUNK_LIMIT)
        throw WorldDataError("Oversized chunk.");
    if (status == detail::Inflater::Status::complete) return false;
    // The writer may have stored a length one short of its stream: accept the byte
    // after the payload only if it completes the stream and changes nothing.
    if (!spare) throw WorldDataError("Truncated chunk exceeds its allocated sectors.");
    // If the extra byte adds output, chunk data was missing and not just the end of the stream, so
    // the size must stay the same.
    const std::size_t before = out.size();
    try {
        status = inflater.run(ByteView(&next, 1), out, CHUNK_LIMIT + 1);
    } catch (const WorldDataError&) {
        cannot_repair();
    }
    if (status != detail::Inflater::Status::complete || inflater.unused() != 0 || out.size() != before)
        cannot_repair();
    return true;
}

}  // namespace

std::optional<RegionChunk> RegionChunks::next() {
    const std::size_t size = region_.size();
    if (!started_) {
        started_ = true;
        if (size < 2 * SECTOR || size % SECTOR != 0) {
            // started_ is already set, so the length is not checked again; ending the index here
            // keeps the next call from reading a table that may not be there.
            index_ = 1024;
            throw WorldDataError("Invalid region file length.");
        }
        used_.assign(size / SECTOR, false);
    }
    while (index_ < 1024) {
        const int index = index_++;
        const std::uint32_t entry = be32(region_.data() + 4 * index);
        if (entry == 0) continue;
        // The low byte is the sector count and the rest the first sector: 0x00000203 gives first 2
        // and count 3, so sectors 2 to 4.
        const std::uint32_t first = entry >> 8;
        const std::uint32_t count = entry & 0xFF;
        // A failure ends the sequence: nothing after a fault is delivered.
        auto fail = [&](const char* message) -> void {
            index_ = 1024;
            throw WorldDataError(message);
        };
        // The sum is widened to 64 bits because a 24-bit sector number times the sector size can
        // overflow 32. Passing this check also keeps the used_ indexes and the header reads below
        // in range.
        if (first < 2 || count == 0 || (std::uint64_t{first} + count) * SECTOR > size)
            fail("Invalid region chunk allocation.");
        for (std::uint32_t s = first; s < first + count; ++s)
            if (used_[s]) fail("Overlapping region chunks.");
        for (std::uint32_t s = first; s < first + count; ++s) used_[s] = true;

        const std::size_t at = std::size_t{first} * SECTOR;
        const std::uint64_t allocated = std::uint64_t{count} * SECTOR;
        const std::uint32_t length = be32(region_.data() + at);
        // The length counts the compression byte but not its own four bytes, so 1 means an empty
        // payload.
        if (length < 1 || std::uint64_t{length} + 4 > allocated) fail("Invalid region chunk length.");

        RegionChunk chunk;
        chunk.index = index;
        chunk.sector = first;
        chunk.sectors = count;
        chunk.length = length;
        chunk.compression = region_[at + 4];
        const ByteView payload = region_.subspan(at + 5, length - 1);
        ByteView document;
        try {
            std::shared_ptr<detail::Arena> arena;
            if (chunk.compression == 1 || chunk.compression == 2) {
                Buffer out;
                const auto format = chunk.compression == 1 ? detail::Format::gzip : detail::Format::zlib;
                // With a last chunk of 100000 bytes and a payload of 10000, the candidates are
                // 125000, 80000 and 65536, so the guess is 125000.
                const std::size_t guess =
                    std::max({size_hint_ + size_hint_ / 4, payload.size() * 8, std::size_t{65536}});
                if (!detail::inflate_whole(format, payload, out, CHUNK_LIMIT, guess)) {
                    // The streaming pass starts over from the first payload byte, so whatever the
                    // fast path left must go.
                    out.clear();
                    const std::uint8_t next =
                        std::uint64_t{length} + 5 <= allocated ? region_[at + 4 + length] : 0;
                    if (inflate_exact(format, payload, out, std::uint64_t{length} + 5 <= allocated, next)) {
                        if (repairs_) repairs_->push_back(RegionRepair{at, length, length + 1});
                        chunk.repaired = true;
                    }
                }
                size_hint_ = out.size();
                arena = std::make_shared<detail::Arena>(out.size());
                // The bytes move into the arena before the view is taken, so the tags that point
                // into them live as long as the chunk's storage.
                arena->kept = std::move(out);
                document = ByteView(arena->kept);
            } else if (chunk.compression == 3) {
                if (payload.size() > CHUNK_LIMIT) throw WorldDataError("Oversized chunk.");
                // Here the names and text can point into the caller's region, which must outlive
                // the chunk.
                document = payload;
                arena = std::make_shared<detail::Arena>(payload.size());
            } else {
                throw WorldDataError("Unsupported region compression.");
            }
            NBT reader(document, std::move(arena));
            chunk.root = reader.root().second;
            const auto rest = document.subspan(reader.pos);
            // Zero padding after the root compound is accepted.
            if (std::any_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b != 0; }))
                throw WorldDataError("Unexpected non-zero data after chunk NBT.");
            chunk.storage = reader.storage();
        } catch (...) {
            index_ = 1024;
            throw;
        }
        chunk.payload_size = document.size();
        return chunk;
    }
    return std::nullopt;
}

RegionChunks region_chunks(ByteView region, std::vector<RegionRepair>* repairs) {
    return RegionChunks(region, repairs);
}

std::pair<Buffer, std::size_t> normalise_region(ByteView region) {
    std::vector<RegionRepair> repairs;
    RegionChunks chunks(region, &repairs);
    while (chunks.next()) {
    }
    Buffer out(region.begin(), region.end());
    for (const RegionRepair& r : repairs) {
        std::uint8_t* p = out.data() + r.position;
        // Positions were recorded against the input, so the copy must still hold the old length
        // there. Only these four bytes change; the payload and the file size stay as they were.
        if (be32(p) != r.old_length) throw WorldDataError("Chunk header changed during normalisation.");
        p[0] = static_cast<std::uint8_t>(r.new_length >> 24);
        p[1] = static_cast<std::uint8_t>(r.new_length >> 16);
        p[2] = static_cast<std::uint8_t>(r.new_length >> 8);
        p[3] = static_cast<std::uint8_t>(r.new_length);
    }
    return {std::move(out), repairs.size()};
}

}  // namespace oxle
