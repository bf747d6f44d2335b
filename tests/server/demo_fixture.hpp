#pragma once
#include "server_process.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace oxle::test {

// One demo server per test, with the accounts it printed.
class DemoServer : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<ServerProcess>(dir.path() / "data",
                                                 std::vector<std::string>{"--listen", "127.0.0.1:0", "--demo"});
        member = server->account("demo member: ");
        admin = server->account("demo administrator: ");
        join_code = server->account("demo join code: ").first;
    }
    std::filesystem::path data() const { return dir.path() / "data"; }

    TempDir dir;
    std::unique_ptr<ServerProcess> server;
    std::pair<std::string, std::string> member, admin;
    std::string join_code;
};

}  // namespace oxle::test
