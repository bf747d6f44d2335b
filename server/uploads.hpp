#pragma once
// Verified chunked uploads and the administrator's view of library folders.
#include "http.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace oxle::server {

// What the uploads keep in memory: the SHA-256 state of the bytes each
// pending upload holds, so a chunk is hashed only once, as it arrives.
struct UploadStore {
    explicit UploadStore(std::filesystem::path folder);
    ~UploadStore();
    UploadStore(const UploadStore&) = delete;
    UploadStore& operator=(const UploadStore&) = delete;

    std::filesystem::path staging;  // in the data folder, never in the library
    std::filesystem::path staging_file(std::int64_t id) const {
        return staging / (std::to_string(id) + ".part");
    }

    struct Live {
        EVP_MD_CTX* hash = nullptr;  // over the first `hashed` bytes
        std::uint64_t hashed = 0;
        bool busy = false;  // a chunk is arriving
    };
    std::mutex mutex;
    std::map<std::int64_t, Live> live;
    std::set<std::int64_t> finishing;  // marked by the finish check for its work

    // Drops an upload's memory (a chunk still arriving finds it gone).
    void forget(std::int64_t id);
};

// One pending upload as stored.
struct UploadRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;
    std::uint64_t received = 0;
    std::string state;  // "receiving", "verifying", "complete" or "failed"
    std::string error;
    std::int64_t created = 0;
};
std::optional<UploadRow> load_upload(Context& ctx, std::int64_t id);
// The caller's own upload, or 404: another administrator's uploads read as missing.
UploadRow own_upload(Context& ctx, const Caller& caller, std::int64_t id);
json upload_record(const UploadRow& row);
void set_upload_state(Context& ctx, std::int64_t id, const std::string& state, const std::string& error = {});

// Opens the sink for one chunk, or answers at once (wrong offset, busy, too large).
std::unique_ptr<BodySink> open_chunk(Context& ctx, const Request& req, Response& res);
// The finish operation: the check marks the upload "verifying", the work
// compares size and hash and publishes the file.
void check_finish(Context& ctx, const Request& req, Response& res);
void run_finish(Context& ctx, const Request& req, Response& res);
// At start-up: uploads a stopped server left "verifying" are checked again
// (one already published is recognised as such), so none stays "verifying".
void recheck_uploads(Context& ctx);
// Pending uploads older than a day go, with their staging files.
void discard_stale_uploads(Context& ctx);
// GET /api/v2/admin/files?prefix=
void list_files(Context& ctx, const Request& req, Response& res);

}  // namespace oxle::server
