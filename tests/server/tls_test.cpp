// The server over HTTPS with a certificate authority made for the test.
#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_tls.hpp"

namespace oxle::test {
namespace {

// Signs in over HTTPS with a client that knows the test authority, then shows that a client
// without it gets no reply. Port 0 lets the system choose, so the real port is read from the
// started process.
TEST(ServerTls, ServesHttpsWithTheGivenCertificate) {
    TempFolder dir;
    const TestTls tls = make_test_tls(dir / "tls");
    auto p = [](const std::filesystem::path& file) { return file.string(); };

    ServerProcess server(
        dir.path() / "data",
        {"--listen", "127.0.0.1:0", "--demo", "--tls-cert", p(tls.server_cert), "--tls-key",
         p(tls.server_key)},
        {{"OXLE_DEMO_MEMBER_PASSWORD", "member password"}, {"OXLE_PBKDF2_ITERATIONS", "2000"}});
    // rfind with position 0 matches only at the very start, which makes this a prefix test.
    ASSERT_EQ(server.origin().rfind("https://127.0.0.1:", 0), 0u) << server.origin();

    httplib::SSLClient trusted("127.0.0.1", server.port());
    trusted.set_ca_cert_path(p(tls.ca_cert));
    trusted.enable_server_certificate_verification(true);
    auto reply = trusted.Post("/api/v2/login", R"({"username": "player", "password": "member password"})",
                              "application/json");
    ASSERT_TRUE(reply) << httplib::to_string(reply.error());
    EXPECT_EQ(reply->status, 200);

    // A client that does not trust the test authority refuses the connection.
    httplib::SSLClient stranger("127.0.0.1", server.port());
    stranger.set_ca_cert_path(p(tls.server_cert));  // not an authority
    stranger.enable_server_certificate_verification(true);
    // A result is false only when no HTTP response came. Even a 401 would make it true, so this
    // proves that the connection itself failed.
    EXPECT_FALSE(stranger.Get("/api/v2/me"));
    EXPECT_EQ(server.stop(), 0);
}

TEST(ServerTls, RefusesToStartWithAMissingKey) {
    TempFolder dir;
    ServerProcess* started = nullptr;
    EXPECT_THROW(
        started = new ServerProcess(
            dir.path() / "data", {"--listen", "127.0.0.1:0", "--tls-cert", (dir.path() / "none.pem").string(),
                                  "--tls-key", (dir.path() / "none.key").string()}),
        std::runtime_error);
    // The pointer is still null when the constructor throws, and deleting null does nothing. If
    // the server did start, this ends it.
    delete started;
}

}  // namespace
}  // namespace oxle::test
