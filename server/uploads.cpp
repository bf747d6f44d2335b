// Verified chunked uploads: chunks are streamed into a staging file in the
// data folder and hashed as they arrive; a finished upload whose size and
// SHA-256 match is published into the library without ever replacing a file.
#include "uploads.hpp"

#include "library.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace oxle::server {

// Takes the database lock itself, so callers must not already count on holding a row still: the
// result is a snapshot that can be out of date once this returns. An unknown id gives nullopt.
// Columns are read by position, so the SELECT list and the UploadRow initialiser must keep the
// same order.
std::optional<UploadRow> load_upload(Context& ctx, std::int64_t id) {
    auto lock = ctx.db.lock();
    auto stmt = ctx.db.prepare(
        "SELECT id, user_id, path, size, sha256, received, state, error, created FROM uploads WHERE id = ?");
    if (!stmt.with(id).step()) return std::nullopt;
    return UploadRow{stmt.integer(0), stmt.integer(1),
                     stmt.text(2),    static_cast<std::uint64_t>(stmt.integer(3)),
                     stmt.text(4),    static_cast<std::uint64_t>(stmt.integer(5)),
                     stmt.text(6),    stmt.text(7),
                     stmt.integer(8)};
}

UploadRow own_upload(Context& ctx, const Caller& caller, std::int64_t id) {
    auto row = load_upload(ctx, id);
    if (!row || row->user_id != caller.user_id) throw HttpError(404, "That upload does not exist.");
    return *row;
}

// The id goes out as text while offset and size stay numbers. The offset is the stored count of
// received bytes, and "error" appears only when there is a message.
json upload_record(const UploadRow& row) {
    json r{{"id", std::to_string(row.id)}, {"path", row.path}, {"state", row.state},
           {"offset", row.received},       {"size", row.size}, {"sha256", row.sha256},
           {"created", row.created}};
    if (!row.error.empty()) r["error"] = row.error;
    return r;
}

// The error column is written on every call, so a change of state without a message also clears
// the message of an earlier failure.
void set_upload_state(Context& ctx, std::int64_t id, const std::string& state, const std::string& error) {
    auto lock = ctx.db.lock();
    ctx.db.prepare("UPDATE uploads SET state = ?, error = ? WHERE id = ?").with(state, error, id).run();
}

UploadStore::UploadStore(std::filesystem::path folder) : staging(std::move(folder)) {
    std::filesystem::create_directories(staging);
}

// The map holds raw OpenSSL contexts, so whatever erases an entry must free its hash first; this
// frees those still left.
UploadStore::~UploadStore() {
    for (auto& [id, l] : live) EVP_MD_CTX_free(l.hash);
}

// Takes the mutex itself, which is not recursive: code already holding it, such as discard, has to
// free and erase the entry inline instead. An unknown id is ignored, and the row and the staging
// file are left alone.
void UploadStore::forget(std::int64_t id) {
    std::lock_guard lock(mutex);
    auto it = live.find(id);
    if (it == live.end()) return;
    EVP_MD_CTX_free(it->second.hash);
    live.erase(it);
}

// Works in two passes. The ids are collected under the database lock alone, which is then
// released, because the second pass takes the uploads' mutex first and the database lock second,
// as discard does. Taking them in the opposite order could deadlock.
void discard_stale_uploads(Context& ctx) {
    std::vector<std::pair<std::int64_t, std::string>> stale;
    {
        auto lock = ctx.db.lock();
        auto stmt = ctx.db.prepare("SELECT id, path FROM uploads WHERE created < ? AND state != 'verifying'");
        // Age counts from creation, not from the last chunk: a row made 86401 seconds ago goes,
        // one made exactly 86400 seconds ago stays. Complete and failed rows expire too.
        stmt.with(now_seconds() - 86400);
        while (stmt.step()) stale.emplace_back(stmt.integer(0), stmt.text(1));
    }
    for (const auto& [id, path] : stale) {
        {
            std::lock_guard lock(ctx.uploads->mutex);
            auto it = ctx.uploads->live.find(id);
            if (it != ctx.uploads->live.end() && it->second.busy) continue;  // a chunk is arriving right now
            if (ctx.uploads->finishing.count(id)) continue;
            auto db_lock = ctx.db.lock();
            // The state is tested again because the list was read under a lock since released. No
            // changed row means that the upload is now verifying or already deleted, and its file
            // must then be left alone.
            ctx.db.prepare("DELETE FROM uploads WHERE id = ? AND state != 'verifying'").with(id).run();
            if (ctx.db.changes() == 0) continue;  // its finish began meanwhile
            if (it != ctx.uploads->live.end()) {
                EVP_MD_CTX_free(it->second.hash);
                ctx.uploads->live.erase(it);
            }
        }
        // The error_code overload does not throw, so a file that is missing or cannot be removed
        // does not stop the sweep.
        std::error_code ec;
        std::filesystem::remove(ctx.uploads->staging_file(id), ec);
        audit(ctx, 0, "upload_expired", path);
    }
}

