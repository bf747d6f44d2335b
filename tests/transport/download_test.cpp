// Streaming downloads into files: sizes, pause and cancel, the speed limit's
// cancel point, redirects and the token, and what is left on disk.
#include <condition_variable>
#include <future>

#include "jobs/jobs.hpp"
#include "support.hpp"
#include "transport/transport.hpp"

namespace oxle {
namespace {

using test::TestServer;

using test::Gate;

// Each route serves one kind of body, and the tests steer the transfer through the job, the gate
// and the speed limit. Handlers run on server threads, so a test learns how far a transfer has got
// from the job snapshot, the partial file or `gated_sent`.
class DownloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto& http = server.http();
        // /api/v2/files?path=downloads%2F<size>: that many bytes with a length.
        http.Get("/api/v2/files", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string path = req.get_param_value("path");
            // rfind with position 0 is a prefix test. The rest of the path, after the ten
            // characters of "downloads/", is the size.
            if (path.rfind("downloads/", 0) != 0) {
                res.status = 404;
                return;
            }
            res.set_content(body(std::stoul(path.substr(10))), "application/octet-stream");
        });
        // Without a length: chunked transfer of <size> bytes.
        http.Get(R"(/api/v2/chunked/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            // The provider runs after this handler has returned, so it shares ownership of the
            // body instead of referring to a local.
            auto data = std::make_shared<std::string>(body(std::stoul(req.matches[1])));
            res.set_chunked_content_provider(
                "application/octet-stream", [data](std::size_t offset, httplib::DataSink& sink) {
                    // The provider is called again and again with the offset reached so far;
                    // done() is what ends a chunked body.
                    if (offset >= data->size()) {
                        sink.done();
                        return true;
                    }
                    // Pieces are at most 8192 bytes, so 70000 bytes go out as eight full pieces
                    // and one of 4464.
                    std::size_t n = std::min<std::size_t>(8192, data->size() - offset);
                    return sink.write(data->data() + offset, n);
                });
        });
        // Declares 100 bytes, sends 60, then closes the connection.
        http.Get("/api/v2/short", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(100, "application/octet-stream",
                                     [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         // Returning false makes the server give up on the reply,
                                         // which leaves the client 40 bytes short of the declared
                                         // length.
                                         if (offset == 0) sink.write(std::string(60, 's').data(), 60);
                                         return false;
                                     });
        });
        // Sends 32 KiB, waits at the gate, then sends the last 100 bytes.
        http.Get("/api/v2/gated", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(gated_body.size(), "application/octet-stream",
                                     [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         // The first call sends 32768 bytes, so the next one
                                         // starts at that offset with 100 bytes left.
                                         if (offset == 0) return sink.write(gated_body.data(), 32768);
                                         gate.wait();
                                         bool ok = sink.write(gated_body.data() + offset,
                                                              gated_body.size() - offset);
                                         // Set after the write, so a test that sees it knows the
                                         // tail has been handed over.
                                         gated_sent = true;
                                         return ok;
                                     });
        });
        server.start();
        // A phase other than "downloading", so a test can tell that the download itself changed
        // it.
        job.set_phase("preparing");
    }
    // A test that stops early may not have opened the gate, and the handler would then sit in
    // wait() until the hang deadline.
    void TearDown() override { gate.open(); }

    static std::string body(std::size_t size) { return test::pattern(size); }
    std::string files(std::size_t size) { return "/api/v2/files?path=downloads%2F" + std::to_string(size); }

    // Runs the download on a thread, as the job worker would.
    std::future<void> start_download(Transport& net, const std::string& value,
                                     std::optional<std::uint64_t> maximum = std::nullopt) {
        // The launch policy forces a real thread; the default could defer the work until get().
        // `net` is captured by reference and must outlive the future, so tests declare it first.
        // `value` is copied, because callers pass temporaries.
        return std::async(std::launch::async,
                          [&net, value, this, maximum] { net.download(value, destination, job, maximum); });
    }

    // The download failed with `message`, left no partial file and kept the
    // old destination file as it was.
    template <class Error>
    void expect_failure_leaves_nothing(std::future<void>& done, const std::string& message) {
        // get() rethrows what the download threw, and an exception of another type escapes and
        // fails the test. The caller must have written "old contents" to the destination before
        // starting the download.
        try {
            done.get();
            ADD_FAILURE() << "download succeeded";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
        EXPECT_FALSE(std::filesystem::exists(part()));
        EXPECT_EQ(test::read_file(destination), "old contents");
    }

    std::filesystem::path part() const {
        auto p = destination;
        // Appends to the whole name, giving game.zip.part, where replace_extension would give
        // game.part.
        p += ".part";
        return p;
    }
    std::uintmax_t part_size() const {
        // The error_code overload does not throw, so polling can begin before the partial file
        // exists and simply reads 0.
        std::error_code ec;
        auto size = std::filesystem::file_size(part(), ec);
        return ec ? 0 : size;
    }

    TestServer server;
    test::TempFolder scratch;
    // Built from `scratch`, which must therefore be declared earlier. The two inner folders do not
    // exist at first; tests that do not create them rely on the download to do so.
    std::filesystem::path destination = scratch.path() / "temp" / "nested" / "game.zip";
    Job job{"game", "Install · Game", [](Job&) {}};
    Gate gate;
    std::string gated_body = body(32768 + 100);
    // Written on a server thread and read by the test, hence atomic.
    std::atomic<bool> gated_sent{false};
};

