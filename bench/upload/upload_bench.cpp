// Upload benchmark: one verified chunked upload of a generated file to the
// reference server over loopback, as an administrator. Prints the local hash
// against `openssl dgst -sha256` on the same file in the same run, the whole
// upload against its floor (local hash + chunks x 0.85 s), the server's
// verification after "finish" (timed on a second, unpaced run of the same
// file through the same requests), the peak memory of this process and of
// the server, and /proc/loadavg. Usage: upload_bench [MIB]
#include <stdlib.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jobs/jobs.hpp"
#include "state/files.hpp"
#include "state/state.hpp"
#include "support/server_process.hpp"
#include "transport/endpoints.hpp"
#include "transport/transport.hpp"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// Prepares a generated file and its hashes, then uploads it twice: first through Transport::upload
// with a Job that a second thread polls, then request by request to time the server's check. The
// polling thread fills a Watch, and run reads its plain fields only after joining that thread; the
// floor for the paced upload is derived from them. Each figure is printed with a verdict, but a
// missed goal does not change the exit status. Failures travel as exceptions to main, so the
// server and the work folder are cleaned up on the way.
double since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// A private folder under /tmp, removed with everything in it.
struct WorkFolder {
    fs::path path;
    WorkFolder() {
        // mkdtemp replaces the six X's in place, so the pattern has to be a writable string and
        // not a literal.
        std::string pattern = "/tmp/oxle-upload-bench.XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("Could not make a folder under /tmp.");
        path = pattern;
    }
    // The error_code overload keeps remove_all from throwing, because this destructor also runs
    // while another exception unwinds.
    ~WorkFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// `mib` MiB of pseudo-random bytes (xorshift64*), written in 4 MiB steps.
void generate(const fs::path& file, std::uint64_t mib) {
    std::ofstream out(file, std::ios::binary);
    std::vector<std::uint64_t> block((4 << 20) / 8);
    // The fixed seed gives the same file on each run. It must not be zero, since the shifts and
    // xors would then yield zero for ever.
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (std::uint64_t written = 0; written < mib; written += 4) {
        for (auto& word : block) {
            x ^= x >> 12;
            x ^= x << 25;
            x ^= x >> 27;
            word = x * 0x2545F4914F6CDD1DULL;
        }
        // The last step may be shorter than the block. With mib = 6 the first pass writes 4 MiB
        // and the second min(4, 6 - 4) = 2 MiB.
        const std::size_t bytes = std::min<std::uint64_t>(4, mib - written) << 20;
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(bytes));
    }
    // Stream errors stick, so this one check also catches a failed open or an earlier failed
    // write.
    if (!out.flush()) throw std::runtime_error("Could not write the benchmark file.");
}

// Seconds `openssl dgst -sha256` takes on `file`; `hex` gets its digest.
double openssl_seconds(const fs::path& file, std::string& hex) {
    // With -r the digest comes first on the line, which is why the first 64 characters below are
    // the hex form of the 32 bytes.
    const std::string command = "openssl dgst -sha256 -r '" + file.string() + "'";
    const auto start = clock_type::now();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("Could not start openssl.");
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    // pclose waits for the process to exit, so the time covers its start, the hashing and its end.
    const int status = ::pclose(pipe);
    const double seconds = since(start);
    if (!got || status != 0) throw std::runtime_error("openssl dgst failed.");
    hex = std::string(line).substr(0, 64);
    return seconds;
}

// Counterpart of openssl_seconds that hashes within this process, so no process start is in the
// time.
double ours_seconds(const fs::path& file, std::string& hex) {
    const auto start = clock_type::now();
    hex = oxle::file_sha256(file);
    return since(start);
}

