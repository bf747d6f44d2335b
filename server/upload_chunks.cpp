// The parts of an upload that move bytes: chunks streamed into the staging
// file, the check after "finish" and the publish into the library.
#include "library.hpp"
#include "uploads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace oxle::server {

namespace {

// Takes an upload from its first chunk to a file in the library. open_chunk vets a chunk and hands
// back a ChunkSink, which writes it to the staging file and counts it only in finish. check_finish
// then moves the upload to "verifying", and run_finish compares size and SHA-256, publishes and
// records the outcome; recheck_uploads settles uploads that were left in "verifying". The uploads
// mutex guards the running hashes, the busy flags and the finishing set, and where the database
// lock is needed as well, the mutex is taken first.
std::string hex_digest(EVP_MD_CTX* hash) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Finishing a digest ends its context, so a copy is finished and the caller's running hash can
    // still take more data.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(copy, hash);
    EVP_DigestFinal_ex(copy, digest, &length);
    EVP_MD_CTX_free(copy);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        // High half first: the byte AF gives 10 and 15, written as "af".
        out.push_back(digits[digest[i] >> 4]);
        out.push_back(digits[digest[i] & 15]);
    }
    return out;
}

// The caller owns the context and must release it with EVP_MD_CTX_free.
EVP_MD_CTX* new_hash() {
    EVP_MD_CTX* hash = EVP_MD_CTX_new();
    if (!hash || EVP_DigestInit_ex(hash, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(hash);
        throw std::runtime_error("SHA-256 is not available.");
    }
    return hash;
}

// Hashes the first `length` bytes of `file` again (after a restart); false
// when the file is shorter.
bool rehash(const std::filesystem::path& file, std::uint64_t length, EVP_MD_CTX* hash) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // A missing file is fine when nothing has been received: the staging file is only created by
    // the first chunk.
    if (fd < 0) return length == 0;
    std::vector<char> buffer(1 << 20);
    std::uint64_t done = 0;
    while (done < length) {
        // Never asks for more than is left, so bytes past `length` stay out of the hash. For
        // 2500000 bytes the requests are at most 1048576, 1048576 and 402848.
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
        ssize_t n = ::read(fd, buffer.data(), want);
        if (n <= 0) break;
        EVP_DigestUpdate(hash, buffer.data(), static_cast<std::size_t>(n));
        done += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    return done == length;
}

// The offset goes along with the refusal so that the uploader knows where to continue.
void answer_offset(Response& res, int status, const std::string& detail, std::uint64_t offset) {
    send_json(res, json{{"detail", detail}, {"offset", offset}}, status);
}

// One chunk on its way into the staging file. Until `finish` nothing it wrote
// counts: a cut or refused chunk is cut off the file again and its bytes
// never reach the upload's hash.
class ChunkSink : public BodySink {
  public:
    // Takes over both the descriptor and the hash context; the destructor releases them.
    ChunkSink(Context& ctx, const UploadRow& row, int fd, EVP_MD_CTX* work)
        : ctx_(ctx), id_(row.id), size_(row.size), held_(row.received), fd_(fd), work_(work) {}

    ~ChunkSink() override {
        if (!committed_) {
            // Cuts before the busy flag is cleared, so no new chunk can start while the file is
            // being shortened. A failure is tolerated because open_chunk cuts the file to the held
            // length again before the next chunk.
            if (::ftruncate(fd_, static_cast<off_t>(held_)) != 0) {
            }
            std::lock_guard lock(ctx_.uploads->mutex);
            // The entry may be gone if the upload was forgotten meanwhile, so it is looked up and
            // not created again.
            if (auto it = ctx_.uploads->live.find(id_); it != ctx_.uploads->live.end())
                it->second.busy = false;
        }
        ::close(fd_);
        EVP_MD_CTX_free(work_);
    }

    void write(const char* data, std::size_t size) override {
        // Tested before anything is written, and needed even after the check in open_chunk, since
        // a body may come without a usable Content-Length. With 100 declared, 60 held and 30
        // written, 10 more bytes fit and 11 are refused.
        if (held_ + written_ + size > size_)
            throw HttpError(413, "The chunk goes past the size declared for this upload.");
        std::size_t done = 0;
        while (done < size) {
            // Writes at an absolute position that moves on with `done`, so a short write continues
            // where it stopped.
            ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(held_ + written_ + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                throw HttpError(errno == ENOSPC ? 507 : 500,
                                errno == ENOSPC ? "The server ran out of space for this upload."
                                                : "The server could not store the chunk.");
            done += static_cast<std::size_t>(n);
        }
        // Hashed only once the whole piece is stored, in the same order as in the file.
        EVP_DigestUpdate(work_, data, size);
        written_ += size;
    }

    void finish(const Request&, Response& res) override {
        std::uint64_t offset = held_ + written_;
        // Start writing the chunk out now, without waiting for it, so the
        // sync at "finish" only waits for the last of the file instead of all
        // of it: the check after "finish" stays short whatever the size.
#ifdef SYNC_FILE_RANGE_WRITE
        if (written_ != 0)
            ::sync_file_range(fd_, static_cast<off_t>(held_), static_cast<off_t>(written_),
                              SYNC_FILE_RANGE_WRITE);
#endif
        {
            // The database comes first: only when it has accepted the new offset does the state in
            // memory follow. If this throws, committed_ is still false and the destructor takes
            // the chunk back.
            auto lock = ctx_.db.lock();
            ctx_.db.prepare("UPDATE uploads SET received = ? WHERE id = ? AND state = 'receiving'")
                .with(static_cast<std::int64_t>(offset), id_)
                .run();
            // Gone or finished meanwhile: the chunk is not acknowledged.
            if (ctx_.db.changes() == 0)
                throw HttpError(409, "This upload takes no more data; the chunk was not kept.");
        }
        {
            // Taken after the database lock has been released. ready_hash takes the database lock
            // while its callers hold this mutex, so nesting them the other way round here could
            // deadlock.
            std::lock_guard lock(ctx_.uploads->mutex);
            if (auto it = ctx_.uploads->live.find(id_); it != ctx_.uploads->live.end()) {
                // The upload gets the advanced hash, and the sink is left with the old one, which
                // its destructor frees.
                std::swap(it->second.hash, work_);
                // Must match the received count in the database, or ready_hash will read the whole
                // file again for the next chunk.
                it->second.hashed = offset;
                it->second.busy = false;
            }
        }
        // From here on the destructor keeps the bytes and leaves the busy flag alone.
        committed_ = true;
        send_json(res, json{{"id", std::to_string(id_)}, {"offset", offset}, {"size", size_}});
    }

  private:
    Context& ctx_;
    std::int64_t id_;
    // held_ is what was acknowledged before this chunk and stays fixed; written_ grows with it.
    // Their sum never exceeds size_.
    std::uint64_t size_, held_, written_ = 0;
    int fd_;
    EVP_MD_CTX* work_;
    bool committed_ = false;
};

std::uint64_t offset_param(const Request& req) {
    std::string text = req.has_param("offset") ? req.get_param_value("offset") : std::string();
    // Eighteen digits fit into 64 bits, so the conversion cannot overflow. Allowing digits only
    // also keeps out "-1", which stoull would accept and wrap to a huge number.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        throw HttpError(400, "Give the chunk's \"offset\" as a whole number of bytes.");
    return std::stoull(text);
}

// Brings the upload's hash state up to what it holds; false (with the held
// offset corrected) when the staging file lost bytes, as after a crash.
bool ready_hash(Context& ctx, UploadRow& row, UploadStore::Live& live) {
    // The usual case, where the last chunk left the hash at exactly this offset. Both callers hold
    // the uploads mutex, which `live` requires.
    if (live.hash && live.hashed == row.received) return true;
    EVP_MD_CTX_free(live.hash);
    live.hash = new_hash();
    live.hashed = 0;
    std::error_code ec;
    auto on_disk = std::filesystem::file_size(ctx.uploads->staging_file(row.id), ec);
    // The smaller of the two counts: with 5000 received and 3000 on disk only 3000 are usable,
    // while 8000 on disk still give 5000, as the rest was never acknowledged. An unreadable size
    // counts as 0.
    std::uint64_t usable = ec ? 0 : std::min<std::uint64_t>(on_disk, row.received);
    if (!rehash(ctx.uploads->staging_file(row.id), usable, live.hash)) usable = 0;
    live.hashed = usable;
    if (usable == row.received) return true;
    // Corrects the caller's row as well as the database, so the answer to the uploader names the
    // offset that is really held.
    row.received = usable;
    auto lock = ctx.db.lock();
    ctx.db.prepare("UPDATE uploads SET received = ? WHERE id = ?")
        .with(static_cast<std::int64_t>(usable), row.id)
        .run();
    return false;
}

}  // namespace

// A null result means that the refusal is already in `res`; otherwise the returned sink takes the
// body.
std::unique_ptr<BodySink> open_chunk(Context& ctx, const Request& req, Response& res) {
    Caller caller = require_admin(ctx, req);
    UploadRow row = own_upload(ctx, caller, id_param(req));
    std::uint64_t offset = offset_param(req);
    // An early answer without the mutex; the state is checked again below, where it can be relied
    // on.
    if (row.state != "receiving") {
        answer_offset(res, 409, "This upload takes no more data; it is " + row.state + ".", row.received);
        return nullptr;
    }
    std::lock_guard lock(ctx.uploads->mutex);
    // Again under the lock a discard or finish takes, so neither slips in between.
    auto fresh = load_upload(ctx, row.id);
    // The finishing set covers an upload whose finish was accepted but has not been worked on yet.
    if (!fresh || fresh->state != "receiving" || ctx.uploads->finishing.count(row.id)) {
        answer_offset(res, 409, "This upload takes no more data.", fresh ? fresh->received : row.received);
        return nullptr;
    }
    row = *fresh;
    // Creates the entry if this upload has none in memory yet, such as for its first chunk.
    auto& live = ctx.uploads->live[row.id];
    if (live.busy) {
        answer_offset(res, 409, "Another chunk of this upload is still arriving.", row.received);
        return nullptr;
    }
    bool intact = ready_hash(ctx, row, live);
    // Lost bytes mean a refusal even if the given offset happens to match, so the uploader
    // continues from an offset it was told.
    if (!intact || offset != row.received) {
        answer_offset(res, 409,
                      "The server holds " + std::to_string(row.received) +
                          " bytes of this upload; send the next chunk from there.",
                      row.received);
        return nullptr;
    }
    std::string length = req.header("Content-Length");
    // Refuses an oversized chunk before its body is read: 60 held and a length of 41 go past 100.
    // A missing or unusable length is no error here, because ChunkSink::write counts the bytes
    // itself.
    if (!length.empty() && length.size() <= 18 &&
        length.find_first_not_of("0123456789") == std::string::npos &&
        row.received + std::stoull(length) > row.size) {
        answer_offset(res, 413, "The chunk goes past the size declared for this upload.", row.received);
        return nullptr;
    }
    // Opened without O_TRUNC, since the file already holds the earlier chunks.
    int fd = ::open(ctx.uploads->staging_file(row.id).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw HttpError(500, "The server could not open the staging file.");
    // Bytes past the held offset are left from a chunk that was cut.
    if (::ftruncate(fd, static_cast<off_t>(row.received)) != 0) {
        ::close(fd);
        throw HttpError(500, "The server could not prepare the staging file.");
    }
    // The sink works on a copy, so a chunk that is cut leaves the upload's own hash at the held
    // offset.
    EVP_MD_CTX* work = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(work, live.hash);
    // Set after the last check that can refuse, so none of the returns above has to clear it; the
    // sink does so when it ends.
    live.busy = true;
    return std::make_unique<ChunkSink>(ctx, row, fd, work);
}

// Decides whether a finish may start and marks it; the long work is left to run_finish. Finishing
// an upload twice is no error: the second call changes nothing.
void check_finish(Context& ctx, const Request& req, Response&) {
    Caller caller = require_admin(ctx, req);
    UploadRow row = own_upload(ctx, caller, id_param(req));
    if (row.state != "receiving") return;  // the work only reports the state
    std::lock_guard lock(ctx.uploads->mutex);
    auto fresh = load_upload(ctx, row.id);  // a discard may have come first
    if (!fresh) throw HttpError(404, "That upload does not exist.");
    if (fresh->state != "receiving") return;
    // A chunk still being written would change the file under the check.
    if (auto it = ctx.uploads->live.find(row.id); it != ctx.uploads->live.end() && it->second.busy)
        throw HttpError(409, "A chunk of this upload is still arriving.");
    // The stored state outlasts a restart and is what recheck_uploads looks for; the set below
    // exists only in memory and tells run_finish that the work is still to be done.
    set_upload_state(ctx, row.id, "verifying");
    ctx.uploads->finishing.insert(row.id);
}

namespace {

// Compares whole path components, so /data/library-old is not inside /data/library, as a
// comparison of strings would have it. The root itself counts as inside. Both paths must be
// resolved already, because ".." is not interpreted.
bool inside(const std::filesystem::path& root, const std::filesystem::path& path) {
    auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return r == root.end();
}

// Copies `from` into the new file `name` of `folder`, synced. An error
// sentence, empty on success; a failed copy leaves no file behind.
std::string copy_new(const std::filesystem::path& from, int folder, const std::string& name) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    ::unlinkat(folder, name.c_str(), 0);  // left by an earlier crash
    // O_EXCL insists on a new file, so nothing that turns up under this name is written to.
    Fd out(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    bool ok = in && out;
    int error = ok ? 0 : errno;
    std::vector<char> buffer(1 << 20);
    while (ok) {
        ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;
        std::size_t done = 0;
        // Repeats until the block is written, as one write may take only part of it. A failed read
        // skips this loop and is dealt with below.
        while (n > 0 && done < static_cast<std::size_t>(n)) {
            ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n) - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                error = w < 0 ? errno : ENOSPC;
                break;
            }
            done += static_cast<std::size_t>(w);
        }
        if (n < 0) error = errno;
        ok = n > 0 && done == static_cast<std::size_t>(n);
    }
    // The content must be on disk before publish links it to its final name.
    if (ok && ::fsync(out.get()) != 0) {
        ok = false;
        error = errno;
    }
    if (ok) return {};
    // Removes the name only if this call created it.
    if (out) ::unlinkat(folder, name.c_str(), 0);
    if (error == ENOSPC || error == EDQUOT)
        return "The library ran out of space while the upload was copied into it; nothing was published.";
    return "The server could not copy the upload into the library.";
}

// The reserved prefix keeps the copy out of list_files, and the fixed form lets recheck_uploads
// find a leftover by the upload's id.
std::string temporary_name(std::int64_t id) {
    return std::string(RESERVED_PREFIX) + "upload-" + std::to_string(id) + ".tmp";
}

// Splits at the last slash, so "games/a/b.bin" gives "games/a" and "b.bin". The path must contain
// a slash.
std::pair<std::string, std::string> folder_and_name(const std::string& path) {
    auto slash = path.rfind('/');
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// Publishes the staging file at the library path, never over anything already
// there and never through a link; returns an error sentence, empty on success.
std::string publish(Context& ctx, const UploadRow& row) {
    auto [folder_path, name] = folder_and_name(row.path);
    // The steps that follow name files relative to this open folder, so they stay in it even if
    // its path is changed meanwhile.
    Fd folder = open_library_folder(ctx, folder_path, true);
    if (!folder) return "The target folder of " + row.path + " is not a folder inside the library.";
    std::filesystem::path staging = ctx.uploads->staging_file(row.id);
    // Flushes the data before the library name exists, so that a crash does not leave a published
    // name on unwritten content.
    if (Fd fd(::open(staging.c_str(), O_RDONLY | O_CLOEXEC)); fd) ::fdatasync(fd.get());
    std::string appeared = "A file appeared at " + row.path +
                           " while the upload was checked; it was left as it is. Upload under a new name.";
    // A hard link never replaces an existing name, unlike a rename.
    if (::linkat(AT_FDCWD, staging.c_str(), folder.get(), name.c_str(), 0) == 0) {
        ::fsync(folder.get());
        ::unlink(staging.c_str());
        return {};
    }
    if (errno == EEXIST) return appeared;
    // Only a link across file systems is worth retrying as a copy; other errors end the publish.
    if (errno != EXDEV) return "The server could not publish " + row.path + ".";
    // Another file system: copy beside the target first, then link that.
    std::string temp = temporary_name(row.id);
    if (auto error = copy_new(staging, folder.get(), temp); !error.empty()) return error;
    int linked = ::linkat(folder.get(), temp.c_str(), folder.get(), name.c_str(), 0);
    // Saved at once, since the cleanup calls that follow can overwrite errno.
    int error = errno;
    ::unlinkat(folder.get(), temp.c_str(), 0);
    ::fsync(folder.get());
    if (linked != 0) return error == EEXIST ? appeared : "The server could not publish " + row.path + ".";
    ::unlink(staging.c_str());
    return {};
}

// Ends an upload "complete" or "failed" with its audit event.
void conclude(Context& ctx, const UploadRow& row, std::int64_t user_id, const std::string& error) {
    // Drops the state in memory before the final state is stored. An empty error means success,
    // here and in the functions that return one.
    ctx.uploads->forget(row.id);
    set_upload_state(ctx, row.id, error.empty() ? "complete" : "failed", error);
    if (error.empty())
        audit(ctx, user_id, "upload_published", row.path + " sha256 " + row.sha256);
    else
        audit(ctx, user_id, "upload_failed", row.path + ": " + error);
}

// The check of an upload in "verifying": size and hash, then the publish.
// Whatever goes wrong, the upload ends "complete" or "failed".
void verify_and_publish(Context& ctx, UploadRow row, std::int64_t user_id) {
    std::string error;
    try {
        std::string digest;
        {
            // Covers the hash only and is released before the publish, so copying a large file
            // does not hold up other uploads.
            std::lock_guard lock(ctx.uploads->mutex);
            auto& live = ctx.uploads->live[row.id];
            if (!ready_hash(ctx, row, live)) row.received = live.hashed;
            digest = hex_digest(live.hash);
        }
        // The length is compared first, so an upload that stopped early is reported as incomplete
        // and not as a hash mismatch.
        if (row.received != row.size)
            error = "The upload is incomplete: " + std::to_string(row.received) + " of " +
                    std::to_string(row.size) + " bytes arrived.";
        else if (digest != row.sha256)
            error = "The uploaded file's SHA-256 does not match the one declared for it.";
        else
            error = publish(ctx, row);
    } catch (const std::exception&) {
        // Turned into a result instead of passed on, so the upload does not stay in "verifying".
        error = "The server could not check or publish the upload.";
    }
    // A failed upload loses its data and has to be sent again; after a success publish has already
    // removed the staging name.
    if (!error.empty()) {
        std::error_code ec;
        std::filesystem::remove(ctx.uploads->staging_file(row.id), ec);
    }
    conclude(ctx, row, user_id, error);
}

// True when `fd` holds exactly the declared size and SHA-256.
bool holds(int fd, const UploadRow& row) {
    struct stat info {};
    // The type and length are cheap to compare and spare most files the hashing.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) != row.size)
        return false;
    EVP_MD_CTX* hash = new_hash();
    std::vector<char> buffer(1 << 20);
    std::uint64_t done = 0;
    while (done < row.size) {
        // Reads by position, so it does not matter where the descriptor stands.
        ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(done));
        if (n <= 0) break;
        EVP_DigestUpdate(hash, buffer.data(), static_cast<std::size_t>(n));
        done += static_cast<std::uint64_t>(n);
    }
    std::string digest = hex_digest(hash);
    EVP_MD_CTX_free(hash);
    // The count also catches a file that became shorter while it was read.
    return done == row.size && digest == row.sha256;
}

}  // namespace

