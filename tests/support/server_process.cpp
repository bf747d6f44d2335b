/*
 * Runs the server program as a child process and talks to it over HTTP. The constructor spawns it,
 * reads its standard output until it announces its address, and keeps the earlier lines as the
 * banner, from which account() later picks names and passwords. Calls go to the announced origin,
 * and stop() signals the child, reaps it and marks it as gone. Standard error goes to a log file
 * beside the data folder, which is quoted when the start fails or the exit is unexpected.
 */
#include "support/server_process.hpp"

#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace oxle::test {

std::string server_program() {
    // An empty variable counts as unset and falls through to the path set at build time, if there
    // is one.
    if (const char* set = std::getenv("OXLE_SERVER_BIN"); set != nullptr && *set != '\0') return set;
#ifdef OXLE_DEFAULT_SERVER_BIN
    return OXLE_DEFAULT_SERVER_BIN;
#else
    throw std::runtime_error("OXLE_SERVER_BIN does not name the server program");
#endif
}

json Reply::value() const {
    return json::parse(body);
}

// Never throws on a body that is not JSON: the raw body comes back inside a marker, so a failed
// comparison in a test shows what the server really sent.
std::string Reply::detail() const {
    try {
        json v = json::parse(body);
        if (v.is_object() && v.contains("detail") && v["detail"].is_string()) return v["detail"];
    } catch (const json::exception&) {
    }
    return "<no detail: " + body + ">";
}

ServerProcess::ServerProcess(const std::filesystem::path& data, std::vector<std::string> args,
                             std::map<std::string, std::string> env) {
    // The pointers in `argv` point into these strings, so the vector must be complete before they
    // are taken; a later insertion could move the text. The same holds for `env_text` and `envp`.
    std::vector<std::string> argv_text = {server_program(), "--data", data.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The test's environment without any OXLE_ setting, plus the given ones.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "OXLE_", 5) != 0) env_text.emplace_back(*e);
    for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    // With O_CLOEXEC the child loses both original pipe ends at exec. The copy made by dup2 onto
    // descriptor 1 does not carry the flag and so survives as its standard output.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::string log = data.string() + ".log";
    log_ = log;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While the parent holds a write end, the pipe never reports end of file. Closing it lets the
    // loop below notice at once a server that dies early, instead of waiting out the deadline.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        throw std::runtime_error("cannot start " + argv_text[0]);
    }

    // Read lines until "listening on", within a generous deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::string pending;
    char buffer[4096];
    while (origin_.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        // The remaining time is worked out anew on each pass, so the 120 seconds bound the whole
        // start and not each single read.
        pollfd p{out[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t nl;
        // One read may bring several lines or end inside one; the unfinished tail stays in
        // `pending` until its newline arrives.
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (line.rfind("listening on ", 0) == 0)
                origin_ = line.substr(13);
            else
                banner_.push_back(line);
        }
    }
    close(out[0]);
    if (origin_.empty()) {
        // A constructor that throws gets no destructor call, so the child has to be killed and
        // reaped here.
        stop(SIGKILL);
        throw std::runtime_error("the server did not start: " + read_file(log));
    }
    port_ = std::stoi(origin_.substr(origin_.rfind(':') + 1));
}

ServerProcess::~ServerProcess() {
    if (pid_ > 0) stop(SIGKILL);
}

// Words that are absent come back empty, so a line with a single value, like the join code, has it
// in `first`.
std::pair<std::string, std::string> ServerProcess::account(const std::string& prefix) const {
    for (const auto& line : banner_) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::istringstream words(line.substr(prefix.size()));
        std::string name, password;
        words >> name >> password;
        return {name, password};
    }
    throw std::runtime_error("no banner line " + prefix);
}

int ServerProcess::stop(int signal) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Marks the child as reaped: another stop() returns -1 without signalling a process id that
    // the system may have reused, and the destructor does nothing.
    pid_ = -1;
    // A normal exit gives its status, 0 or more; death by a signal gives the negative number, so
    // SIGKILL yields -9.
    const int result = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    // An unclean end (other than the signal asked for) is a fault of the server:
    // show what it said on the way.
    if (result != 0 && result != -signal)
        std::fprintf(stderr, "server exited with %d; its standard error:\n%s\n", result,
                     read_file(log_).c_str());
    return result;
}

// Opens a new client for each call, so no connection is carried over. `body` is ignored for GET
// and DELETE, and an unlisted method throws. If no response arrives, the reply keeps status 0.
Reply ServerProcess::call(const std::string& method, const std::string& path, const std::string& token,
                          const std::string& body) {
    httplib::Client client(origin_);
    // The path goes out as given, so callers must percent-encode it themselves.
    client.set_url_encode(false);
    client.set_read_timeout(60, 0);
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    httplib::Result result{nullptr, httplib::Error::Unknown};
    const char* type = "application/json";
    if (method == "GET")
        result = client.Get(path, headers);
    else if (method == "POST")
        result = client.Post(path, headers, body, type);
    else if (method == "PUT")
        result = client.Put(path, headers, body, type);
    else if (method == "PATCH")
        result = client.Patch(path, headers, body, type);
    else if (method == "DELETE")
        result = client.Delete(path, headers);
    else
        throw std::logic_error("method " + method);
    Reply reply;
    if (!result) return reply;
    reply.status = result->status;
    reply.body = result->body;
    reply.headers = result->headers;
    return reply;
}

std::string ServerProcess::login(const std::string& name, const std::string& password,
                                 const std::string& device) {
    Reply r = call("POST", "/api/v2/login", "",
                   json{{"username", name}, {"password", password}, {"device", device}});
    if (r.status != 200)
        throw std::runtime_error("sign-in failed: " + std::to_string(r.status) + " " + r.body);
    return r.value().at("access_token").get<std::string>();
}

std::unique_ptr<ServerProcess> start_demo(const std::filesystem::path& data,
                                          const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> all = env;
    all.insert(FAST_HASHING.begin(), FAST_HASHING.end());  // keeps the caller's values
    return std::make_unique<ServerProcess>(
        data, std::vector<std::string>{"--listen", "127.0.0.1:0", "--demo"}, std::move(all));
}

ReferenceServer::ReferenceServer(const std::map<std::string, std::string>& env)
    : process_(start_demo(folder_ / "data", env)) {}

}  // namespace oxle::test
