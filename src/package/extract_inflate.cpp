/*
 * Decompresses raw deflate data piece by piece behind one interface, with zlib or, where the build
 * has it, ISA-L. For each stream a caller resets the engine, hands over input whenever none is
 * pending, and calls inflate until finished() is true. An engine keeps a pointer to the input
 * instead of a copy, so the buffer must outlive its pending bytes. Failures of either library
 * surface as PackageError in the ZIP library's words.
 */
#include "package/extract_inflate.hpp"

#include <zip.h>
#include <zlib.h>

#include <climits>
#include <string>

#include "package/package_error.hpp"

#ifdef OXLE_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace oxle {
namespace {

// The words the ZIP library uses for a zlib failure, so both engines and the
// library's own reader fail alike.
[[noreturn]] void zlib_failure(int code) {
    zip_error_t error;
    zip_error_init(&error);
    // With ZIP_ER_ZLIB the second code is read as a zlib code, not as an errno value.
    zip_error_set(&error, ZIP_ER_ZLIB, code);
    // The text is copied before zip_error_fini, which frees the string that zip_error_strerror
    // returned.
    std::string message = std::string("Could not read the package: ") + zip_error_strerror(&error) + ".";
    zip_error_fini(&error);
    throw PackageError(message);
}

// Both libraries count available bytes in 32-bit fields, so a larger size is cut here and the
// engine keeps the rest in left_. An input of 5,368,709,120 bytes gives 4,294,967,295 now and
// 1,073,741,825 later.
unsigned int clamp(std::size_t size) {
    return size > UINT_MAX ? UINT_MAX : unsigned(size);
}

}  // namespace

struct Inflater::Engine {
    virtual ~Engine() = default;
    virtual void reset() = 0;
    virtual void input(const void* data, std::size_t size) = 0;
    virtual std::size_t pending() const = 0;
    virtual std::size_t inflate(void* out, std::size_t size) = 0;
    virtual bool finished() const = 0;
};

namespace {

class ZlibEngine final : public Inflater::Engine {
  public:
    ZlibEngine() {
        // Negative window bits select raw deflate, without the zlib header and checksum, which is
        // how ZIP members are stored. Nothing here verifies the data's checksum; copy_raw compares
        // the CRC-32.
        if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) zlib_failure(Z_MEM_ERROR);
    }
    ~ZlibEngine() override { inflateEnd(&stream_); }
    void reset() override {
        inflateReset(&stream_);
        // inflateReset leaves the input fields alone, so bytes left over from the previous member
        // would be decoded as the start of the next.
        stream_.avail_in = 0;
        left_ = 0;
        finished_ = false;
    }
    void input(const void* data, std::size_t size) override {
        // Replaces the current input instead of appending to it, so call this only once pending()
        // is 0, as copy_deflated does. The cast is for zlib's non-const field; the data is only
        // read.
        stream_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
        stream_.avail_in = clamp(size);
        left_ = size - stream_.avail_in;
    }
    std::size_t pending() const override { return stream_.avail_in + left_; }
    std::size_t inflate(void* out, std::size_t size) override {
        if (finished_) return 0;
        stream_.next_out = static_cast<Bytef*>(out);
        stream_.avail_out = clamp(size);
        const unsigned int room = stream_.avail_out;
        // next_in has already advanced to the first byte beyond the clamped part, so only the
        // count needs refilling.
        if (stream_.avail_in == 0 && left_ > 0) {
            stream_.avail_in = clamp(left_);
            left_ -= stream_.avail_in;
        }
        const int code = ::inflate(&stream_, Z_NO_FLUSH);
        // Z_BUF_ERROR only means that no progress was possible without more input or room. The
        // call then returns 0, and the caller decides whether to supply input or give up.
        if (code == Z_STREAM_END)
            finished_ = true;
        else if (code != Z_OK && code != Z_BUF_ERROR)
            zlib_failure(code == Z_NEED_DICT ? Z_DATA_ERROR : code);
        return room - stream_.avail_out;
    }
    bool finished() const override { return finished_; }

  private:
    z_stream stream_{};
    std::size_t left_ = 0;  // input beyond what avail_in can hold
    bool finished_ = false;
};

#ifdef OXLE_HAVE_ISAL
class IsalEngine final : public Inflater::Engine {
  public:
    IsalEngine() { reset(); }
    void reset() override {
        // This also clears ISA-L's input count, so only left_ remains to be zeroed.
        isal_inflate_init(&state_);
        state_.crc_flag = ISAL_DEFLATE;
        left_ = 0;
    }
    void input(const void* data, std::size_t size) override {
        state_.next_in = static_cast<uint8_t*>(const_cast<void*>(data));
        state_.avail_in = clamp(size);
        left_ = size - state_.avail_in;
    }
    std::size_t pending() const override { return state_.avail_in + left_; }
    std::size_t inflate(void* out, std::size_t size) override {
        if (finished()) return 0;
        state_.next_out = static_cast<uint8_t*>(out);
        state_.avail_out = clamp(size);
        const std::uint32_t room = state_.avail_out;
        if (state_.avail_in == 0 && left_ > 0) {
            state_.avail_in = clamp(left_);
            left_ -= state_.avail_in;
        }
        const int code = isal_inflate(&state_);
        // ISA-L's codes have no zlib equivalent, so each failure is reported as a data error.
        if (code != ISAL_DECOMP_OK) zlib_failure(Z_DATA_ERROR);
        return room - state_.avail_out;
    }
    // ISA-L enters this state only after the output it buffers internally has been delivered too.
    bool finished() const override { return state_.block_state == ISAL_BLOCK_FINISH; }

  private:
    inflate_state state_{};
    std::size_t left_ = 0;
};
#endif

// Without ISA-L in the build, a request for it yields zlib instead of failing.
std::unique_ptr<Inflater::Engine> make_engine(InflateEngine engine) {
#ifdef OXLE_HAVE_ISAL
    if (engine == InflateEngine::isal) return std::make_unique<IsalEngine>();
#endif
    (void)engine;
    return std::make_unique<ZlibEngine>();
}

}  // namespace

// The order matters: Inflater's default argument takes the front element.
std::vector<InflateEngine> inflate_engines() {
#ifdef OXLE_HAVE_ISAL
    return {InflateEngine::isal, InflateEngine::zlib};
#else
    return {InflateEngine::zlib};
#endif
}

Inflater::Inflater(InflateEngine engine) : engine_(make_engine(engine)) {}
// Defined here because unique_ptr needs the complete Engine type to delete it, and the header only
// declares it.
Inflater::~Inflater() = default;
void Inflater::reset() {
    engine_->reset();
}
void Inflater::input(const void* data, std::size_t size) {
    engine_->input(data, size);
}
std::size_t Inflater::pending() const {
    return engine_->pending();
}
std::size_t Inflater::inflate(void* out, std::size_t size) {
    return engine_->inflate(out, size);
}
bool Inflater::finished() const {
    return engine_->finished();
}

}  // namespace oxle
