#pragma once
// Streaming gzip / zlib inflation with an output cap, and deterministic
// deflation. Internal to the world data module.
#include <zlib.h>

#include "minecraft/world_data.hpp"

namespace oxle::detail {

enum class Format { gzip, zlib };

class Inflater {
  public:
    enum class Status { complete, incomplete, capped };

    explicit Inflater(Format format);
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Inflates `input`, appending to `out`, which never grows beyond `cap`
    // bytes; `first_size` is the first buffer size to try. May be called again
    // with more input after `incomplete`. Corrupt data throws the decoder's
    // message.
    Status run(ByteView input, Buffer& out, std::size_t cap, std::size_t first_size = 0);
    // Input bytes left over after the stream's end (or after the cap was hit).
    std::size_t unused() const { return stream_.avail_in; }

  private:
    z_stream stream_{};
};

// Whole-buffer fast path (libdeflate): true with `out` holding the output when
// the stream is complete and yields at most `limit` bytes (bytes after its end
// are allowed). False in every other case, which the streaming Inflater then
// decides with exact messages. `guess` is the first output size tried.
bool inflate_whole(Format format, ByteView input, Buffer& out, std::size_t limit, std::size_t guess);

Buffer deflate(ByteView data, int level, Format format);

}  // namespace oxle::detail
