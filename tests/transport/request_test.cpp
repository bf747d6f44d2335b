// Requests to the library server: origins, the request core's headers,
// status messages and error bodies, size caps, redirects and the token.
#include <atomic>
#include <condition_variable>

#include "support.hpp"
#include "transport/endpoints.hpp"
#include "transport/request_body.hpp"
#include "transport/transport.hpp"

namespace oxle {
namespace {

using test::Seen;
using test::TestServer;

// --- Origins ---------------------------------------------------------------

struct OriginCase {
    const char* typed;
    const char* origin;   // expected result, or null when refused
    const char* message;  // expected refusal, or null for "any refusal"
};

class OriginTest : public ::testing::TestWithParam<OriginCase> {};

constexpr const char* ONLY = "Enter a server origin only, for example http://127.0.0.1:8097.";
constexpr const char* HTTPS = "Remote servers require HTTPS. HTTP is permitted only on this computer.";

TEST_P(OriginTest, ConstructionValidatesTheOrigin) {
    const OriginCase& c = GetParam();
    if (c.origin) {
        Transport net(c.typed);
        EXPECT_EQ(net.origin, c.origin);
        EXPECT_FALSE(net.token.has_value());
        EXPECT_FALSE(net.session_id.has_value());
        EXPECT_EQ(net.limit_bps.load(), 0u);
        return;
    }
    try {
        Transport net(c.typed);
        ADD_FAILURE() << "accepted " << c.typed;
    } catch (const OriginError& e) {
        if (c.message) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Origins, OriginTest,
    ::testing::Values(OriginCase{" https://192.0.2.10/ ", "https://192.0.2.10", nullptr},
                      OriginCase{"https://192.0.2.10:8443///", "https://192.0.2.10:8443", nullptr},
                      OriginCase{"http://[::1]:8097", "http://[::1]:8097", nullptr},
                      OriginCase{"http://127.0.0.1:8097", "http://127.0.0.1:8097", nullptr},
                      OriginCase{"HTTP://LOCALHOST:8097", "http://LOCALHOST:8097", nullptr},
                      OriginCase{"127.0.0.1:8097", nullptr, ONLY},
                      OriginCase{"localhost:8097", nullptr, ONLY},
                      OriginCase{"https://ann:secret@192.0.2.10", nullptr, ONLY},
                      OriginCase{"https://192.0.2.10/library", nullptr, ONLY},
                      OriginCase{"https://192.0.2.10?x=1", nullptr, ONLY},
                      OriginCase{"https://192.0.2.10#top", nullptr, ONLY}, OriginCase{"", nullptr, ONLY},
                      OriginCase{"https://", nullptr, ONLY},
                      OriginCase{"http://192.0.2.10:8097", nullptr, HTTPS},
                      OriginCase{"ftp://192.0.2.10", nullptr, HTTPS},
                      OriginCase{"https://192.0.2.10:99999", nullptr, nullptr}));

// --- Request bodies ----------------------------------------------------------

TEST(RequestBody, AsciiOnlyWithSpacedSeparatorsInGivenOrder) {
    struct Case {
        Json value;
        std::string text;
    };
    const std::vector<Case> cases = {
        {Json{{"z", 1}, {"a", "b"}}, R"({"z": 1, "a": "b"})"},
        {Json{{"name", "Zo\xC3\xAB \xF0\x9F\x8E\xAE"}}, R"({"name": "Zo\u00eb \ud83c\udfae"})"},
        {Json{{"q", "a\"b\\c\n\t\x01\x7f"}}, R"({"q": "a\"b\\c\n\t\u0001\u007f"})"},
        {Json{{"list", Json::array({true, nullptr, 2.5, -3})}, {"o", Json::object()}},
         R"({"list": [true, null, 2.5, -3], "o": {}})"},
        {Json::array(), "[]"},
        {Json("\xFF"), R"("\ufffd")"},
    };
    for (const auto& c : cases) EXPECT_EQ(request_body_text(c.value), c.text);
}

// --- The request core against a live server ---------------------------------

class RequestTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto& http = server.http();
        http.Get("/api/v2/echo", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"ok": true})", "application/json");
        });
        http.Post("/api/v2/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.body.empty() ? "" : R"({"ok": true})", "application/json");
        });
        http.Get("/api/v2/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        http.Get("/api/v2/moved", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(server.origin() + "/api/v2/echo", 302);
        });
        http.Get(R"(/api/v2/size/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            std::size_t n = std::stoul(req.matches[1]);
            std::string body = "\"" + std::string(n - 2, 'a') + "\"";
            res.set_content(body, "application/json");
        });
        http.Get("/api/v2/endless", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/json",
                                             [this](std::size_t, httplib::DataSink& sink) {
                                                 static const std::string block(64 * 1024, ' ');
                                                 endless_sent += block.size();
                                                 return sink.write(block.data(), block.size());
                                             });
        });
        http.Get("/api/v2/stall", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock<std::mutex> lock(stall_mutex);
            stall_cv.wait_for(lock, std::chrono::minutes(1), [this] { return stall_released; });
            res.set_content("{}", "application/json");
        });
        server.start();
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lock(stall_mutex);
            stall_released = true;
        }
        stall_cv.notify_all();
    }

    TestServer server;
    std::atomic<std::size_t> endless_sent{0};
    std::mutex stall_mutex;
    std::condition_variable stall_cv;
    bool stall_released = false;
};

