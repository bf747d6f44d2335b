#pragma once
// Starts the real server program as a child process with a temporary data
// folder, waits for its "listening on" line, and speaks HTTP to it.
#include <httplib.h>
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace oxle::test {

using json = nlohmann::ordered_json;

// A fresh folder under the system temp folder, removed with the object.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

struct Reply {
    int status = 0;  // 0: no reply
    std::string body;
    httplib::Headers headers;
    json value() const;          // the body parsed as JSON
    std::string detail() const;  // the "detail" of an error body
};

class ServerProcess {
  public:
    // `args` follow "--data <folder>"; `env` adds variables to the test's own.
    ServerProcess(const std::filesystem::path& data, std::vector<std::string> args,
                  std::map<std::string, std::string> env = {});
    ~ServerProcess();

    const std::string& origin() const { return origin_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // Lines printed on standard output before the "listening on" line.
    const std::vector<std::string>& banner() const { return banner_; }
    // The second and third word of the first banner line that starts with `prefix`.
    std::pair<std::string, std::string> account(const std::string& prefix) const;

    // Sends `signal` and waits for the exit; returns the exit status (or -signal).
    int stop(int signal = 15);

    Reply call(const std::string& method, const std::string& path, const std::string& token = {},
               const std::string& body = {});
    Reply call(const std::string& method, const std::string& path, const std::string& token,
               const json& body) {
        return call(method, path, token, body.dump());
    }
    // Signs in and returns the access token, failing the test otherwise.
    std::string login(const std::string& name, const std::string& password,
                      const std::string& device = "test box");

  private:
    pid_t pid_ = -1;
    std::string origin_;
    int port_ = 0;
    std::vector<std::string> banner_;
};

std::string sha256_hex(const std::string& data);
std::string read_file(const std::filesystem::path& file);

}  // namespace oxle::test
