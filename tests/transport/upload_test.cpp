// Verified chunked uploads against an in-test server that plays the server's
// side from a script and records every request with its time: the size rule,
// cancelling during the hash and after creation, the server's verdicts, the
// release of the pending upload, the server's offset, and chunk pacing.
#include <atomic>
#include <functional>
#include <thread>

#include "jobs/jobs.hpp"
#include "state/state.hpp"
#include "support.hpp"
#include "transport/response.hpp"
#include "transport/transport.hpp"

namespace oxle {
namespace {

namespace fs = std::filesystem;
using test::TestServer;

constexpr const char* TARGET = "downloads/demo-game.zip";
constexpr const char* ID = "u7";
constexpr std::uint64_t MiB = 1 << 20;

// What the server answers.
struct Script {
    std::uint64_t chunk_bytes = MiB;
    // The offset the first chunk's reply claims instead of the bytes held.
    std::optional<std::uint64_t> first_offset;
    // States the status polls report, one per poll (the last repeats).
    std::vector<std::string> states = {"complete"};
    std::optional<std::string> error;  // "error" of a failed state
    bool cancel_at_first_chunk = false;
};

Script cancelling_at_first_chunk() {
    Script s;
    s.cancel_at_first_chunk = true;
    return s;
}
Script reporting(std::vector<std::string> states, std::optional<std::string> error = std::nullopt) {
    Script s;
    s.states = std::move(states);
    s.error = std::move(error);
    return s;
}
Script first_reply_offset(std::uint64_t offset) {
    Script s;
    s.first_offset = offset;
    return s;
}
Script chunks_of(std::uint64_t bytes) {
    Script s;
    s.chunk_bytes = bytes;
    return s;
}

enum class Interrupt {
    none,
    cancel_while_hashing,  // from another thread once hashing began
    cancel_while_paused,   // paused first, so the hash's first checkpoint waits for the cancel
};

class UploadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto& http = server.http();
        http.Post("/api/v2/admin/uploads", [this](const httplib::Request& req, httplib::Response& res) {
            note_phase();
            declared = parse_json_limited(req.body);
            res.set_content(Json{{"id", ID}, {"chunk_bytes", script.chunk_bytes}}.dump(), "application/json");
        });
        http.Put(R"(/api/v2/admin/uploads/u7/chunk)",
                 [this](const httplib::Request& req, httplib::Response& res) {
                     note_phase();
                     std::uint64_t held = std::stoull(req.get_param_value("offset")) + req.body.size();
                     if (chunks++ == 0) {
                         if (script.first_offset) held = *script.first_offset;
                         if (script.cancel_at_first_chunk) job.cancel();
                     }
                     last_offset = held;
                     res.set_content(Json{{"offset", held}}.dump(), "application/json");
                 });
        http.Post("/api/v2/admin/uploads/u7/finish", [this](const httplib::Request&, httplib::Response& res) {
            note_phase();
            res.set_content(Json{{"id", ID}, {"state", "verifying"}}.dump(), "application/json");
        });
        http.Get("/api/v2/admin/uploads/u7", [this](const httplib::Request&, httplib::Response& res) {
            note_phase();
            const std::string& state =
                script.states.at(std::min<std::size_t>(polls++, script.states.size() - 1));
            Json reply{
                {"id", ID}, {"path", TARGET}, {"state", state}, {"sha256", declared.value("sha256", "")}};
            if (state == "failed" && script.error) reply["error"] = *script.error;
            res.set_content(reply.dump(), "application/json");
        });
        http.Delete("/api/v2/admin/uploads/u7", [this](const httplib::Request&, httplib::Response& res) {
            note_phase();
            res.status = 204;
        });
        server.start();
        net = std::make_unique<Transport>(server.origin());
        net->token.set("t0k3n");
    }

    // The job's phase and detail when each request arrived, in order.
    void note_phase() {
        std::lock_guard guard(phases_mutex);
        phases.push_back(job.current_phase() + " | " + job.current_detail());
    }

