// zlib wrappers: inflation that stops one byte past its limit instead of
// inflating everything first, and gzip output with fixed header fields.
#include "minecraft/world_zlib.hpp"

#include <algorithm>

namespace oxle::detail {
namespace {

[[noreturn]] void corrupt(const z_stream& stream, int code) {
    std::string why = stream.msg ? stream.msg : code == Z_NEED_DICT ? "a preset dictionary is required"
                                            : code == Z_MEM_ERROR   ? "out of memory"
                                                                    : "invalid data";
    throw WorldDataError("Compressed data is corrupt: " + why + ".");
}

}  // namespace

Inflater::Inflater(Format format) {
    // 15 + 16: one gzip member only; 15: a zlib stream only. Neither guesses the other.
    if (inflateInit2(&stream_, format == Format::gzip ? 15 + 16 : 15) != Z_OK)
        throw WorldDataError("Could not start decompression.");
}

Inflater::~Inflater() { inflateEnd(&stream_); }

Inflater::Status Inflater::run(ByteView input, Buffer& out, std::size_t cap, std::size_t first_size) {
    std::size_t filled = out.size();
    stream_.next_in = const_cast<Bytef*>(input.data());
    stream_.avail_in = static_cast<uInt>(input.size());
    if (input.size() > UINT32_MAX) throw WorldDataError("Compressed data is too large.");
    Status status;
    for (;;) {
        if (filled == out.size()) {
            if (out.size() >= cap) {
                status = Status::capped;
                break;
            }
            std::size_t grow = std::max<std::size_t>({out.size() * 2, first_size, 64 * 1024, input.size() * 4});
            out.resize(std::min(cap, grow));
        }
        stream_.next_out = out.data() + filled;
        const std::size_t room = std::min<std::size_t>(out.size() - filled, UINT32_MAX);
        stream_.avail_out = static_cast<uInt>(room);
        const int code = inflate(&stream_, Z_NO_FLUSH);
        filled += room - stream_.avail_out;
        if (code == Z_STREAM_END) {
            status = Status::complete;
            break;
        }
        if (code != Z_OK && code != Z_BUF_ERROR) corrupt(stream_, code);
        if (stream_.avail_in == 0 && stream_.avail_out > 0) {
            status = Status::incomplete;
            break;
        }
    }
    out.resize(filled);
    return status;
}

Buffer deflate(ByteView data, int level, Format format) {
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, format == Format::gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        throw WorldDataError("Could not start compression.");
    gz_header header{};
    header.time = 0;    // no modification time: identical input, identical output
    header.os = 255;    // "unknown", so the bytes do not depend on the platform
    if (format == Format::gzip) deflateSetHeader(&stream, &header);
    Buffer out(deflateBound(&stream, data.size()) + 64);
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int code = ::deflate(&stream, Z_FINISH);
    out.resize(out.size() - stream.avail_out);
    deflateEnd(&stream);
    if (code != Z_STREAM_END) throw WorldDataError("Could not compress the data.");
    return out;
}

}  // namespace oxle::detail