TEST_F(RequestTest, EveryRequestCarriesTheClientHeaders) {
    Transport net(server.origin());
    net.api("/api/v2/echo");
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].user_agent, "OxleLibrary/2.0.0-preview.6");
    EXPECT_EQ(seen[0].accept_encoding, "identity");
    EXPECT_FALSE(seen[0].authorization) << "no token is held yet";
}

TEST_F(RequestTest, JsonBodyIsSentAsAsciiJsonAndBodilessPostHasNoContentType) {
    Transport net(server.origin());
    auto reply = net.api("/api/v2/echo", "POST", Json{{"name", "J\xC3\xBCrgen"}, {"n", 2}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ok"], true);
    net.api("/api/v2/echo", "POST");
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].body, R"({"name": "J\u00fcrgen", "n": 2})");
    EXPECT_EQ(seen[0].content_type, "application/json");
    EXPECT_EQ(seen[1].body, "");
    EXPECT_FALSE(seen[1].content_type);
}

TEST_F(RequestTest, RawBytesAreSentAsOctetStream) {
    Transport net(server.origin());
    const std::string bytes("\x00\x01\xFF payload", 11);
    net._open(server.origin() + "/api/v2/echo", "POST", std::nullopt, REQUEST_TIMEOUT, bytes)->close();
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, bytes);
    EXPECT_EQ(seen[0].content_type, "application/octet-stream");
}

TEST_F(RequestTest, EmptyReplyGivesNothing) {
    Transport net(server.origin());
    EXPECT_FALSE(net.api("/api/v2/empty").has_value());
}

TEST_F(RequestTest, ReplySizeCapIsEightMebibytes) {
    Transport net(server.origin());
    auto reply = net.api("/api/v2/size/8388608");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->get_ref<const std::string&>().size(), 8388606u);
    try {
        net.api("/api/v2/size/8388609");
        ADD_FAILURE() << "one byte over the cap was accepted";
    } catch (const ApiError& e) {
        EXPECT_STREQ(e.what(), "API response is too large.");
    }
}

TEST_F(RequestTest, EndlessReplyStopsAtTheCapWithoutReadingOn) {
    Transport net(server.origin());
    EXPECT_THROW(net.api("/api/v2/endless"), ApiError);
    // The server only got rid of what fits in the cap and the socket buffers.
    EXPECT_LT(endless_sent.load(), 64u * 1024 * 1024);
}