    // How the upload ended: the job's detail on success, "cancelled", or the failure's message.
    std::string run(const fs::path& file, Interrupt interrupt = Interrupt::none) {
        if (interrupt == Interrupt::cancel_while_paused) job.toggle_pause();
        std::thread canceller;
        if (interrupt != Interrupt::none) {
            canceller = std::thread([this] {
                EXPECT_TRUE(test::eventually([this] { return job.current_phase() == PHASE_VERIFYING; }));
                job.cancel();
            });
        }
        std::string outcome;
        try {
            result = net->upload(file, TARGET, job);
            outcome = job.current_detail();
        } catch (const Cancelled&) {
            outcome = "cancelled";
        } catch (const std::exception& failure) {
            outcome = failure.what();
        }
        if (canceller.joinable()) canceller.join();
        return outcome;
    }

    // "METHOD target" of every request, in order.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        for (const auto& seen : server.seen()) out.push_back(seen.method + " " + seen.target);
        return out;
    }
    std::vector<test::Seen> sent(const std::string& method, const std::string& prefix) const {
        std::vector<test::Seen> out;
        for (const auto& seen : server.seen())
            if (seen.method == method && seen.target.rfind(prefix, 0) == 0) out.push_back(seen);
        return out;
    }

    test::TempFolder folder;
    TestServer server;
    std::unique_ptr<Transport> net;
    Job job{std::string("upload:") + TARGET, "Upload", {}};
    Script script;
    Json declared = Json::object();
    std::atomic<std::size_t> chunks{0};
    std::atomic<std::uint64_t> last_offset{0};
    std::atomic<std::size_t> polls{0};
    std::optional<Json> result;
    std::mutex phases_mutex;
    std::vector<std::string> phases;
};

// A local file of `size` bytes: filler bytes, or a sparse file when large.
std::string make_file(const fs::path& path, std::uint64_t size) {
    if (size > 64 * MiB) {
        test::write_file(path, "");
        fs::resize_file(path, size);
        return {};
    }
    std::string bytes = test::pattern(static_cast<std::size_t>(size));
    test::write_file(path, bytes);
    return bytes;
}

const std::string CREATE = "POST /api/v2/admin/uploads";
const std::string FINISH = "POST /api/v2/admin/uploads/u7/finish";
const std::string STATUS = "GET /api/v2/admin/uploads/u7";
const std::string RELEASE = "DELETE /api/v2/admin/uploads/u7";
std::string chunk(std::uint64_t offset) {
    return "PUT /api/v2/admin/uploads/u7/chunk?offset=" + std::to_string(offset);
}

struct UploadCase {
    const char* name;
    std::uint64_t size;
    Script script;
    Interrupt interrupt;
    // The job's detail on success ("{sha}" stands for the file's SHA-256),
    // "cancelled", or the failure's message.
    std::string outcome;
    std::vector<std::string> requests;
};

const std::string SUCCESS = std::string(TARGET) + "\nSHA-256: {sha}";
const std::uint64_t SIXTEEN_GIB = 16ULL << 30;

const UploadCase CASES[] = {
    {"zero_bytes_send_nothing", 0, {}, Interrupt::none, UPLOAD_SIZE_MESSAGE, {}},
    {"one_byte_over_16_GiB_is_refused_before_any_request",
     SIXTEEN_GIB + 1,
     {},
     Interrupt::none,
     UPLOAD_SIZE_MESSAGE,
     {}},
    {"exactly_16_GiB_passes_the_size_rule_and_hashes",
     SIXTEEN_GIB,
     {},
     Interrupt::cancel_while_hashing,
     "cancelled",
     {}},
    {"cancel_during_the_hash_sends_nothing", 3 * MiB, {}, Interrupt::cancel_while_paused, "cancelled", {}},
    {"cancel_after_creation_releases_the_upload",
     3 * MiB,
     cancelling_at_first_chunk(),
     Interrupt::none,
     "cancelled",
     {CREATE, chunk(0), RELEASE}},
    {"failed_without_error_releases_the_upload",
     MiB + 5,
     reporting({"verifying", "failed"}),
     Interrupt::none,
     UPLOAD_FAILED_MESSAGE,
     {CREATE, chunk(0), chunk(MiB), FINISH, STATUS, STATUS, RELEASE}},
    {"failed_with_error_gives_the_server_s_words",
     MiB,
     reporting({"failed"}, "The uploaded file does not match its SHA-256."),
     Interrupt::none,
     "The uploaded file does not match its SHA-256.",
     {CREATE, chunk(0), FINISH, STATUS, RELEASE}},
    {"success_releases_the_upload_before_returning",
     2 * MiB + 3,
     reporting({"verifying", "verifying", "complete"}),
     Interrupt::none,
     SUCCESS,
     {CREATE, chunk(0), chunk(MiB), chunk(2 * MiB), FINISH, STATUS, STATUS, STATUS, RELEASE}},
    {"the_server_s_offset_is_what_the_next_chunk_names",
     2 * MiB + 3,
     first_reply_offset(1000),
     Interrupt::none,
     SUCCESS,
     {CREATE, chunk(0), chunk(1000), chunk(1000 + MiB), FINISH, STATUS, RELEASE}},
    {"a_chunk_larger_than_the_file_sends_it_whole",
     MiB / 2,
     chunks_of(4 * MiB),
     Interrupt::none,
     SUCCESS,
     {CREATE, chunk(0), FINISH, STATUS, RELEASE}},
};

