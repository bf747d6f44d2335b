// Verified chunked uploads: the local hash, the chunks paced by the server's
// chunk size, the least time per chunk and the speed limit, the server's
// check, and the release of the pending upload however the upload ends.
#include <algorithm>
#include <memory>
#include <system_error>

#include "jobs/jobs.hpp"
#include "state/files.hpp"
#include "state/state.hpp"
#include "transport/endpoints.hpp"
#include "transport/transport.hpp"

namespace oxle {
namespace {

using clock = std::chrono::steady_clock;

double seconds_since(clock::time_point start) {
    return std::chrono::duration<double>(clock::now() - start).count();
}

// Waits until `least` has passed since `start`: the checkpoint, then a
// 0.05 s wait, in turn, so pause and cancel take effect within one step.
void hold_until(clock::time_point start, clock::duration least, Job& job) {
    while (clock::now() - start < least) {
        job.checkpoint();
        job.wait_cancelled(UPLOAD_WAIT_STEP);
    }
}

// A member of a server reply as a whole number of bytes, or nothing.
std::optional<std::uint64_t> whole_number(const Json& reply, const char* name) {
    if (!reply.is_object()) return std::nullopt;
    auto it = reply.find(name);
    if (it == reply.end() || !(it->is_number_unsigned() || it->is_number_integer())) return std::nullopt;
    if (it->is_number_integer() && it->get<std::int64_t>() < 0) return std::nullopt;
    return it->get<std::uint64_t>();
}

// A text member, or "" when absent or not text.
std::string text_member(const Json& reply, const char* name) {
    if (!reply.is_object()) return {};
    auto it = reply.find(name);
    return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Json Transport::upload(const std::filesystem::path& local_path, const std::string& remote_path, Job& job) {
    std::error_code unreadable;
    const std::uint64_t size = std::filesystem::file_size(local_path, unreadable);
    // The system's reason in one sentence, not the library's exception text.
    if (unreadable)
        throw UploadError("Could not read " + local_path.filename().string() + ": " + unreadable.message() +
                          ".");
    if (size == 0 || size > UPLOAD_LIMIT) throw UploadError(UPLOAD_SIZE_MESSAGE);

    job.set_phase(PHASE_VERIFYING, UPLOAD_HASH_DETAIL);
    const std::string sha256 = file_sha256(local_path, [&job] { job.checkpoint(); });

    Json request = Json::object();
    request["path"] = remote_path;
    request["size"] = size;
    request["sha256"] = sha256;
    const std::optional<Json> created = api(endpoints::ADMIN_UPLOADS, "POST", request);
    // Only a reply naming the upload can be released again; without an id
    // there is nothing to delete.
    std::string id;
    if (created && created->is_object()) {
        auto it = created->find("id");
        if (it != created->end() && it->is_string()) id = it->get<std::string>();
        if (it != created->end() && (it->is_number_integer() || it->is_number_unsigned())) id = it->dump();
    }
    if (id.empty()) throw ApiError(0, "The server's reply did not name the new upload.");

    Json result;
    try {
        const std::optional<std::uint64_t> chunk_bytes = whole_number(*created, "chunk_bytes");
        if (!chunk_bytes || *chunk_bytes == 0 || *chunk_bytes > UPLOAD_CHUNK_LIMIT)
            throw ApiError(0, "The server's reply did not give a usable chunk size.");
        upload_chunks(local_path, remote_path, size, id, *chunk_bytes, job);
        api(endpoints::admin_upload_finish(id), "POST");
        job.set_phase(PHASE_VERIFYING, UPLOAD_CHECK_DETAIL);
        result = await_verdict(remote_path, id, job);
    } catch (...) {
        try {
            api(endpoints::admin_upload(id), "DELETE");
        } catch (const std::exception&) {
            // The pending upload stays listed on the server; the outcome stands.
        }
        throw;
    }
    try {
        api(endpoints::admin_upload(id), "DELETE");
    } catch (const std::exception&) {
        // As above: a leftover pending upload does not undo a verified one.
    }
    return result;
}

void Transport::upload_chunks(const std::filesystem::path& local_path, const std::string& remote_path,
                              std::uint64_t size, const std::string& id, std::uint64_t chunk_bytes,
                              Job& job) {
    FileDescriptor file = open_for_reading(local_path);
    // One buffer, reused for every chunk; never larger than the file.
    const auto block = static_cast<std::size_t>(std::min(chunk_bytes, size));
    std::unique_ptr<char[]> buffer(new char[block]);

    std::uint64_t offset = 0;
    const auto started = clock::now();
    for (;;) {
        const std::size_t length = read_fully(file.get(), buffer.get(), block, local_path);
        if (length == 0) break;
        job.checkpoint();
        const auto chunk_started = clock::now();
        job.set_phase(PHASE_UPLOADING, remote_path);

        auto response = _open(origin + endpoints::admin_upload_chunk(id, offset), "PUT", std::nullopt,
                              UPLOAD_CHUNK_TIMEOUT, std::string_view(buffer.get(), length));
        const std::string text = response->read_up_to(UPLOAD_REPLY_LIMIT);
        const int status = response->status();
        response->close();
        const std::optional<std::uint64_t> held = whole_number(parse_reply(text, status), "offset");
        if (!held) throw ApiError(0, "The server's reply to a chunk did not give its offset.");
        offset = *held;

        job.progress(offset, size, static_cast<double>(offset) / std::max(seconds_since(started), 0.001));

        // The limit is read afresh for every chunk, so a change in the
        // settings applies from the next one.
        clock::duration least = UPLOAD_LEAST_CHUNK_TIME;
        if (const std::uint64_t limit = limit_bps.load(); limit != 0) {
            const auto paced = std::chrono::duration_cast<clock::duration>(
                std::chrono::duration<double>(static_cast<double>(length) / static_cast<double>(limit)));
            least = std::max(least, paced);
        }
        hold_until(chunk_started, least, job);
    }
}

Json Transport::await_verdict(const std::string& remote_path, const std::string& id, Job& job) {
    for (;;) {
        job.checkpoint();
        const std::optional<Json> status = api(endpoints::admin_upload(id));
        const Json reply = status ? *status : Json();
        const std::string state = text_member(reply, "state");
        if (state == "complete") {
            job.set_detail(remote_path + "\nSHA-256: " + text_member(reply, "sha256"));
            return reply;
        }
        if (state == "failed") {
            const std::string error = text_member(reply, "error");
            throw UploadError(error.empty() ? UPLOAD_FAILED_MESSAGE : error);
        }
        hold_until(clock::now(), UPLOAD_POLL_INTERVAL, job);
    }
}

}  // namespace oxle
