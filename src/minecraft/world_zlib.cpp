// zlib wrappers: inflation that stops one byte past its limit instead of
// inflating everything first, and gzip output with fixed header fields.
#include "minecraft/world_zlib.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <memory>

namespace oxle::detail {
namespace {

[[noreturn]] void corrupt(const z_stream& stream, int code) {
    std::string why = stream.msg            ? stream.msg
                      : code == Z_NEED_DICT ? "a preset dictionary is required"
                      : code == Z_MEM_ERROR ? "out of memory"
                                            : "invalid data";
    throw WorldDataError("Compressed data is corrupt: " + why + ".");
}

// Output buffers outlive the call (documents view them): give back a large
// unused tail rather than keep a guess's worth of memory per document.
void trim(Buffer& out) {
    if (out.capacity() - out.size() > out.size() / 4 + 4096) out.shrink_to_fit();
}

}  // namespace

Inflater::Inflater(Format format) {
    // 15 + 16: one gzip member only; 15: a zlib stream only. Neither guesses the other.
    if (inflateInit2(&stream_, format == Format::gzip ? 15 + 16 : 15) != Z_OK)
        throw WorldDataError("Could not start decompression.");
}

Inflater::~Inflater() {
    inflateEnd(&stream_);
}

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
            std::size_t grow =
                std::max<std::size_t>({out.size() * 2, first_size, 64 * 1024, input.size() * 4});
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
    trim(out);
    return status;
}

bool inflate_whole(Format format, ByteView input, Buffer& out, std::size_t limit, std::size_t guess) {
    struct Free {
        void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
    };
    // One decompressor per thread: it is large and holds no state between calls.
    thread_local std::unique_ptr<libdeflate_decompressor, Free> decompressor(libdeflate_alloc_decompressor());
    if (!decompressor || limit == 0) return false;
    // libdeflate skips a gzip header's own CRC; leave such headers to zlib, which checks it.
    if (format == Format::gzip && input.size() > 3 && (input[3] & 0x02)) return false;
    std::size_t size = std::clamp<std::size_t>(guess, 1, limit);
    for (;;) {
        out.resize(size);
        std::size_t used_in = 0, used_out = 0;
        const auto result =
            format == Format::gzip
                ? libdeflate_gzip_decompress_ex(decompressor.get(), input.data(), input.size(), out.data(),
                                                size, &used_in, &used_out)
                : libdeflate_zlib_decompress_ex(decompressor.get(), input.data(), input.size(), out.data(),
                                                size, &used_in, &used_out);
        if (result == LIBDEFLATE_SUCCESS) {
            out.resize(used_out);
            trim(out);
            return true;
        }
        if (result != LIBDEFLATE_INSUFFICIENT_SPACE || size == limit) {
            out.clear();
            return false;
        }
        size = size > limit / 2 ? limit : size * 2;
    }
}

Buffer deflate(ByteView data, int level, Format format) {
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, format == Format::gzip ? 15 + 16 : 15, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        throw WorldDataError("Could not start compression.");
    gz_header header{};
    header.time = 0;  // no modification time: identical input, identical output
    header.os = 255;  // "unknown", so the bytes do not depend on the platform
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