void PrintTo(const UploadCase& c, std::ostream* out) {
    *out << c.name;
}

class UploadCases : public UploadTest, public ::testing::WithParamInterface<UploadCase> {};

// The phase and detail each kind of request is sent under.
std::string expected_phase(const std::string& request) {
    if (request == CREATE) return std::string(PHASE_VERIFYING) + " | " + UPLOAD_HASH_DETAIL;
    if (request.rfind("PUT ", 0) == 0 || request == FINISH)
        return std::string(PHASE_UPLOADING) + " | " + TARGET;
    if (request == STATUS) return std::string(PHASE_VERIFYING) + " | " + UPLOAD_CHECK_DETAIL;
    return "";  // the release goes out however the upload ended
}

TEST_P(UploadCases, SendsWhatTheOrderOfStepsAllows) {
    const UploadCase& c = GetParam();
    script = c.script;
    const fs::path file = folder / "demo-game.zip";
    const std::string bytes = make_file(file, c.size);

    const std::string outcome = run(file, c.interrupt);
    // Taken as the upload returned: the release is already among them.
    const std::vector<std::string> seen = requests();

    std::string expected = c.outcome;
    const std::string sha = c.size <= 64 * MiB ? sha256_hex(bytes) : "";
    if (auto at = expected.find("{sha}"); at != std::string::npos) expected.replace(at, 5, sha);
    EXPECT_EQ(outcome, expected);
    EXPECT_EQ(seen, c.requests);

    if (!c.requests.empty()) {
        EXPECT_EQ(declared, (Json{{"path", TARGET}, {"size", c.size}, {"sha256", sha}}));
        // Chunks carry the file read in order, whatever offsets they name.
        std::string carried;
        for (const auto& put : sent("PUT", "/")) {
            EXPECT_EQ(put.content_type, "application/octet-stream");
            EXPECT_EQ(put.authorization, "Bearer t0k3n");
            carried += put.body;
        }
        EXPECT_EQ(carried, bytes.substr(0, carried.size()));
        std::lock_guard guard(phases_mutex);
        ASSERT_EQ(phases.size(), seen.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            if (!expected_phase(seen[i]).empty()) {
                EXPECT_EQ(phases[i], expected_phase(seen[i])) << seen[i];
            }
        }
    }
    if (c.outcome == SUCCESS && outcome == expected) {
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->value("sha256", ""), sha);
        const JobSnapshot snapshot = job.snapshot();
        // Progress shows the server's offset, not the bytes read.
        EXPECT_EQ(snapshot.downloaded, last_offset.load());
        EXPECT_EQ(snapshot.total, c.size);
        EXPECT_GT(snapshot.speed, 0);
    }
}

// A file gone before the upload starts: the system's reason in one
// sentence, and nothing sent.
TEST_F(UploadTest, MissingFileFailsWithOneSentence) {
    const std::string outcome = run(folder / "gone.zip", Interrupt::none);
    EXPECT_EQ(outcome, "Could not read gone.zip: No such file or directory.");
    EXPECT_TRUE(requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Upload, UploadCases, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<UploadCase>& info) { return info.param.name; });