TEST_F(DownloadTest, CompleteFileReplacesTheDestination) {
    std::filesystem::create_directories(destination.parent_path());
    test::write_file(destination, "old contents");
    Transport net(server.origin());
    // 163857 bytes, not a multiple of 32 KiB, so the transfer ends with a short piece.
    const std::size_t size = 5 * 32768 + 17;
    net.download(files(size), destination, job);
    EXPECT_EQ(test::read_file(destination), body(size));
    EXPECT_FALSE(std::filesystem::exists(part()));
    JobSnapshot snap = job.snapshot();
    EXPECT_EQ(job.current_phase(), "downloading");
    EXPECT_EQ(snap.downloaded, size);
    EXPECT_EQ(snap.total, size);
    EXPECT_GT(snap.speed, 0.0);
}

TEST_F(DownloadTest, BodyWithoutLengthIsAcceptedAtAnyLength) {
    Transport net(server.origin());
    net.download("/api/v2/chunked/100000", destination, job);
    EXPECT_EQ(test::read_file(destination), body(100000));
    EXPECT_EQ(job.snapshot().downloaded, 100000u);
    // A total of 0 stands for an unknown length.
    EXPECT_EQ(job.snapshot().total, 0u);
}

TEST_F(DownloadTest, SizeLimitAppliesToDeclaredAndReceivedSizes) {
    struct Case {
        std::string value;
        std::uint64_t maximum;
        bool fits;
    };
    std::filesystem::create_directories(destination.parent_path());
    Transport net(server.origin());
    // With a declared length the size is known before the body. A chunked body gives itself away
    // by the bytes received: 70000 against 40000 crosses the limit in the fifth 8192-byte piece,
    // after data has already arrived. The maximum itself is allowed, as the two 1000-byte rows
    // show.
    for (const Case& c : {Case{files(1000), 999, false}, Case{"/api/v2/chunked/1000", 999, false},
                          Case{"/api/v2/chunked/70000", 40000, false}, Case{files(1000), 1000, true},
                          Case{"/api/v2/chunked/1000", 1000, true}}) {
        // Written again for each case, since the failure check expects these contents.
        test::write_file(destination, "old contents");
        auto done = start_download(net, c.value, c.maximum);
        if (c.fits) {
            done.get();
            EXPECT_EQ(test::read_file(destination), body(1000));
        } else {
            expect_failure_leaves_nothing<ApiError>(done, "Download exceeds the allowed size.");
        }
    }
}