void run_finish(Context& ctx, const Request& req, Response& res) {
    Caller caller = require_admin(ctx, req);
    UploadRow row = own_upload(ctx, caller, id_param(req));
    bool mine = false;
    {
        std::lock_guard lock(ctx.uploads->mutex);
        // Erasing succeeds for one request only, so of two finish requests running at once a
        // single one does the work.
        mine = ctx.uploads->finishing.erase(row.id) > 0;
    }
    if (mine) {  // otherwise it finished before: report only
        verify_and_publish(ctx, row, caller.user_id);
        // Loads the final state for the reply, or keeps the earlier row if the upload has been
        // removed.
        row = load_upload(ctx, row.id).value_or(row);
    }
    send_json(res, upload_record(row));
}

// Takes every upload in "verifying" as abandoned without looking at the finishing set, so it has
// to run before requests can finish uploads.
void recheck_uploads(Context& ctx) {
    std::vector<UploadRow> rows;
    {
        auto lock = ctx.db.lock();
        auto stmt = ctx.db.prepare("SELECT id FROM uploads WHERE state = 'verifying' ORDER BY id");
        std::vector<std::int64_t> ids;
        while (stmt.step()) ids.push_back(stmt.integer(0));
        // The rows are collected first so that the lock is free again during the slow hashing and
        // copying below.
        for (auto id : ids)
            if (auto row = load_upload(ctx, id)) rows.push_back(*row);
    }
    for (const auto& row : rows) {
        auto [folder_path, name] = folder_and_name(row.path);
        Fd folder = open_library_folder(ctx, folder_path, false);
        // A leftover copy may be incomplete, and publish makes a new one if it is needed.
        if (folder) ::unlinkat(folder.get(), temporary_name(row.id).c_str(), 0);
        // O_NONBLOCK keeps the open from hanging on a named pipe, which `holds` then rejects as
        // not being a regular file.
        Fd target(folder
                      ? ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                      : -1);
        std::filesystem::path staging = ctx.uploads->staging_file(row.id);
        struct stat staged {
        }, published{};
        bool have_staging = ::stat(staging.c_str(), &staged) == 0;
        bool have_target = target && ::fstat(target.get(), &published) == 0;
        // Stopped after the publish: the library already holds this very file.
        bool same = have_staging && have_target && staged.st_dev == published.st_dev &&
                    staged.st_ino == published.st_ino;
        // A copy into a separate library file system is a file of its own:
        // it is this upload's when it holds the declared bytes.
        if (same || (have_target && holds(target.get(), row))) {
            // The link was made but the staging name had not been removed yet; the library's name
            // keeps the data.
            if (have_staging) ::unlink(staging.c_str());
            conclude(ctx, row, row.user_id, {});
        } else if (have_staging) {
            // Starts again from the staging file. If something else is now at the target, publish
            // leaves it alone and the upload ends as failed.
            verify_and_publish(ctx, row, row.user_id);
        } else {
            conclude(ctx, row, row.user_id,
                     "The server stopped while checking this upload and its data is gone. Upload it again.");
        }
    }
}

