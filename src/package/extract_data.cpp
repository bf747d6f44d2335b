#include "package/extract_data.hpp"

#include <algorithm>
#include <string>

#include "jobs/jobs.hpp"
#include "package/extract_writer.hpp"

namespace oxle {
namespace {

// The writer thread's ring: 2 MiB in eight buffers keeps both threads busy.
constexpr std::size_t RING_SLOTS = 8;
// Compressed bytes read at a time.
constexpr std::size_t INPUT_CHUNK = 1 << 20;

constexpr std::uint16_t STORED = ZIP_CM_STORE, DEFLATED = ZIP_CM_DEFLATE;

[[noreturn]] void longer(const ArchiveMember& member) {
    throw PackageError("Could not read the package: " + member.name + " is longer than it declares.");
}

// Hands data on in chunks, passing the job checkpoint before every EXTRACT_CHUNK bytes.
class Paced {
  public:
    Paced(MemberSink& sink, Job* job) : sink_(sink), job_(job) {}
    void commit(std::size_t size) {
        if (since_ >= EXTRACT_CHUNK) {
            if (job_) job_->checkpoint();
            since_ = 0;
        }
        sink_.commit(size);
        since_ += size;
    }

  private:
    MemberSink& sink_;
    Job* job_;
    std::uint64_t since_ = EXTRACT_CHUNK;
};

// Returns the bytes left of the declared size when the data ended.
std::uint64_t copy_stored(RawSource& source, const ArchiveMember& member, MemberSink& sink, Job* job) {
    Paced paced(sink, job);
    std::uint64_t left = member.size;
    for (;;) {
        const std::span<char> buffer = sink.next();
        // At the declared end, ask for one byte more, so data longer than
        // declared is noticed without ever being written.
        const std::size_t want = left == 0 ? 1 : std::size_t(std::min<std::uint64_t>(left, buffer.size()));
        const std::size_t got = source.read(buffer.data(), want);
        if (got == 0) break;
        if (got > left) longer(member);
        paced.commit(got);
        left -= got;
        if (got < want) break;
    }
    return left;
}

std::uint64_t copy_deflated(RawSource& source, const ArchiveMember& member, MemberSink& sink,
                            MemberBuffers& buffers, Job* job) {
    if (!buffers.in) buffers.in.reset(new char[INPUT_CHUNK]);
    if (!buffers.inflater) buffers.inflater = std::make_unique<Inflater>();
    Inflater& inflater = *buffers.inflater;
    inflater.reset();
    Paced paced(sink, job);
    bool input_done = false;
    std::uint64_t left = member.size;
    for (;;) {
        const std::span<char> buffer = sink.next();
        const std::size_t cap = left == 0 ? 1 : std::size_t(std::min<std::uint64_t>(left, buffer.size()));
        std::size_t produced = 0;
        while (produced < cap && !inflater.finished()) {
            if (inflater.pending() == 0 && !input_done) {
                const std::size_t got = source.read(buffers.in.get(), INPUT_CHUNK);
                if (got == 0)
                    input_done = true;
                else
                    inflater.input(buffers.in.get(), got);
            }
            const std::size_t pending = inflater.pending();
            const std::size_t n = inflater.inflate(buffer.data() + produced, cap - produced);
            produced += n;
            if (n == 0 && inflater.pending() == pending && !inflater.finished()) {
                // No progress: the compressed data ended before the stream did
                // (the CRC check below fails it), or more input is needed.
                if (input_done || pending != 0) break;
            }
        }
        if (produced == 0) break;
        if (produced > left) longer(member);
        paced.commit(produced);
        left -= produced;
    }
    return left;
}

}  // namespace

std::size_t LibrarySource::read(char* into, std::size_t want) {
    std::size_t got = 0;
    while (got < want) {
        const zip_int64_t n = zip_fread(file_, into + got, want - got);
        if (n < 0) zip_failure(zip_file_get_error(file_));
        if (n == 0) break;
        got += std::size_t(n);
    }
    return got;
}

std::size_t RangeSource::read(char* into, std::size_t want) {
    const std::size_t n = std::size_t(std::min<std::uint64_t>(want, left_));
    const std::size_t got = locator_.read_at(offset_, into, n);
    offset_ += got;
    left_ -= got;
    return got;
}

[[noreturn]] void zip_failure(zip_error_t* error) {
    throw PackageError(std::string("Could not read the package: ") + zip_error_strerror(error) + ".");
}

[[noreturn]] void zip_failure(zip_t* archive) {
    zip_failure(zip_get_error(archive));
}

[[noreturn]] void zip_failure_code(int code, int system_code) {
    zip_error_t error;
    zip_error_init(&error);
    zip_error_set(&error, code, system_code);
    try {
        zip_failure(&error);
    } catch (...) {
        zip_error_fini(&error);
        throw;
    }
}

bool raw_copy_supported(const zip_stat_t& stat) {
    const zip_uint64_t needed =
        ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_ENCRYPTION_METHOD;
    return (stat.valid & needed) == needed && stat.encryption_method == ZIP_EM_NONE &&
           (stat.comp_method == STORED || stat.comp_method == DEFLATED);
}

void check_raw_member(const zip_stat_t& stat) {
    if (stat.comp_method == STORED && stat.comp_size < stat.size) zip_failure_code(ZIP_ER_INCONS);
}

void copy_raw(RawSource& source, const zip_stat_t& stat, const ArchiveMember& member, int fd,
              MemberBuffers& buffers, Job* job) {
    const bool deflated = stat.comp_method == DEFLATED;
    auto copy = [&](MemberSink& sink) {
        const std::uint64_t left = deflated ? copy_deflated(source, member, sink, buffers, job)
                                            : copy_stored(source, member, sink, job);
        // As the ZIP library does: the CRC-32 of what the data held is checked
        // first, so data that ends early fails it too.
        if (sink.finish() != stat.crc) zip_failure_code(ZIP_ER_CRC);
        if (left != 0)
            throw PackageError("Could not read the package: " + member.name +
                               " is shorter than it declares.");
    };
    if (member.size > THREADED_MEMBER) {
        // Inflating is the slow side, so the writer thread takes the CRC-32 of
        // deflated data; for stored data reading is the cheap side and takes it.
        ThreadedSink sink(fd, member.target, WRITE_SIZE, RING_SLOTS, deflated);
        copy(sink);
    } else {
        DirectSink sink(fd, member.target, {buffers.out.get(), WRITE_SIZE});
        copy(sink);
    }
}

}  // namespace oxle