// A reply that is not JSON reaches the member as one sentence, never as the
// parser's lines quoting the server's bytes.
TEST(UnreadableReply, OneSentenceWhateverTheParserSaw) {
    const std::vector<std::pair<const char*, std::string>> bodies = {
        {"cut JSON", R"({"games": [)"},
        {"HTML", "<html>\n<body>Bad gateway</body>\n</html>"},
        {"invalid UTF-8", "\"\xff\xfe\""},
        {"too deep", std::string(200, '[') + std::string(200, ']')},
        {"trailing text", R"({"ok": true} and then <script>alert(1)</script>)"},
        {"a lone byte-order mark", "\xEF\xBB\xBF"},
    };
    for (const auto& [what, body] : bodies) {
        TestServer server;
        server.http().Get("/api/v2/catalog", [body = body](const httplib::Request&, httplib::Response& res) {
            res.set_content(body, "application/json");
        });
        server.start();
        Transport net(server.origin());
        try {
            net.api(endpoints::CATALOG);
            ADD_FAILURE() << what << ": accepted";
        } catch (const ApiError& e) {
            EXPECT_STREQ(e.what(), "The server sent a reply that could not be read.") << what;
            EXPECT_EQ(e.status, 200) << what;
        }
    }
}

TEST_F(RequestTest, InvalidPathsAreRefusedBeforeSending) {
    Transport net(server.origin());
    for (const char* path :
         {"api/v2/me", "/api/v1/me", "//evil.example/api/v2/me", "https://evil.example/api/v2/me",
          "/api/v2/a b", "/api/v2/me\r\nX-Injected: 1", ""}) {
        try {
            net.api(path);
            ADD_FAILURE() << "accepted " << path;
        } catch (const ApiError& e) {
            EXPECT_EQ(e.status, 0);
            EXPECT_STREQ(e.what(), "Invalid API path.");
        }
    }
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(RequestTest, OwnRedirectIsNotFollowed) {
    Transport net(server.origin());
    try {
        net.api("/api/v2/moved");
        ADD_FAILURE() << "redirect followed";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.status, 302);
        EXPECT_STREQ(e.what(), "Server request failed.");
    }
    EXPECT_EQ(server.hits("/api/v2/echo"), 0u);
}

TEST_F(RequestTest, NothingListeningIsStatusZero) {
    Transport net("http://127.0.0.1:" + std::to_string(test::closed_port()));
    try {
        net.api("/api/v2/me");
        ADD_FAILURE() << "a closed port answered";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.status, 0);
        EXPECT_STREQ(e.what(), UNREACHABLE_MESSAGE);
    }
}

TEST_F(RequestTest, NoStatusBeforeTheTimeoutIsStatusZero) {
    Transport net(server.origin());
    try {
        net._open(server.origin() + "/api/v2/stall", "GET", std::nullopt, std::chrono::milliseconds(200));
        ADD_FAILURE() << "a stalled server answered";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.status, 0);
        EXPECT_STREQ(e.what(), UNREACHABLE_MESSAGE);
    }
}

// --- Error statuses and their "detail" ----------------------------------------

struct StatusCase {
    int status;
    std::string body;
    std::string message;
};

std::string padded_detail_json(std::size_t total) {
    // {"detail": "padded", "pad": "xxx..."} of exactly `total` bytes.
    std::string head = R"({"detail": "padded", "pad": ")";
    std::string tail = R"("})";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

