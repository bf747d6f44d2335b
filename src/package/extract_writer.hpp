#pragma once
// Where an archive member's data goes: a file descriptor, written in order,
// with the CRC-32 of everything written. The producer asks for a buffer,
// fills it and commits it; finish() returns once everything is on its way to
// the file system.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

namespace oxle {

class MemberSink {
  public:
    virtual ~MemberSink() = default;
    // A buffer for the next bytes; the same one until it is committed.
    virtual std::span<char> next() = 0;
    // The first `size` bytes of the buffer last returned by next() are data.
    virtual void commit(std::size_t size) = 0;
    // Waits until every committed byte is written; returns their CRC-32.
    virtual std::uint32_t finish() = 0;
};

// Writes each committed buffer at once, on the calling thread.
class DirectSink final : public MemberSink {
  public:
    DirectSink(int fd, const std::string& target, std::span<char> buffer);
    std::span<char> next() override { return buffer_; }
    void commit(std::size_t size) override;
    std::uint32_t finish() override { return crc_; }

  private:
    int fd_;
    const std::string& target_;
    std::span<char> buffer_;
    std::uint32_t crc_ = 0;
};

// Writes on a thread of its own from a ring of `slots` buffers of `slot_size`
// bytes, so the producer fills one buffer while another is written. Memory
// stays at slots * slot_size. A write failure is thrown to the producer from
// its next call. The CRC-32 is computed on the producer's thread, or on the
// writer's when `crc_on_writer` (to balance the two threads' work).
class ThreadedSink final : public MemberSink {
  public:
    ThreadedSink(int fd, const std::string& target, std::size_t slot_size, std::size_t slots,
                 bool crc_on_writer);
    // Stops the writer (dropping what it has not written yet) and waits for it.
    ~ThreadedSink() override;
    ThreadedSink(const ThreadedSink&) = delete;
    ThreadedSink& operator=(const ThreadedSink&) = delete;

    std::span<char> next() override;
    void commit(std::size_t size) override;
    std::uint32_t finish() override;

  private:
    void run();
    void stop();

    const int fd_;
    const std::string& target_;
    const std::size_t slot_size_, slots_;
    const bool crc_on_writer_;
    std::unique_ptr<char[]> memory_;
    std::unique_ptr<std::size_t[]> sizes_;
    std::uint32_t crc_ = 0;  // on the writer: guarded by the handover of `written_`

    std::mutex lock_;
    std::condition_variable changed_;
    std::uint64_t committed_ = 0;  // buffers handed to the writer
    std::uint64_t written_ = 0;    // buffers the writer has written
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::thread writer_;
};

// Writes all of `data`, retrying short writes; throws filesystem_error naming `target`.
void write_all(int fd, const char* data, std::size_t size, const std::string& target);

// CRC-32 (the ZIP and gzip polynomial) of `size` bytes at `data`, continuing `crc`.
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size);

}  // namespace oxle