TEST_F(DownloadTest, ShortBodyFailsAndKeepsTheOldFile) {
    std::filesystem::create_directories(destination.parent_path());
    test::write_file(destination, "old contents");
    Transport net(server.origin());
    auto done = start_download(net, "/api/v2/short");
    expect_failure_leaves_nothing<ApiError>(done,
                                            "Download ended before the declared file size was received.");
}

TEST_F(DownloadTest, MissingFileFailsWithTheStatusMessage) {
    std::filesystem::create_directories(destination.parent_path());
    test::write_file(destination, "old contents");
    Transport net(server.origin());
    // The path lacks the downloads/ prefix, so the server answers 404.
    auto done = start_download(net, "/api/v2/files?path=covers%2Fnone.png");
    expect_failure_leaves_nothing<ApiError>(done, "The requested item was not found.");
}

TEST_F(DownloadTest, CancelDuringAThrottleWait) {
    std::filesystem::create_directories(destination.parent_path());
    test::write_file(destination, "old contents");
    Transport net(server.origin());
    net.limit_bps = 1;  // one chunk would wait for hours
    auto done = start_download(net, files(65536));
    // Bytes on disk prove that the transfer has started. Cancelling sooner could hit the check
    // made before connecting, which is a different case.
    ASSERT_TRUE(test::eventually([&] { return part_size() > 0; }));
    job.cancel();
    expect_failure_leaves_nothing<Cancelled>(done, "Cancelled by you.");
}

// Under a limit, a chunk is at most a quarter second of it (and never under
// 256 bytes), so the progress moves on often even at the lowest limits.
TEST_F(DownloadTest, ALowLimitReadsSmallChunks) {
    std::filesystem::create_directories(destination.parent_path());
    test::write_file(destination, "old contents");
    Transport net(server.origin());
    net.limit_bps = 1;  // a quarter second of it is less than the smallest chunk
    auto done = start_download(net, files(65536));
    ASSERT_TRUE(test::eventually([&] { return part_size() > 0; }));
    // A quarter second at 1 byte per second is 0.25 bytes, so the floor of 256 applies. The next
    // chunk has to wait its turn, which is why the file has not grown past the first one.
    EXPECT_LE(part_size(), 256u);
    job.cancel();
    expect_failure_leaves_nothing<Cancelled>(done, "Cancelled by you.");
}

TEST_F(DownloadTest, CancelAfterTheLastChunkDiscardsIt) {
    std::filesystem::create_directories(destination.parent_path());
    test::write_file(destination, "old contents");
    Transport net(server.origin());
    auto done = start_download(net, "/api/v2/gated");
    // The first 32768 bytes must pass at full speed. Setting the limit before they are counted
    // would slow them down too, and the gate would be opened in the wrong state.
    ASSERT_TRUE(test::eventually([&] { return job.snapshot().downloaded == 32768; }));
    // The limit is read afresh per chunk: the last chunk now waits for hours.
    net.limit_bps = 1;
    gate.open();
    // Here the partial file is complete but not yet renamed. The cancel must still win, so the job
    // has to be checked once more between the last write and the rename.
    ASSERT_TRUE(test::eventually([&] { return part_size() == gated_body.size(); }));
    job.cancel();
    expect_failure_leaves_nothing<Cancelled>(done, "Cancelled by you.");
}

