#pragma once
// A reference server with one administrator and no demo library, restartable
// over the same data folder, for the storage tests: links, kills, full disks.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <memory>

#include "state/state.hpp"
#include "support/server_process.hpp"

namespace oxle::test {

inline const std::string UPLOAD_PATH = "/api/v2/admin/uploads";
inline const std::string DOCUMENT_PATH = "/api/v2/admin/documents/";

class StorageServer : public ::testing::Test {
  protected:
    void TearDown() override {
        if (server) server->stop(SIGKILL);
    }
    std::filesystem::path data() const { return dir.path() / (data_root_ + data_suffix_); }
    // The next start uses a new, empty data folder (one per case of a table).
    void fresh_data() {
        data_suffix_ = "-" + std::to_string(++cases_);
        token.clear();
    }
    std::filesystem::path library() const { return library_.empty() ? data() / "library" : library_; }
    // Starts (or restarts) the server; a first start creates the administrator.
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--listen", "127.0.0.1:0",          "--admin",
                                         "keeper",   "--upload-chunk-bytes", "4096"};
        if (!library_.empty()) args.insert(args.end(), {"--library", library_.string()});
        args.insert(args.end(), extra.begin(), extra.end());
        auto env = FAST_HASHING;
        env["OXLE_ADMIN_PASSWORD"] = "keeper-password-1";
        server = std::make_unique<ServerProcess>(data(), args, env);
        if (token.empty()) token = server->login("keeper", "keeper-password-1");
    }
    // A kill of the real process, as a crash or power loss would stop it.
    void kill_and_restart() {
        server->stop(SIGKILL);
        start();
    }
    // Runs SQL on the database file (the server stopped or not).
    void sql(const std::string& statement) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((data() / "library.sqlite3").c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << statement;
        sqlite3_close(db);
    }

    Reply publish(const std::string& name, std::int64_t revision, const json& document) {
        return server->call("PUT", DOCUMENT_PATH + name, token,
                            json{{"revision", revision}, {"document", document}});
    }
    json record(const std::string& name) {
        Reply r = server->call("GET", DOCUMENT_PATH + name, token);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status == 200 ? r.value() : json::object();
    }
    // A library file as members fetch it.
    Reply member_file(const std::string& path) {
        return server->call("GET", "/api/v2/files?path=" + path, token);
    }

    // Creates an upload of `bytes` at `path`: the reply.
    Reply create(const std::string& path, const std::string& bytes) {
        return server->call("POST", UPLOAD_PATH, token,
                            json{{"path", path}, {"size", bytes.size()}, {"sha256", sha256_hex(bytes)}});
    }
    // Sends every byte in 4 KiB chunks; false when a chunk was refused.
    bool send_bytes(const std::string& id, const std::string& bytes) {
        std::uint64_t offset = 0;
        for (int rounds = 0; offset < bytes.size() && rounds < 100000; ++rounds) {
            Reply r = server->call("PUT", UPLOAD_PATH + "/" + id + "/chunk?offset=" + std::to_string(offset),
                                   token, bytes.substr(offset, 4096));
            if (r.status != 200) return false;
            offset = r.value()["offset"];
        }
        return offset == bytes.size();
    }
    json upload_status(const std::string& id) {
        Reply r = server->call("GET", UPLOAD_PATH + "/" + id, token);
        return r.status == 200 ? r.value() : json{{"status", r.status}};
    }
    std::filesystem::path staging(const std::string& id) const { return data() / "uploads" / (id + ".part"); }

    TempFolder dir;
    std::filesystem::path library_;  // set before start() for a library elsewhere
    std::unique_ptr<ServerProcess> server;
    std::string token;

  private:
    std::string data_suffix_;

  protected:
    std::string data_root_ = "data";  // under `dir`
    int cases_ = 0;
};

// Some bytes of a given size.
inline std::string bytes_of(std::size_t size, char seed = 'a') {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + (i * 7 + i / 251) % 26);
    return bytes;
}

}  // namespace oxle::test
