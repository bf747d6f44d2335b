#pragma once
// The real reference server as a child process: started with a data folder
// on a loopback port the system chose, ready once it printed its
// "listening on" line, spoken to over HTTP, and stopped with a signal.
// Free of any test framework, so GoogleTest and QtTest code can both use it;
// failures to start are std::runtime_error.
#include <httplib.h>
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/files.hpp"

namespace oxle::test {

using json = nlohmann::ordered_json;

// The server program to start: $OXLE_SERVER_BIN when set, else the one this
// build made.
std::string server_program();

// Password hashing at full strength costs seconds per hash under the
// sanitizers; most tests lower it with the server's test-only setting.
inline const std::map<std::string, std::string> FAST_HASHING = {{"OXLE_PBKDF2_ITERATIONS", "2000"}};

struct Reply {
    int status = 0;  // 0: no reply
    std::string body;
    httplib::Headers headers;
    json value() const;          // the body parsed as JSON
    std::string detail() const;  // the "detail" of an error body
};

class ServerProcess {
  public:
    // `args` follow "--data <folder>"; `env` adds variables to the test's own
    // (without any OXLE_ variable the test itself was given).
    ServerProcess(const std::filesystem::path& data, std::vector<std::string> args,
                  std::map<std::string, std::string> env = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    const std::string& origin() const { return origin_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // Lines printed on standard output before the "listening on" line.
    const std::vector<std::string>& banner() const { return banner_; }
    // The second and third word of the first banner line that starts with `prefix`.
    std::pair<std::string, std::string> account(const std::string& prefix) const;

    // Sends `signal` and waits for the exit; returns the exit status (or -signal).
    int stop(int signal = SIGTERM);

    Reply call(const std::string& method, const std::string& path, const std::string& token = {},
               const std::string& body = {});
    Reply call(const std::string& method, const std::string& path, const std::string& token,
               const json& body) {
        return call(method, path, token, body.dump());
    }
    // Signs in and returns the access token; throws when the server refuses.
    std::string login(const std::string& name, const std::string& password,
                      const std::string& device = "test box");

  private:
    pid_t pid_ = -1;
    std::string log_;  // the server's standard error
    std::string origin_;
    int port_ = 0;
    std::vector<std::string> banner_;
};

// The server with its demo library on 127.0.0.1 and a free port, keeping its
// data in `data`; `env` adds to (and overrides) FAST_HASHING.
std::unique_ptr<ServerProcess> start_demo(const std::filesystem::path& data,
                                          const std::map<std::string, std::string>& env = {});

// A demo server in a temporary data folder of its own, with the accounts it
// printed. Stopped (and its folder removed) with the object.
class ReferenceServer {
  public:
    explicit ReferenceServer(const std::map<std::string, std::string>& env = {});

    ServerProcess& process() { return *process_; }
    const std::string& origin() const { return process_->origin(); }
    std::filesystem::path data() const { return folder_ / "data"; }
    // Name and password of the demo member and of the demo administrator.
    std::pair<std::string, std::string> member() const { return process_->account("demo member: "); }
    std::pair<std::string, std::string> admin() const { return process_->account("demo administrator: "); }
    std::string join_code() const { return process_->account("demo join code: ").first; }
    int stop(int signal = SIGTERM) { return process_->stop(signal); }

  private:
    TempFolder folder_;  // outlives the process
    std::unique_ptr<ServerProcess> process_;
};

}  // namespace oxle::test