TEST_F(DownloadTest, PauseHoldsTheFileBackUntilResumed) {
    Transport net(server.origin());
    auto done = start_download(net, "/api/v2/gated");
    // Pausing after the first part is counted ensures the pause lands in the middle of a transfer,
    // not before it.
    ASSERT_TRUE(test::eventually([&] { return job.snapshot().downloaded == 32768; }));
    job.toggle_pause();
    EXPECT_EQ(job.snapshot().state, "paused");
    gate.open();
    // Waits on the server's side of the transfer, because the paused job's own counters need not
    // move.
    ASSERT_TRUE(test::eventually([&] { return gated_sent.load(); }));
    // Everything has been sent, yet a paused job never reaches the rename.
    EXPECT_FALSE(std::filesystem::exists(destination));
    job.toggle_pause();
    done.get();
    EXPECT_EQ(test::read_file(destination), gated_body);
    EXPECT_FALSE(std::filesystem::exists(part()));
    // After resuming, the state reads as the phase again, not as "paused".
    EXPECT_EQ(job.snapshot().state, "downloading");
}

TEST_F(DownloadTest, CancelBeforeConnectingSendsNothing) {
    Transport net(server.origin());
    // The job is cancelled before download() is called, so it must look at the job before it opens
    // a connection; zero hits on the server prove that.
    job.cancel();
    EXPECT_THROW(net.download(files(10), destination, job), Cancelled);
    EXPECT_EQ(server.hits("/api/v2/files"), 0u);
    EXPECT_FALSE(std::filesystem::exists(destination));
}

// Adds a second host that speaks TLS. The test certificates are made once and shared by the tests
// of this suite.
class OutsideDownloadTest : public DownloadTest {
  protected:
    static void SetUpTestSuite() {
        dir = new test::TempFolder();
        // The certificates are made in `dir`, so the folder has to exist first; teardown goes in
        // the opposite order.
        tls = new test::TestTls(test::make_test_tls(dir->path()));
    }
    static void TearDownTestSuite() {
        delete tls;
        delete dir;
        tls = nullptr;
        dir = nullptr;
    }
    static inline test::TempFolder* dir = nullptr;
    static inline test::TestTls* tls = nullptr;
};

TEST_F(OutsideDownloadTest, OutsideHostNeverSeesTheToken) {
    // Another loopback address gives this server an origin that differs from the API server's, on
    // the same machine.
    TestServer outside("127.0.0.2", tls);
    outside.http().Get("/pkg.zip", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(test::pattern(40000), "application/zip");
    });
    outside.start();
    Transport net(server.origin());
    // The client has to accept the test authority, or the TLS handshake would fail before there is
    // a header to look at.
    net.use_ca_file(tls->ca_cert);
    net.token.set("secret-token");
    net.download(outside.origin() + "/pkg.zip", destination, job);
    EXPECT_EQ(test::read_file(destination), test::pattern(40000));
    // The second download shows that the token was set and is sent to the API's own origin.
    // Without it, a Transport that never sent tokens would pass as well.
    net.download(files(10), destination, job);
    ASSERT_EQ(outside.seen().size(), 1u);
    EXPECT_FALSE(outside.seen()[0].authorization);
    ASSERT_EQ(server.seen().size(), 1u);
    EXPECT_EQ(server.seen()[0].authorization, "Bearer secret-token");
}

TEST_F(OutsideDownloadTest, InsecureRedirectIsRefused) {
    TestServer outside("127.0.0.2", tls);
    outside.http().Get("/pkg.zip", [this](const httplib::Request&, httplib::Response& res) {
        // Leads from https to plain http. The target is the API's own origin, so being the known
        // server does not excuse the downgrade.
        res.set_redirect(server.origin() + files(10), 302);
    });
    outside.start();
    std::filesystem::create_directories(destination.parent_path());
    test::write_file(destination, "old contents");
    Transport net(server.origin());
    net.use_ca_file(tls->ca_cert);
    net.token.set("secret-token");
    auto done = start_download(net, outside.origin() + "/pkg.zip");
    expect_failure_leaves_nothing<ApiError>(done, "Refused an insecure download redirect.");
    // The refusal comes before the redirect is followed: neither a request nor the token reached
    // the target.
    EXPECT_TRUE(server.seen().empty());
}

}  // namespace
}  // namespace oxle