void list_files(Context& ctx, const Request& req, Response& res) {
    require_admin(ctx, req);
    // Slashes at both ends are removed, so "/games/" becomes "games". A leading one matters most:
    // joining an absolute path to the library would replace the library path altogether.
    std::string prefix = req.has_param("prefix") ? req.get_param_value("prefix") : std::string();
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    while (!prefix.empty() && prefix.front() == '/') prefix.erase(0, 1);
    if (!prefix.empty()) {
        if (auto problem = library_path_problem(prefix); !problem.empty()) throw HttpError(400, problem);
        for (unsigned char c : prefix)
            if (c < 0x20 || c == 0x7f) throw HttpError(400, "Invalid library path.");
    }
    constexpr std::size_t MAX_ITEMS = 20000;
    json files = json::array();
    std::error_code ec;
    // Resolves links and "..", so the test below sees the real location. A folder that is missing
    // or lies outside gives an empty list, not an error.
    auto folder = std::filesystem::canonical(ctx.library / prefix, ec);
    if (!ec && inside(ctx.library, folder) && std::filesystem::is_directory(folder, ec)) {
        std::vector<json> items;
        for (const auto& entry : std::filesystem::directory_iterator(
                 folder, std::filesystem::directory_options::skip_permission_denied, ec)) {
            std::string name = entry.path().filename().string();
            if (name.rfind(RESERVED_PREFIX, 0) == 0) continue;  // the server's temporary files
            auto real = std::filesystem::canonical(entry.path(), ec);
            if (ec || !inside(ctx.library, real)) continue;  // links leading out are not shown
            bool directory = std::filesystem::is_directory(real, ec);
            // Leaves out pipes, sockets and devices.
            if (!directory && !std::filesystem::is_regular_file(real, ec)) continue;
            std::uint64_t bytes = directory ? 0 : std::filesystem::file_size(real, ec);
            // Shows the path by which the entry was found, not the target of a link.
            items.push_back(json{{"path", prefix.empty() ? name : prefix + "/" + name},
                                 {"directory", directory},
                                 {"bytes", ec ? 0 : bytes}});
            // The cap applies in directory order, before sorting.
            if (items.size() >= MAX_ITEMS) break;
        }
        // Directory iteration has no defined order, so sorting makes the reply predictable.
        std::sort(items.begin(), items.end(), [](const json& a, const json& b) {
            return a["path"].get<std::string>() < b["path"].get<std::string>();
        });
        for (auto& item : items) files.push_back(std::move(item));
    }
    send_json(res, json{{"prefix", prefix}, {"files", files}});
}

}  // namespace oxle::server
