#pragma once
// A GoogleTest fixture around the reference server's demo library: one
// server per test, with the accounts it printed. Header-only, so the support
// library itself stays free of any test framework.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include "support/server_process.hpp"

namespace oxle::test {

class DemoServer : public ::testing::Test {
  protected:
    void SetUp() override {
        server = start_demo(data());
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
    std::filesystem::path data() const { return dir / "data"; }

    TempFolder dir;
    std::unique_ptr<ServerProcess> server;
    std::pair<std::string, std::string> member, admin;
    std::string join_code;
};

}  // namespace oxle::test
