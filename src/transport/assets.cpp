// Library file addresses, small in-memory fetches and streaming downloads.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "jobs/jobs.hpp"
#include "transport/endpoints.hpp"
#include "transport/transport.hpp"
#include "transport/url.hpp"

namespace oxle {
namespace {

constexpr const char* UNSUPPORTED_URL_MESSAGE = "Unsupported download URL.";
constexpr const char* SHORT_DOWNLOAD_MESSAGE = "Download ended before the declared file size was received.";
constexpr std::array<std::string_view, 3> LIBRARY_PREFIXES{"downloads/", "covers/", "dependencies/"};
constexpr std::array<std::string_view, 4> LIBRARY_DOCUMENTS{"api/bootstrap.json", "api/dependencies.json",
                                                            "api/runtimes.json", "client/version.json"};

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool same_host(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The partial file: written in place, removed however the download ends
// unless it was renamed over the destination.
class PartFile {
  public:
    explicit PartFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~PartFile() {
        close_quietly();
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    void open() {
#ifdef _WIN32
        file_ = _wfopen(path_.c_str(), L"wb");
#else
        file_ = std::fopen(path_.c_str(), "wb");
#endif
        if (!file_) fail("Could not create the download file");
        // Each chunk goes straight to the file: no second buffer in between.
        std::setvbuf(file_, nullptr, _IONBF, 0);
    }
    void write(const char* data, std::size_t size) {
        if (std::fwrite(data, 1, size, file_) != size) fail("Could not write the download file");
    }
    void close() {
        std::FILE* file = file_;
        file_ = nullptr;
        if (file && std::fclose(file) != 0) fail("Could not write the download file");
    }
    const std::filesystem::path& path() const {
        return path_;
    }

  private:
    void close_quietly() {
        if (file_) std::fclose(file_);
        file_ = nullptr;
    }
    [[noreturn]] void fail(const char* what) {
        int error = errno;
        throw std::runtime_error(std::string(what) + ": " + std::strerror(error) + ".");
    }

    std::filesystem::path path_;
    std::FILE* file_ = nullptr;
};

// A Content-Length as a whole number; anything else fails the download.
std::uint64_t declared_length(const std::optional<std::string>& header) {
    if (!header) return 0;
    const std::string& text = *header;
    if (text.empty() || text.size() > 19 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) {
        throw std::runtime_error("The server sent an invalid Content-Length.");
    }
    return std::stoull(text);
}

}  // namespace

std::string Transport::asset_url(const std::string& value) const {
    std::string resolved = resolve_asset(value);
    // "/api/v2/../../x" would leave the API with the token on it.
    if (has_dot_segment(split_url(resolved).path)) throw ApiError(0, UNSUPPORTED_URL_MESSAGE);
    return resolved;
}

std::string Transport::resolve_asset(const std::string& value) const {
    const UrlParts url = split_url(value);
    const UrlParts mine = split_url(origin);

    // An address of the library API on our own origin.
    if (url.has_netloc && url.scheme == mine.scheme && url.netloc == mine.netloc &&
        starts_with(url.path, "/api/v2/")) {
        return value;
    }
    // An old-style link to the public library: map it onto this server.
    if (url.has_netloc && !url.hostname.empty() && same_host(url.hostname, LEGACY_HOST)) {
        std::string path = percent_decode(url.path);
        path.erase(
            0, path.find_first_not_of('/') == std::string::npos ? path.size() : path.find_first_not_of('/'));
        bool known =
            std::any_of(LIBRARY_PREFIXES.begin(), LIBRARY_PREFIXES.end(),
                        [&](std::string_view p) { return starts_with(path, p); }) ||
            std::find(LIBRARY_DOCUMENTS.begin(), LIBRARY_DOCUMENTS.end(), path) != LIBRARY_DOCUMENTS.end();
        if (!known) throw ApiError(0, "Unsupported legacy server asset.");
        return origin + endpoints::files(path);
    }
    if (!url.has_netloc && starts_with(value, "/api/v2/")) {
        return origin + value;
    }
    if (url.has_netloc && url.scheme == "https" && !url.hostname.empty()) {
        return value;
    }
    if (starts_with(value, origin + "/api/v2/")) {
        return value;
    }
    throw ApiError(0, UNSUPPORTED_URL_MESSAGE);
}

std::string Transport::small_asset(const std::string& value, std::size_t maximum,
                                   const std::function<bool()>& stop) {
    auto response = _open(asset_url(value), "GET", std::nullopt, REQUEST_TIMEOUT);
    if (stop) response->stop_when(stop);
    const std::size_t limit = maximum == SIZE_MAX ? maximum : maximum + 1;
    std::string data = response->read_up_to(limit);
    const int status = response->status();
    response->close();
    if (data.size() > maximum) throw ApiError(status, "Resource is too large.");
    return data;
}

void Transport::download(const std::string& value, const std::filesystem::path& destination, Job& job,
                         std::optional<std::uint64_t> maximum) {
    using clock = std::chrono::steady_clock;
    if (destination.has_parent_path()) std::filesystem::create_directories(destination.parent_path());
    std::filesystem::path part_path = destination;
    part_path += ".part";

    std::lock_guard<std::mutex> guard(file_lock);
    PartFile part(part_path);
    job.checkpoint();

    auto response = _open(asset_url(value), "GET", std::nullopt, DOWNLOAD_TIMEOUT);
    const int status = response->status();
    // The body may take as long as the member lets it: reads return what
    // has arrived, so the checkpoint runs between them, and a cancel ends a
    // wait for a silent server at once.
    response->set_deadline(std::nullopt);
    response->stop_when([&job] { return job.cancel_requested(); });
    part.open();

    const std::uint64_t total = declared_length(response->header("Content-Length"));
    if (maximum && total > *maximum) throw ApiError(status, "Download exceeds the allowed size.");

    std::uint64_t received = 0;
    const auto started = clock::now();
    job.set_phase(PHASE_DOWNLOADING);

    std::vector<char> chunk(DOWNLOAD_CHUNK);
    clock::time_point previous_deadline{};
    bool throttled = false;  // previous_deadline belongs to the previous chunk
    for (;;) {
        job.checkpoint();
        // Under a speed limit a chunk is at most a quarter second of it, so
        // the progress moves on at least every quarter second while bytes
        // arrive, even at the lowest limits.
        std::size_t want = chunk.size();
        if (const std::uint64_t limit = limit_bps.load(); limit != 0)
            want = static_cast<std::size_t>(std::clamp<std::uint64_t>(limit / 4, 256, chunk.size()));
        std::size_t got = 0;
        try {
            got = response->read(chunk.data(), want);
        } catch (const BodyLengthError& cut) {
            if (cut.short_body) throw ApiError(status, SHORT_DOWNLOAD_MESSAGE);
            throw;
        }
        if (got == 0) break;
        part.write(chunk.data(), got);
        received += got;
        if (maximum && received > *maximum) throw ApiError(status, "Download exceeds the allowed size.");

        // The limit is read afresh for every chunk, so a change in the
        // settings applies at once. Each chunk earns a pause of its size
        // divided by the limit, counted from the previous chunk's deadline:
        // time lost since then (oversleep, reading, writing, a busy machine)
        // is taken off, up to the whole pause, so the average rate sits at
        // the limit instead of drifting below it, and never goes above it.
        if (const std::uint64_t limit = limit_bps.load(); limit != 0) {
            const auto now = clock::now();
            const auto pause = std::chrono::duration_cast<clock::duration>(
                std::chrono::duration<double>(static_cast<double>(got) / static_cast<double>(limit)));
            const auto lag = throttled ? now - previous_deadline : clock::duration::zero();
            const auto deadline = now + pause - std::clamp(lag, clock::duration::zero(), pause);
            while (clock::now() < deadline) {
                job.checkpoint();
                auto left = std::max(deadline - clock::now(), clock::duration::zero());
                job.wait_cancelled(std::min<clock::duration>(std::chrono::milliseconds(50), left));
            }
            previous_deadline = deadline;
            throttled = true;
        } else {
            throttled = false;
        }

        const double elapsed = std::max(std::chrono::duration<double>(clock::now() - started).count(), 0.001);
        job.progress(received, total, static_cast<double>(received) / elapsed);
    }

    if (total != 0 && received != total) {
        throw ApiError(status, SHORT_DOWNLOAD_MESSAGE);
    }
    response->close();
    part.close();

    // A pause here holds the finished file back; a cancel discards it.
    job.checkpoint();
    std::filesystem::rename(part.path(), destination);
}

}  // namespace oxle
