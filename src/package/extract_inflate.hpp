#pragma once
// Streaming raw-deflate decompression for archive members. Intel's ISA-L
// inflates about 1.6 times as fast as zlib here; zlib is kept for builds
// without it.
#include <cstddef>
#include <memory>
#include <vector>

namespace oxle {

enum class InflateEngine { zlib, isal };

// The engines this build has; the first is the fastest.
std::vector<InflateEngine> inflate_engines();

class Inflater {
  public:
    explicit Inflater(InflateEngine engine = inflate_engines().front());
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Starts a new stream.
    void reset();
    // Gives the next input bytes; they must stay valid until consumed.
    void input(const void* data, std::size_t size);
    // Unconsumed input bytes.
    std::size_t pending() const;
    // Inflates into `out`, at most `size` bytes, and returns how many were
    // produced. Throws PackageError with the ZIP reader's message for damaged
    // data ("Could not read the package: Zlib error: data error.").
    std::size_t inflate(void* out, std::size_t size);
    // The final block has ended and all its output was returned.
    bool finished() const;

    struct Engine;

  private:
    std::unique_ptr<Engine> engine_;
};

}  // namespace oxle