// Chunk pacing, read from when each request's headers reached the server.
// The creation request arrived before the first chunk started (the client
// waits for its reply), and every later request arrived after its own start,
// so the k-th request after the first chunk arriving at least k least
// durations after the creation request is a true lower bound on the client's
// pacing, however long each request spent on its way: chunks start at least
// 0.85 s apart, and with a speed limit each takes at least its length
// divided by the limit. Lower bounds only.
struct PacingCase {
    const char* name;
    std::uint64_t limit_bps;
    std::uint64_t size;
    std::size_t chunks;
    double least_seconds;
};
const PacingCase PACING[] = {
    {"at_least_0_85_s_per_chunk", 0, 8 * MiB + 1, 3, 0.85},
    {"a_1_MiB_per_s_limit_makes_4_MiB_take_4_s", MiB, 8 * MiB, 2, 4.0},
};

void PrintTo(const PacingCase& c, std::ostream* out) {
    *out << c.name;
}

class UploadPacing : public UploadTest, public ::testing::WithParamInterface<PacingCase> {};

TEST_P(UploadPacing, SpacesChunks) {
    const PacingCase& c = GetParam();
    script.chunk_bytes = 4 * MiB;
    net->limit_bps = c.limit_bps;
    const fs::path file = folder / "demo-game.zip";
    make_file(file, c.size);

    ASSERT_EQ(run(file).rfind(TARGET, 0), 0u);
    const auto created = sent("POST", "/api/v2/admin/uploads").at(0).at;
    std::vector<test::Seen> paced = sent("PUT", "/");
    ASSERT_EQ(paced.size(), c.chunks);
    paced.push_back(sent("POST", "/api/v2/admin/uploads/u7/finish").at(0));
    for (std::size_t k = 1; k < paced.size(); ++k) {
        const double after = std::chrono::duration<double>(paced[k].at - created).count();
        EXPECT_GE(after, static_cast<double>(k) * c.least_seconds)
            << paced[k].method << " " << paced[k].target;
    }
}

INSTANTIATE_TEST_SUITE_P(Upload, UploadPacing, ::testing::ValuesIn(PACING),
                         [](const ::testing::TestParamInfo<PacingCase>& info) { return info.param.name; });

// A server on a slow link: it takes a request body in small steps, as an
// uplink of little bandwidth delivers it, and answers only once all came.
class SlowReader {
  public:
    SlowReader() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 16 * 1024;  // inherited by the accepted socket: the client cannot run far ahead
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 1);
        socklen_t size = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~SlowReader() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::uint64_t body_bytes() const { return body_bytes_; }

  private:
    void serve() {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        int rcv = 0;
        socklen_t len = sizeof rcv;
        ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, &len);
        std::fprintf(stderr, "rcvbuf %d\n", rcv);
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        auto at = head.find("Content-Length: ");
        std::uint64_t length = at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
        std::uint64_t got = head.size() - head.find("\r\n\r\n") - 4;
        if (head.find("Expect: 100-continue") != std::string::npos)
            ::send(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25, MSG_NOSIGNAL);
        // 4 KiB at a time with a pause: far slower than loopback, still steady.
        for (int i = 0; i < 100000 && got < length; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got += static_cast<std::uint64_t>(n);
            progress_ = got;
        }
        body_bytes_ = got;
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\nConnection: "
            "close\r\n\r\n{\"offset\": 1}";
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(fd);
    }
    int listener_ = -1;
    int port_ = 0;
    std::atomic<std::uint64_t> body_bytes_{0};

  public:
    std::atomic<std::uint64_t> progress_{0};
    std::thread thread_;
};

TEST(UploadTimeout, CountsTheBytesSentNotOnlyThoseReceived) {
    SlowReader server;
    Transport net(server.origin());
    // Longer to send than the time-out, with bytes leaving all the while.
    const std::string chunk(8 * MiB, 'c');
    const auto timeout = std::chrono::milliseconds(1000);
    std::unique_ptr<Response> response;
    try {
        response = net._open(server.origin() + "/api/v2/admin/uploads/u7/chunk?offset=0", "PUT", std::nullopt,
                             timeout, std::string_view(chunk));
    } catch (const std::exception& e) {
        FAIL() << "the chunk failed after " << server.progress_ << " bytes: " << e.what();
    }
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->read_up_to(100), "{\"offset\": 1}");
    EXPECT_EQ(server.body_bytes(), chunk.size());
}

}  // namespace
}  // namespace oxle
