// The server over HTTPS with a certificate authority made for the test.
#include "server_process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace oxle::test {
namespace {

void run(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

TEST(ServerTls, ServesHttpsWithTheGivenCertificate) {
    TempDir dir;
    auto p = [&](const char* name) { return (dir.path() / name).string(); };
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=OxleTestCA -keyout " + p("ca.key") +
        " -out " + p("ca.pem") +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
    run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + p("server.key") + " -out " +
        p("server.csr"));
    {
        std::FILE* ext = std::fopen(p("ext.cnf").c_str(), "w");
        std::fputs("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n",
                   ext);
        std::fclose(ext);
    }
    run("openssl x509 -req -in " + p("server.csr") + " -CA " + p("ca.pem") + " -CAkey " + p("ca.key") +
        " -CAcreateserial -days 2 -out " + p("server.pem") + " -extfile " + p("ext.cnf"));

    ServerProcess server(
        dir.path() / "data",
        {"--listen", "127.0.0.1:0", "--demo", "--tls-cert", p("server.pem"), "--tls-key", p("server.key")},
        {{"OXLE_DEMO_MEMBER_PASSWORD", "member password"}, {"OXLE_PBKDF2_ITERATIONS", "2000"}});
    ASSERT_EQ(server.origin().rfind("https://127.0.0.1:", 0), 0u) << server.origin();

    httplib::SSLClient trusted("127.0.0.1", server.port());
    trusted.set_ca_cert_path(p("ca.pem"));
    trusted.enable_server_certificate_verification(true);
    auto reply = trusted.Post("/api/v2/login", R"({"username": "player", "password": "member password"})",
                              "application/json");
    ASSERT_TRUE(reply) << httplib::to_string(reply.error());
    EXPECT_EQ(reply->status, 200);

    // A client that does not trust the test authority refuses the connection.
    httplib::SSLClient stranger("127.0.0.1", server.port());
    stranger.set_ca_cert_path(p("server.pem"));  // not an authority
    stranger.enable_server_certificate_verification(true);
    EXPECT_FALSE(stranger.Get("/api/v2/me"));
    EXPECT_EQ(server.stop(), 0);
}

TEST(ServerTls, RefusesToStartWithAMissingKey) {
    TempDir dir;
    ServerProcess* started = nullptr;
    EXPECT_THROW(
        started = new ServerProcess(
            dir.path() / "data", {"--listen", "127.0.0.1:0", "--tls-cert", (dir.path() / "none.pem").string(),
                                  "--tls-key", (dir.path() / "none.key").string()}),
        std::runtime_error);
    delete started;
}

}  // namespace
}  // namespace oxle::test