std::string repeat(const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

const std::vector<StatusCase>& status_cases() {
    static const std::vector<StatusCase> cases = {
        {404, R"({"detail": "Game not found"})", "Game not found"},
        {500, "<html><body>Internal error</body></html>", "Server request failed."},
        {403, R"(["detail", "x"])", "Access denied."},
        {401, "", "Your session expired or was revoked. Sign in again."},
        {429, R"({"detail": 5})", "Server request limit reached. Please wait before retrying."},
        {404, R"({"error": "x"})", "The requested item was not found."},
        {418, R"({"detail": null})", "Server request failed."},
        {400, "{\"detail\": \"" + repeat("\xC3\xA9", 800) + "\"}", repeat("\xC3\xA9", 500)},
        {400, padded_detail_json(65536), "padded"},
        {400, padded_detail_json(65537), "Server request failed."},
        {409, R"({"detail": "Stale revision."})", "Stale revision."},
        {302, R"({"detail": "Moved elsewhere."})", "Moved elsewhere."},
    };
    return cases;
}

class StatusTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(StatusTest, MessageComesFromTheTableOrTheDetail) {
    const StatusCase& c = status_cases().at(GetParam());
    TestServer server;
    server.http().Get("/api/v2/case", [&](const httplib::Request&, httplib::Response& res) {
        res.status = c.status;
        res.set_content(c.body, "application/json");
        if (c.status == 302) res.set_header("Location", "/api/v2/elsewhere");
    });
    server.start();
    Transport net(server.origin());
    try {
        net.api("/api/v2/case");
        ADD_FAILURE() << "status " << c.status << " did not fail";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(server.hits("/api/v2/elsewhere"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Statuses, StatusTest, ::testing::Range<std::size_t>(0, 12));

// --- Redirects and the token across hosts ------------------------------------

class CrossHostTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new test::TempFolder();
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

TEST_F(CrossHostTest, TokenGoesOnlyToTheSignedInOrigin) {
    TestServer origin("127.0.0.1");
    TestServer other_port("127.0.0.1");
    TestServer other_host("127.0.0.2");
    for (TestServer* s : {&origin, &other_port, &other_host}) {
        s->http().Get("/api/v2/echo", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{}", "application/json");
        });
        s->start();
    }
    Transport net(origin.origin());
    net.token.set("secret-token");
    net.api("/api/v2/echo");
    const std::string localhost = "http://localhost:" + std::to_string(origin.port());
    for (const std::string& url : {other_port.origin() + "/api/v2/echo", other_host.origin() + "/api/v2/echo",
                                   localhost + "/api/v2/echo"}) {
        net._open(url)->close();
    }
    auto mine = origin.seen();
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].authorization, "Bearer secret-token");
    EXPECT_FALSE(mine[1].authorization) << "same server under another name";
    for (TestServer* s : {&other_port, &other_host}) {
        auto seen = s->seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_FALSE(seen[0].authorization);
        EXPECT_EQ(seen[0].user_agent, "OxleLibrary/2.0.0-preview.6");
    }
}

TEST_F(CrossHostTest, OtherHostsRedirectOnlyToHttpsAndNeverCarryTheToken) {
    TestServer origin("127.0.0.1", tls);
    TestServer plain("127.0.0.1");
    TestServer outside("127.0.0.2", tls);
    origin.http().Get("/api/v2/files", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("own bytes", "application/octet-stream");
    });
    plain.http().Get("/pkg.zip", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("plain bytes", "application/octet-stream");
    });
    origin.start();
    plain.start();
    outside.http().Get("/to-plain", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(plain.origin() + "/pkg.zip", 302);
    });
    outside.http().Get("/to-origin", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(origin.origin() + "/api/v2/files?path=a", 307);
    });
    outside.start();

    Transport net(origin.origin());
    net.use_ca_file(tls->ca_cert);
    net.token.set("secret-token");
    try {
        net._open(outside.origin() + "/to-plain");
        ADD_FAILURE() << "followed a redirect to plain HTTP";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.status, 302);
        EXPECT_STREQ(e.what(), "Refused an insecure download redirect.");
    }
    EXPECT_TRUE(plain.seen().empty());

    auto response = net._open(outside.origin() + "/to-origin");
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->read_up_to(100), "own bytes");
    auto seen = origin.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].authorization) << "the token followed a redirect";
    EXPECT_FALSE(outside.seen().at(0).authorization);
}

TEST_F(CrossHostTest, UntrustedCertificateIsUnreachable) {
    TestServer secure("127.0.0.1", tls);
    secure.http().Get("/api/v2/echo", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{}", "application/json");
    });
    secure.start();
    Transport net(secure.origin());  // the system store does not know our authority
    try {
        net.api("/api/v2/echo");
        ADD_FAILURE() << "an unknown certificate was accepted";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.status, 0);
    }
    net.use_ca_file(tls->ca_cert);
    EXPECT_TRUE(net.api("/api/v2/echo").has_value());
}

}  // namespace
}  // namespace oxle