namespace {

// Counts the blocks open to unprivileged processes, so 1000 blocks of 4096 bytes give 4096000. A
// failed query reads as 0, which makes create refuse the upload, since a size is at least 1.
std::uint64_t free_bytes(const std::filesystem::path& folder) {
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0) return 0;
    return static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
}

// Reads bytes as unsigned, so the parts of a UTF-8 character pass: 0xC3 is 195 here, but would be
// -61 as a signed char and count as below 0x20.
bool has_control(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Refuses a target that could never be published, before any byte is sent:
// a folder on the way that is a file or a link, a name longer than a file
// name may be, or anything already at the name (a dangling link too).
void check_target(Context& ctx, const std::string& path) {
    if (has_control(path)) throw HttpError(400, "The target path must not hold control characters.");
    // The walk below would end after the slash without meeting a last part, and so would never
    // test whether the name is taken.
    if (!path.empty() && path.back() == '/')
        throw HttpError(400, "The target path must name a file, not a folder.");
    if (auto problem = library_path_problem(path); !problem.empty())
        throw HttpError(400, "The target must be a library path without \"..\", empty parts or backslashes.");
    bool under = false;
    // rfind from position 0 is a starts-with test. The slash in each prefix keeps out both
    // "downloads2/x" and the bare folder name.
    for (const char* prefix : {"downloads/", "covers/", "dependencies/"})
        under = under || path.rfind(prefix, 0) == 0;
    if (!under)
        throw HttpError(400, "The target must be under \"downloads/\", \"covers/\" or \"dependencies/\".");
    if (reserved_library_path(path))
        throw HttpError(400, "Names starting with \"" + std::string(RESERVED_PREFIX) +
                                 "\" are kept for the server's own temporary files; choose another name.");
    Fd folder = open_library_folder(ctx, "", false);
    std::string walked;
    std::size_t start = 0;
    // For "downloads/a/b.zip" the parts are "downloads" (0 to 9), "a" (10 to 11) and "b.zip" (12
    // to 17). The last one sets start to 18, past the size of 17, which ends the loop.
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        bool last = end == std::string::npos;
        if (last) end = path.size();
        std::string part = path.substr(start, end - start);
        start = end + 1;
        walked += (walked.empty() ? "" : "/") + part;
        // Tested before the skip below, so names beneath folders that do not exist yet are
        // measured too. The limit is in bytes, so an accented letter in UTF-8 counts as two or
        // more.
        if (part.size() > NAME_MAX)
            throw HttpError(400, "A name in the target path is longer than the " + std::to_string(NAME_MAX) +
                                     " bytes a file name may have.");
        if (!folder) continue;  // beneath a folder still to be made
        struct stat info {};
        // A part that cannot be looked up ends the lookups: the folder is dropped, and the
        // remaining parts get only the length test.
        if (::fstatat(folder.get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            folder = Fd();
            continue;
        }
        if (last)
            throw HttpError(409,
                            "A file already exists at " + path + "; existing files are never overwritten.");
        if (S_ISLNK(info.st_mode))
            throw HttpError(409,
                            walked + " is a link; uploads are published only into folders of the library.");
        if (!S_ISDIR(info.st_mode))
            throw HttpError(409, walked + " is a file, so nothing can be published beneath it.");
        // The flags repeat the two tests above because the entry can be swapped between the stat
        // and the open. The next part is then looked up relative to this open folder, not by a
        // path walked afresh.
        folder = Fd(::openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
}

std::uint64_t size_member(const json& body, std::uint64_t largest) {
    auto it = body.find("size");
    if (it == body.end() || !it->is_number_integer())
        throw HttpError(400, "The request needs \"size\" as a whole number of bytes.");
    // The sign is settled before the value is read as unsigned; otherwise -1 would become
    // 18446744073709551615 and be reported as too large. A number such as 3.0 was already refused
    // as not an integer.
    if (it->is_number_unsigned() ? it->get<std::uint64_t>() == 0 : it->get<std::int64_t>() < 1)
        throw HttpError(400, "An upload must hold at least one byte.");
    auto size = it->get<std::uint64_t>();
    if (size > largest)
        throw HttpError(
            413, "The file is larger than the " + std::to_string(largest) + " bytes this server accepts.");
    return size;
}

std::string sha_member(const json& body) {
    std::string sha = string_member(body, "sha256");
    if (sha.size() != 64 || sha.find_first_not_of("0123456789abcdef") != std::string::npos)
        throw HttpError(400, "\"sha256\" must be 64 lower-case hexadecimal digits.");
    return sha;
}

void create(Context& ctx, const Request& req, Response& res) {
    Caller caller = require_admin(ctx, req);
    // Sweeping first frees the paths and the reserved space of expired uploads before this request
    // is measured against them.
    discard_stale_uploads(ctx);
    json body = body_object(req);
    std::string path = string_member(body, "path");
    check_target(ctx, path);
    std::uint64_t size = size_member(body, ctx.max_upload_bytes);
    std::string sha = sha_member(body);
    std::int64_t id = 0;
    {
        // Held from the first count to the insert, so two requests cannot both find the same path
        // free or claim the same space.
        auto lock = ctx.db.lock();
        auto other = ctx.db.prepare(
            "SELECT COUNT(*) FROM uploads WHERE path = ? AND state IN ('receiving', 'verifying')");
        other.with(path).step();
        if (other.integer(0) > 0)
            throw HttpError(409, "Another pending upload already targets " + path + ".");
        // What pending uploads still have to receive is already spoken for.
        auto pending =
            ctx.db.prepare("SELECT COALESCE(SUM(size - received), 0) FROM uploads WHERE state = 'receiving'");
        pending.step();
        // An upload of 100 bytes with 40 received reserves 60; the 40 already in staging are
        // missing from the free space and must not be counted twice.
        auto reserved = static_cast<std::uint64_t>(pending.integer(0));
        std::uint64_t available = free_bytes(ctx.uploads->staging);
        // A library on another file system takes a copy when the upload is published.
        struct stat staging {
        }, library{};
        bool apart = ::stat(ctx.uploads->staging.c_str(), &staging) == 0 &&
                     ::stat(ctx.library.c_str(), &library) == 0 && staging.st_dev != library.st_dev;
        // Every pending upload is copied into the library when it is published.
        std::uint64_t promised = 0;
        // Full sizes count here, not remainders, because bytes received so far sit in staging and
        // take no room in the library's file system.
        if (apart) {
            auto all = ctx.db.prepare(
                "SELECT COALESCE(SUM(size), 0) FROM uploads WHERE state IN ('receiving', 'verifying')");
            all.step();
            promised = static_cast<std::uint64_t>(all.integer(0));
        }
        // With 10 GiB free and 3 GiB reserved, an upload of exactly 7 GiB passes and one byte more
        // is refused.
        if (size + reserved > available || (apart && size + promised > free_bytes(ctx.library)))
            throw HttpError(507, "The server does not have enough free space for this upload.");
        ctx.db
            .prepare(
                "INSERT INTO uploads (user_id, path, size, sha256, received, state, created) VALUES (?, ?, "
                "?, ?, 0, "
                "'receiving', ?)")
            .with(caller.user_id, path, static_cast<std::int64_t>(size), sha, now_seconds())
            .run();
        // Read before the lock is released, so another insert cannot change which id is the last.
        id = ctx.db.last_id();
    }
    // The file is named after the id, so the row has to exist first. O_TRUNC empties any leftover
    // file of that name.
    int fd = ::open(ctx.uploads->staging_file(id).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Saved at once, because the database calls below may overwrite errno.
        int error = errno;
        {
            auto lock = ctx.db.lock();
            // Without this the row would stay "receiving", blocking its path and reserving space
            // until it expired.
            ctx.db.prepare("DELETE FROM uploads WHERE id = ?").with(id).run();
        }
        if (error == ENOSPC || error == EDQUOT) throw StorageFull();
        throw HttpError(500, "The server could not create the staging file.");
    }
    ::close(fd);
    audit(ctx, caller.user_id, "upload_created", path + " (" + std::to_string(size) + " bytes)");
    // With no rate measured this is 4 MiB; at 1000000 bytes a second, 15 seconds give 15000000,
    // rounded down to 14 MiB. Neither exceeds upload_chunk_bytes, the limit also given to the
    // chunk route.
    std::uint64_t chunk = ctx.chunk_pace.chunk_bytes(caller.user_id, ctx.upload_chunk_bytes);
    send_json(res, json{{"id", std::to_string(id)}, {"chunk_bytes", chunk}, {"path", path}}, 201);
}

void list_own(Context& ctx, const Request& req, Response& res) {
    Caller caller = require_admin(ctx, req);
    discard_stale_uploads(ctx);
    std::vector<std::int64_t> ids;
    {
        // Only ids are gathered under this lock, since load_upload takes it again for each row. A
        // row deleted in between is left out of the list.
        auto lock = ctx.db.lock();
        // The newest 500 (in the order they were made) keep the list within what a client reads.
        auto stmt = ctx.db.prepare("SELECT id FROM uploads WHERE user_id = ? ORDER BY id DESC LIMIT 500");
        stmt.with(caller.user_id);
        while (stmt.step()) ids.insert(ids.begin(), stmt.integer(0));
        auto total = ctx.db.prepare("SELECT COUNT(*) FROM uploads WHERE user_id = ?");
        total.with(caller.user_id).step();
        // The total ignores the limit: with 620 uploads the list holds 500 and the header says
        // 620.
        res.set_header("X-Total-Count", std::to_string(total.integer(0)));
    }
    json list = json::array();
    for (auto id : ids)
        if (auto row = load_upload(ctx, id)) list.push_back(upload_record(*row));
    send_json(res, list);
}

void status(Context& ctx, const Request& req, Response& res) {
    Caller caller = require_admin(ctx, req);
    send_json(res, upload_record(own_upload(ctx, caller, id_param(req))));
}

void discard(Context& ctx, const Request& req, Response& res) {
    Caller caller = require_admin(ctx, req);
    std::int64_t id = id_param(req);
    UploadRow row;
    {
        // Under the uploads' lock, so no chunk or finish can begin meanwhile.
        std::lock_guard lock(ctx.uploads->mutex);
        row = own_upload(ctx, caller, id);
        auto it = ctx.uploads->live.find(row.id);
        // Either sign is enough to refuse: the stored state, or the mark in memory that a finish
        // is under way.
        if (row.state == "verifying" || ctx.uploads->finishing.count(row.id))
            throw HttpError(409,
                            "The server is checking this upload; discard it once it is complete or failed.");
        if (it != ctx.uploads->live.end() && it->second.busy)
            throw HttpError(409, "A chunk of this upload is still arriving; discard it once it has arrived.");
        auto db_lock = ctx.db.lock();
        ctx.db.prepare("DELETE FROM uploads WHERE id = ?").with(row.id).run();
        if (it != ctx.uploads->live.end()) {
            EVP_MD_CTX_free(it->second.hash);
            ctx.uploads->live.erase(it);
        }
    }
    std::error_code ec;
    std::filesystem::remove(ctx.uploads->staging_file(row.id), ec);
    // Discarding a complete upload removes only its record and any staging file, not the published
    // one, so it is not logged as discarded.
    if (row.state != "complete") audit(ctx, caller.user_id, "upload_discarded", row.path);
    send_empty(res);
}

}  // namespace

void add_upload_routes(Router& server, Context& ctx) {
    // The store must exist before a handler runs, as they all reach it through ctx. The handlers
    // keep a plain pointer, so ctx must outlive the server's use of them.
    ctx.uploads = std::make_shared<UploadStore>(ctx.data / "uploads");
    Context* c = &ctx;
    route(server, "POST", "/api/v2/admin/uploads", [c](const auto& req, auto& res) { create(*c, req, res); });
    route(server, "GET", "/api/v2/admin/uploads",
          [c](const auto& req, auto& res) { list_own(*c, req, res); });
    route(server, "GET", R"(/api/v2/admin/uploads/([^/]+))",
          [c](const auto& req, auto& res) { status(*c, req, res); });
    route(server, "DELETE", R"(/api/v2/admin/uploads/([^/]+))",
          [c](const auto& req, auto& res) { discard(*c, req, res); });
    streamed_route(
        server, "PUT", R"(/api/v2/admin/uploads/([^/]+)/chunk)",
        [c](const Request& req, Response& res) { return open_chunk(*c, req, res); },
        static_cast<std::size_t>(ctx.upload_chunk_bytes));
    offloaded_route(
        server, "POST", R"(/api/v2/admin/uploads/([^/]+)/finish)",
        [c](const Request& req, Response& res) { check_finish(*c, req, res); },
        [c](const Request& req, Response& res) { run_finish(*c, req, res); }, 1024);
    route(server, "GET", "/api/v2/admin/files",
          [c](const auto& req, auto& res) { list_files(*c, req, res); });
}

}  // namespace oxle::server
