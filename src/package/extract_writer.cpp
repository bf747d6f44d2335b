/*
 * Moves extracted bytes from a producer to a file descriptor while keeping a running CRC-32,
 * either on the calling thread or through a ring of buffers drained by a second thread. The
 * producer repeats next(), fill and commit(), then calls finish() for the checksum. In the
 * threaded sink, committed_ and written_, guarded by lock_, decide which side owns a slot, and
 * changed_ wakes whichever side is waiting.
 */
#include "package/extract_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <libdeflate.h>

namespace oxle {

void write_all(int fd, const char* data, std::size_t size, const std::string& target) {
    while (size > 0) {
        const ssize_t wrote = ::write(fd, data, size);
        if (wrote < 0) {
            // A signal interrupted the call before it wrote anything, so the same range is tried
            // again.
            if (errno == EINTR) continue;
            throw std::filesystem::filesystem_error("Could not write", target,
                                                    std::error_code(errno, std::generic_category()));
        }
        data += wrote;
        size -= std::size_t(wrote);
    }
}

// libdeflate's CRC-32 folds with carry-less multiplication where the
// processor has it: several times faster than zlib's tables.
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size) {
    return libdeflate_crc32(crc, data, size);
}

DirectSink::DirectSink(int fd, const std::string& target, std::span<char> buffer)
    : fd_(fd), target_(target), buffer_(buffer) {}

void DirectSink::commit(std::size_t size) {
    crc_ = crc32_update(crc_, buffer_.data(), size);
    write_all(fd_, buffer_.data(), size, target_);
}

ThreadedSink::ThreadedSink(int fd, const std::string& target, std::size_t slot_size, std::size_t slots,
                           bool crc_on_writer)
    : fd_(fd),
      target_(target),
      slot_size_(slot_size),
      slots_(slots),
      crc_on_writer_(crc_on_writer),
      memory_(new char[slot_size * slots]),
      sizes_(new std::size_t[slots]()) {
    // Started last, because run() uses the buffers, counters and lock as soon as it begins.
    writer_ = std::thread([this] { run(); });
}

ThreadedSink::~ThreadedSink() {
    stop();
}

void ThreadedSink::stop() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    // finish() may have joined the thread already, and the destructor then comes through here a
    // second time.
    if (writer_.joinable()) writer_.join();
}

std::span<char> ThreadedSink::next() {
    std::unique_lock guard(lock_);
    // With 4 slots, 6 committed and 2 written, the ring is full and the producer waits; once
    // written_ reaches 3, slot 6 % 4 = 2 is free.
    changed_.wait(guard, [&] { return failure_ || committed_ - written_ < slots_; });
    if (failure_) std::rethrow_exception(failure_);
    return {memory_.get() + (committed_ % slots_) * slot_size_, slot_size_};
}

void ThreadedSink::commit(std::size_t size) {
    const std::size_t slot = std::size_t(committed_ % slots_);  // only this thread changes committed_
    if (!crc_on_writer_) crc_ = crc32_update(crc_, memory_.get() + slot * slot_size_, size);
    {
        std::lock_guard guard(lock_);
        sizes_[slot] = size;
        ++committed_;
    }
    changed_.notify_all();
}

std::uint32_t ThreadedSink::finish() {
    {
        std::unique_lock guard(lock_);
        // A failed writer exits without raising written_, so waiting on the counts alone would
        // never end.
        changed_.wait(guard, [&] { return failure_ || written_ == committed_; });
        if (failure_) std::rethrow_exception(failure_);
    }
    stop();
    return crc_;
}

void ThreadedSink::run() {
    std::unique_lock guard(lock_);
    for (;;) {
        changed_.wait(guard, [&] { return stopping_ || written_ < committed_; });
        if (stopping_) return;  // finish() stops only once everything is written
        const std::size_t slot = std::size_t(written_ % slots_);
        const std::size_t size = sizes_[slot];
        // The write runs unlocked so the producer can fill other slots meanwhile; this one is not
        // handed out again until written_ rises.
        guard.unlock();
        const char* data = memory_.get() + slot * slot_size_;
        try {
            if (crc_on_writer_) crc_ = crc32_update(crc_, data, size);
            write_all(fd_, data, size, target_);
        } catch (...) {
            guard.lock();
            failure_ = std::current_exception();
            changed_.notify_all();
            return;
        }
        guard.lock();
        ++written_;
        changed_.notify_all();
    }
}

}  // namespace oxle