// Sorts its own copy and needs at least one value. Three values give index 1, the middle one; an
// even count gives the upper of the two middle ones.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A "VmHWM"-style line of /proc/PID/status in KiB ("self" for this process).
long status_kib(const std::string& pid, const std::string& key) {
    // For "VmHWM:   5120 kB" the key and its colon are skipped, and stol passes over the blanks
    // and stops before the unit, giving 5120. The result is -1 if the file or the key is absent.
    std::ifstream in("/proc/" + pid + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
}

const char* verdict(bool ok) {
    return ok ? "ok" : "OVER";
}

// What a watcher saw of the upload job: when its chunks began and how many
// distinct offsets it reported.
struct Watch {
    // Atomic because run sets it while the watcher is reading it.
    std::atomic<bool> stop{false};
    // The default time point means that no chunk phase has been seen yet.
    clock_type::time_point first_chunk{};
    std::size_t chunks = 0;
};

// Runs on its own thread until stop is set. It polls each millisecond, so a change is noticed
// about that much late, and several changes between two polls count as one.
void watch(oxle::Job& job, Watch& seen) {
    // Starting from zero keeps the initial offset from being counted as a chunk.
    std::uint64_t last = 0;
    while (!seen.stop.load()) {
        const oxle::JobSnapshot snap = job.snapshot();
        if (snap.state == oxle::PHASE_UPLOADING && seen.first_chunk == clock_type::time_point{})
            seen.first_chunk = clock_type::now();
        if (snap.downloaded != last) {
            last = snap.downloaded;
            ++seen.chunks;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The same requests without pacing, to time "finish" until the server
// reports the upload complete. Returns those seconds.
double verification_seconds(oxle::Transport& net, const fs::path& file, const std::string& sha) {
    const std::uint64_t size = fs::file_size(file);
    const oxle::Json created =
        net.api(oxle::endpoints::ADMIN_UPLOADS, "POST",
                oxle::Json{{"path", "downloads/bench/verify.bin"}, {"size", size}, {"sha256", sha}})
            .value();
    const std::string id = created.at("id").get<std::string>();
    const auto chunk = created.at("chunk_bytes").get<std::uint64_t>();
    oxle::FileDescriptor fd = oxle::open_for_reading(file);
    // One buffer of the server's chunk size serves all the requests. Each body is a view into it,
    // and the reply is read before the next refill.
    std::unique_ptr<char[]> buffer(new char[chunk]);
    std::uint64_t offset = 0;
    for (std::size_t got; (got = oxle::read_fully(fd.get(), buffer.get(), chunk, file)) != 0;) {
        auto reply = net._open(net.origin + oxle::endpoints::admin_upload_chunk(id, offset), "PUT",
                               std::nullopt, oxle::UPLOAD_CHUNK_TIMEOUT, std::string_view(buffer.get(), got));
        // The next offset is the one the server reports, not a sum kept here.
        offset = oxle::parse_json_limited(reply->read_up_to(65536)).at("offset").get<std::uint64_t>();
    }
    const auto start = clock_type::now();
    net.api(oxle::endpoints::admin_upload_finish(id), "POST");
    std::string state;
    // The limit of 6000 polls with 5 ms pauses gives the server at least 30 s. A "complete" reply
    // skips the pause, so no idle wait is added to the result.
    for (int poll = 0; poll < 6000 && state != "complete" && state != "failed"; ++poll) {
        state = net.api(oxle::endpoints::admin_upload(id)).value().value("state", "");
        if (state != "complete") std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double seconds = since(start);
    // Sent after the clock is read and before the state is checked, so it stays out of the time
    // and also goes out for a failed upload.
    net.api(oxle::endpoints::admin_upload(id), "DELETE");
    if (state != "complete") throw std::runtime_error("The unpaced upload ended " + state + ".");
    return seconds;
}

int run(std::uint64_t mib) {
    // Declared first so that it is destroyed last, after the server and the transport that are
    // created below.
    WorkFolder work;
    const fs::path file = work.path / "bench.bin";
    generate(file, mib);
    const std::uint64_t size = mib << 20;

    // Alternating, after one untimed read that brings the file into the cache.
    std::string theirs_hex, ours_hex;
    openssl_seconds(file, theirs_hex);
    std::vector<double> theirs, ours;
    for (int i = 0; i < 3; ++i) {
        ours.push_back(ours_seconds(file, ours_hex));
        theirs.push_back(openssl_seconds(file, theirs_hex));
    }
    if (ours_hex != theirs_hex) throw std::runtime_error("Our SHA-256 differs from openssl's.");
    const double hash_ours = median(ours), hash_theirs = median(theirs);

    oxle::test::ReferenceServer server;
    oxle::Transport net(server.origin());
    net.login(server.admin().first, server.admin().second);
    oxle::Job job("upload:downloads/bench/upload.bin", "Upload", {});
    Watch seen;
    std::thread watcher([&] { watch(job, seen); });
    const auto start = clock_type::now();
    oxle::Json result;
    try {
        result = net.upload(file, "downloads/bench/upload.bin", job);
    } catch (...) {
        // Destroying a thread that is still joinable ends the program, so the watcher is stopped
        // and joined before the exception goes on.
        seen.stop = true;
        watcher.join();
        throw;
    }
    const double whole = since(start);
    seen.stop = true;
    watcher.join();
    // Read before the second upload, whose own chunk buffer would otherwise count towards this
    // peak.
    const long client_kib = status_kib("self", "VmHWM");
    const double hash_in_upload = std::chrono::duration<double>(seen.first_chunk - start).count();
    // With 0.6 s before the first chunk and 128 chunks the floor is 0.6 + 128 x 0.85 = 109.4 s.
    const double floor = hash_in_upload + static_cast<double>(seen.chunks) * 0.85;
    // Average chunk size, rounded up: 1 GiB in 128 chunks gives 8 MiB. The max keeps the divisor
    // from being zero when no chunk was seen.
    const std::uint64_t chunk_bytes = (size + seen.chunks - 1) / std::max<std::size_t>(seen.chunks, 1);

    const double verify = verification_seconds(net, file, ours_hex);
    // Has to be read while the server still runs, because its /proc entry goes away with it. This
    // peak covers both uploads.
    const long server_kib = status_kib(std::to_string(server.process().pid()), "VmHWM");

    std::printf("upload of %llu MiB to the reference server over loopback, %zu chunks of about %.0f MiB\n",
                static_cast<unsigned long long>(mib), seen.chunks,
                static_cast<double>(chunk_bytes) / (1 << 20));
    std::printf(
        "local SHA-256: ours %.3f s, openssl dgst -sha256 %.3f s (medians of 3), ratio openssl/ours "
        "%.2fx (goal >= 1.0): %s\n",
        hash_ours, hash_theirs, hash_theirs / hash_ours, verdict(hash_theirs / hash_ours >= 1.0));
    std::printf(
        "whole upload %.3f s, floor %.3f s (hash %.3f s + %zu x 0.85 s), ratio %.3fx (goal <= 1.15): %s\n",
        whole, floor, hash_in_upload, seen.chunks, whole / floor, verdict(whole / floor <= 1.15));
    std::printf("verification after finish: %.3f s (goal < 1 s): %s\n", verify, verdict(verify < 1.0));
    const double chunk_mib = static_cast<double>(chunk_bytes) / (1 << 20);
    std::printf("client peak memory %.1f MiB (goal < %.0f MiB, one chunk + 32 MiB): %s\n",
                static_cast<double>(client_kib) / 1024, chunk_mib + 32,
                verdict(static_cast<double>(client_kib) / 1024 < chunk_mib + 32));
    std::printf("server peak memory %.1f MiB (goal < 64 MiB): %s\n", static_cast<double>(server_kib) / 1024,
                verdict(server_kib >= 0 && server_kib < 64 * 1024));
    std::printf("result: %s sha256 %s\n", result.value("state", "").c_str(),
                result.value("sha256", "").c_str());
    std::ifstream load("/proc/loadavg");
    std::string loadavg;
    std::getline(load, loadavg);
    std::printf("/proc/loadavg: %s\n", loadavg.c_str());
    server.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
        // A negative argument wraps to a huge value in stoull and is turned away here too. The
        // upper limit also keeps mib << 20 far inside 64 bits.
        if (mib == 0 || mib > 16384 || argc > 2) {
            std::cerr << "usage: upload_bench [MIB]\n";
            return 2;
        }
        return run(mib);
    } catch (const std::exception& e) {
        std::cerr << "upload_bench: " << e.what() << "\n";
        return 1;
    }
}
