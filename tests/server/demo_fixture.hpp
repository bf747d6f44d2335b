#pragma once
#include "server_process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

namespace oxle::test {

// Password hashing at full strength costs seconds per hash under the
// sanitizers; most cases lower it with the server's test-only setting. The
// full count is checked on its own.
inline const std::map<std::string, std::string> FAST_HASHING = {{"OXLE_PBKDF2_ITERATIONS", "2000"}};

// One demo server per test, with the accounts it printed.
class DemoServer : public ::testing::Test {
  protected:
    void SetUp() override {
        server = std::make_unique<ServerProcess>(
            dir.path() / "data", std::vector<std::string>{"--listen", "127.0.0.1:0", "--demo"}, FAST_HASHING);
        member = server->account("demo member: ");
        admin = server->account("demo administrator: ");
        join_code = server->account("demo join code: ").first;
    }
    void TearDown() override {
        // A clean exit on SIGTERM; a sanitizer report in the server would fail here.
        if (server) {
            EXPECT_EQ(server->stop(SIGTERM), 0);
        }
    }
    std::filesystem::path data() const { return dir.path() / "data"; }

    TempDir dir;
    std::unique_ptr<ServerProcess> server;
    std::pair<std::string, std::string> member, admin;
    std::string join_code;
};

}  // namespace oxle::test
