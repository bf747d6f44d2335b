#include "install/check_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <zlib.h>

#include "install/library.hpp"
#include "jobs/jobs.hpp"
#include "package/extract_writer.hpp"
#include "package/package_error.hpp"
#include "state/files.hpp"
#include "state/state.hpp"

namespace oxle {
namespace fs = std::filesystem;
namespace {

// One read: large enough that system calls cost little, small enough that
// the bytes are still in the processor's cache when the CRC-32 runs over them.
// Measured over a warm 1 GiB file with two threads: 256 KiB beat 64 KiB,
// 128 KiB, 512 KiB and 1 MiB.
constexpr std::size_t READ_SIZE = 256 << 10;
// The job checkpoint is passed after about this many bytes, or this many files.
constexpr std::uint64_t CHECKPOINT_BYTES = 1 << 20;
constexpr unsigned CHECKPOINT_FILES = 256;

enum Verdict : std::uint8_t { SOUND = 0, MISSING = 1, CHANGED = 2 };

// A stretch of one recorded file, read and summed on its own.
struct Piece {
    std::uint32_t file;
    std::uint64_t offset, length;
};

// Opens `path` for reading beneath the folder `root`, following no link on
// the way and not the file itself; -1 with errno set when it cannot.
int open_beneath(int root, const std::string& path, OpenRoad road) {
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
#if defined(__linux__) && defined(SYS_openat2)
    static std::atomic<bool> unsupported{false};
    if (road == OpenRoad::best && !unsupported.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = std::uint64_t(flags);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != ENOSYS) return int(fd);
        unsupported.store(true, std::memory_order_relaxed);
    }
#endif
    // One component at a time, each opened without following a link. The
    // record's paths have no "." or ".." components, so this stays beneath.
    FileDescriptor folder;
    int at = root;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string part = path.substr(start, slash - start);
        if (slash == std::string::npos) return ::openat(at, part.c_str(), flags);
        const int next = ::openat(at, part.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW);
        if (next < 0) {
            // A link to a folder is refused as "not a folder"; say what it is, as openat2 does.
            struct stat info {};
            if (errno == ENOTDIR && ::fstatat(at, part.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(info.st_mode))
                errno = ELOOP;
            return -1;
        }
        folder.reset(next);
        at = next;
        start = slash + 1;
    }
}

class Checker {
  public:
    Checker(const fs::path& folder, const FileRecord& record, Job* job, OpenRoad road)
        : record_(record),
          job_(job),
          road_(road),
          verdicts_(new std::atomic<std::uint8_t>[record.files.size()]) {
        root_.reset(::open(folder.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
        if (!root_.valid())
            throw std::system_error(errno, std::generic_category(), "Could not open " + folder.string());
        for (std::size_t i = 0; i < record.files.size(); ++i) {
            verdicts_[i].store(SOUND, std::memory_order_relaxed);
            const std::uint64_t size = record.files[i].size;
            std::uint64_t offset = 0;
            do {
                const std::uint64_t length = std::min(size - offset, CHECK_PIECE);
                pieces_.push_back({std::uint32_t(i), offset, length});
                offset += length;
            } while (offset < size);
        }
        sums_.assign(pieces_.size(), 0);
    }

    CheckResult run(unsigned threads) {
        threads =
            std::max(1u, std::min<unsigned>(threads, unsigned(std::min<std::size_t>(pieces_.size(), 64))));
        std::vector<std::thread> helpers;
        for (unsigned i = 1; i < threads; ++i) {
            try {
                helpers.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;  // no more threads to be had: the ones running do it all
            }
        }
        work();
        for (auto& helper : helpers) helper.join();
        if (failure_) std::rethrow_exception(failure_);
        return verdict();
    }

  private:
    struct Pace {
        std::uint64_t bytes = 0;  // since the last report
        unsigned files = 0;
    };
    // Thrown to a thread when another one failed.
    struct Stopped {};

    void work() {
        std::unique_ptr<char[]> buffer(new char[READ_SIZE]);
        Pace pace;
        try {
            for (;;) {
                const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
                if (index >= pieces_.size() || stop_.load(std::memory_order_relaxed)) return;
                check_piece(index, buffer.get(), pace);
                ++pace.files;
                pass(pace, false);
            }
        } catch (const Stopped&) {
            return;
        } catch (...) {
            std::lock_guard guard(mutex_);
            if (!failure_) failure_ = std::current_exception();
            stop_.store(true);
        }
    }

    // Adds what `pace` holds to the progress; passes the checkpoint when
    // enough has been read (or `now`).
    void pass(Pace& pace, bool now) {
        if (!now && pace.bytes < CHECKPOINT_BYTES && pace.files < CHECKPOINT_FILES) return;
        const std::uint64_t done = done_.fetch_add(pace.bytes) + pace.bytes;
        pace = Pace{};
        if (stop_.load(std::memory_order_relaxed)) throw Stopped{};
        if (!job_) return;
        // Progress first, so a paused check shows how far it got.
        job_->progress(done, record_.total, 0);
        job_->checkpoint();
    }

    void judge(std::uint32_t file, Verdict verdict) {
        std::uint8_t sound = SOUND;
        verdicts_[file].compare_exchange_strong(sound, verdict);
    }

    void check_piece(std::size_t index, char* buffer, Pace& pace) {
        const Piece& piece = pieces_[index];
        const RecordedFile& recorded = record_.files[piece.file];
        // Whatever happens, the piece's bytes count as done once.
        std::uint64_t counted = 0;
        ScopeGuard count([&] { pace.bytes += piece.length - counted; });
        if (verdicts_[piece.file].load(std::memory_order_relaxed) != SOUND) return;
        FileDescriptor fd(open_beneath(root_.get(), recorded.path, road_));
        if (!fd.valid()) {
            // Short of descriptors or memory, the file says nothing about itself: the check fails.
            if (errno == EMFILE || errno == ENFILE || errno == ENOMEM)
                throw std::system_error(errno, std::generic_category(), "Could not open " + recorded.path);
            judge(piece.file, errno == ENOENT || errno == ENOTDIR ? MISSING : CHANGED);
            return;
        }
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
            std::uint64_t(info.st_size) != recorded.size) {
            judge(piece.file, CHANGED);
            return;
        }
#ifdef POSIX_FADV_SEQUENTIAL
        if (piece.length >= CHECKPOINT_BYTES)
            ::posix_fadvise(fd.get(), off_t(piece.offset), off_t(piece.length), POSIX_FADV_SEQUENTIAL);
#endif
        std::uint32_t crc = 0;
        std::uint64_t at = piece.offset;
        const std::uint64_t end = piece.offset + piece.length;
        std::uint64_t since = 0;
        while (at < end) {
            const std::size_t want = std::size_t(std::min<std::uint64_t>(end - at, READ_SIZE));
            const ssize_t got = ::pread(fd.get(), buffer, want, off_t(at));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {  // unreadable, or shorter than it said a moment ago
                judge(piece.file, CHANGED);
                return;
            }
            crc = crc32_update(crc, buffer, std::size_t(got));
            at += std::uint64_t(got);
            since += std::uint64_t(got);
            if (since >= CHECKPOINT_BYTES) {
                pace.bytes += since;
                counted += since;
                since = 0;
                pass(pace, true);
            }
        }
        sums_[index] = crc;
    }

    CheckResult verdict() const {
        CheckResult result;
        result.files = record_.files.size();
        result.bytes = record_.total;
        std::size_t piece = 0;
        for (std::size_t i = 0; i < record_.files.size(); ++i) {
            const RecordedFile& recorded = record_.files[i];
            std::uint32_t crc = sums_[piece];
            for (++piece; piece < pieces_.size() && pieces_[piece].file == i; ++piece)
                crc = std::uint32_t(::crc32_combine(crc, sums_[piece], z_off_t(pieces_[piece].length)));
            Verdict verdict = Verdict(verdicts_[i].load());
            if (verdict == SOUND && crc != recorded.crc) verdict = CHANGED;
            if (verdict == MISSING) result.missing.push_back(recorded.path);
            if (verdict == CHANGED) result.changed.push_back(recorded.path);
        }
        return result;
    }

    const FileRecord& record_;
    Job* job_;
    const OpenRoad road_;
    FileDescriptor root_;
    std::vector<Piece> pieces_;
    std::vector<std::uint32_t> sums_;  // per piece; each written by the thread that read it
    std::unique_ptr<std::atomic<std::uint8_t>[]> verdicts_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::uint64_t> done_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::exception_ptr failure_;  // the first failure of any thread; guarded by mutex_
};

void list_names(std::string& out, const char* heading, const std::vector<std::string>& names) {
    if (names.empty()) return;
    out += "\n\n";
    out += heading;
    const std::size_t shown = std::min(names.size(), LISTED_NAMES);
    for (std::size_t i = 0; i < shown; ++i) out += "\n" + names[i];
    if (names.size() > shown) out += "\n… and " + std::to_string(names.size() - shown) + " more.";
}

}  // namespace

std::string CheckResult::message() const {
    if (intact()) return "All " + std::to_string(files) + " files are intact.";
    std::string out = std::to_string(missing.size() + changed.size()) + " of " + std::to_string(files) +
                      " files are damaged: " + std::to_string(missing.size()) + " missing, " +
                      std::to_string(changed.size()) + " changed.";
    list_names(out, "Missing:", missing);
    list_names(out, "Changed:", changed);
    return out;
}

CheckResult check_files(const fs::path& folder, const FileRecord& record, Job* job, unsigned threads,
                        OpenRoad road) {
    if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    if (record.files.empty()) return CheckResult{};
    Checker checker(folder, record, job, road);
    return checker.run(threads);
}

bool has_file_record(const Library& library, const Json& game) {
    std::error_code error;
    return fs::exists(fs::symlink_status(file_record_path(library.state.root, json_text(game, "id")), error));
}

CheckResult check_installation(const Library& library, const Json& game, Job& job) {
    if (!library.installed(game)) throw PackageError("Game is not installed.");
    const fs::path folder = library.path(game);
    const std::optional<FileRecord> record =
        read_file_record(file_record_path(library.state.root, json_text(game, "id")));
    if (!record) throw FileRecordError(NO_FILE_RECORD);
    job.set_phase(PHASE_VERIFYING, CHECKING_DETAIL);
    job.progress(0, record->total, 0);
    CheckResult result = check_files(folder, *record, &job);
    job.progress(record->total, record->total, 0);
    job.set_detail(result.message());
    return result;
}

}  // namespace oxle
