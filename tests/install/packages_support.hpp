#pragma once
// Shared pieces of the prerequisite and installation tests: ZIP archives made
// at test time, a loopback library server that serves them, and a data folder
// with a State, a Transport and (through the caller) a Library.
#include <gtest/gtest.h>
#include <httplib.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "state/json.hpp"
#include "support/environment.hpp"
#include "support/files.hpp"
#include "support/waiting.hpp"

namespace oxle::test {

namespace fs = std::filesystem;

struct ZipMember {
    std::string name;
    std::string data;
    unsigned mode = 0100644;  // Unix mode stored in the external attributes
};

// A ZIP archive holding `members`, in order, as bytes.
inline std::string make_zip(const std::vector<ZipMember>& members, bool store = false) {
    TempFolder scratch;
    fs::path file = scratch / "archive.zip";
    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        throw std::runtime_error("zip_open failed");
    }
    for (const ZipMember& member : members) {
        zip_int64_t index = -1;
        if (!member.name.empty() && member.name.back() == '/') {
            index =
                zip_dir_add(archive, member.name.substr(0, member.name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* source = zip_source_buffer(archive, member.data.data(), member.data.size(), 0);
            index = zip_file_add(archive, member.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            if (index >= 0 && store) {
                zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
            }
        }
        if (index < 0) {
            throw std::runtime_error(std::string("zip add failed: ") + zip_strerror(archive));
        }
        zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(member.mode) << 16);
    }
    if (zip_close(archive) != 0) {
        throw std::runtime_error(std::string("zip_close failed: ") + zip_strerror(archive));
    }
    return read_file(file);
}

// A library server on a loopback port chosen by the system. Files are served
// at "/api/v2/files?path=<library path>"; every request is counted per path.
class LibraryServer {
  public:
    struct File {
        File(std::string bytes = {}, int status = 200, std::shared_ptr<Gate> gate = {},
             std::size_t hold_after = 0)
            : bytes(std::move(bytes)), status(status), gate(std::move(gate)), hold_after(hold_after) {}
        std::string bytes;
        int status;
        // Sent after the first `hold_after` bytes only once this gate opens.
        std::shared_ptr<Gate> gate;
        std::size_t hold_after;
        // Called (on the server thread) before the reply is made.
        std::function<void()> before;
    };

    LibraryServer() {
        server_.Get("/api/v2/files", [this](const httplib::Request& request, httplib::Response& response) {
            std::string path = request.get_param_value("path");
            File file;
            bool found = false;
            {
                std::lock_guard guard(mutex_);
                ++counts_[path];
                if (auto it = files_.find(path); it != files_.end()) {
                    file = it->second;
                    found = true;
                }
            }
            if (!found) {
                response.status = 404;
                response.set_content(R"({"detail":"Not found."})", "application/json");
                return;
            }
            if (file.before) {
                file.before();
            }
            response.status = file.status;
            if (!file.gate) {
                response.set_content(file.bytes, "application/octet-stream");
                return;
            }
            auto bytes = std::make_shared<std::string>(file.bytes);
            auto gate = file.gate;
            std::size_t hold = file.hold_after;
            response.set_content_provider(
                bytes->size(), "application/octet-stream",
                [bytes, gate, hold](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    if (offset >= hold && !gate->wait()) {
                        return false;
                    }
                    std::size_t end = offset < hold ? std::min(hold, offset + length) : offset + length;
                    end = std::min(end, bytes->size());
                    return sink.write(bytes->data() + offset, end - offset);
                });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // A stop that comes before the loop runs would be lost and the join would hang.
        if (!eventually([this] { return server_.is_running(); })) {
            server_.stop();
            thread_.join();
            throw std::runtime_error("the test library server did not start");
        }
    }
    ~LibraryServer() {
        server_.stop();
        thread_.join();
    }
    LibraryServer(const LibraryServer&) = delete;
    LibraryServer& operator=(const LibraryServer&) = delete;

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The address a catalogue or manifest gives for a library path.
    static std::string address(const std::string& path) {
        std::string out = "/api/v2/files?path=";
        for (char c : path) {
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' || c == '~') {
                out += c;
            } else {
                char buffer[4];
                std::snprintf(buffer, sizeof buffer, "%%%02X", static_cast<unsigned char>(c));
                out += buffer;
            }
        }
        return out;
    }

    void put(const std::string& path, File file) {
        std::lock_guard guard(mutex_);
        files_[path] = std::move(file);
    }
    void put(const std::string& path, std::string bytes) { put(path, File(std::move(bytes))); }
    void put_json(const std::string& path, const Json& value) { put(path, value.dump()); }
    int count(const std::string& path) {
        std::lock_guard guard(mutex_);
        return counts_[path];
    }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, File> files_;
    std::map<std::string, int> counts_;
};

// Every regular file under `folder` (relative path -> bytes); links and
// folders are listed with a marker so changes to them show up too.
inline std::map<std::string, std::string> tree_of(const fs::path& folder) {
    std::map<std::string, std::string> out;
    if (!fs::exists(folder)) {
        return out;
    }
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        std::string key = fs::relative(it->path(), folder).generic_string();
        auto status = it->symlink_status();
        if (fs::is_symlink(status)) {
            out[key] = "<link " + fs::read_symlink(it->path()).string() + ">";
        } else if (fs::is_directory(status)) {
            out[key + "/"] = "<dir>";
        } else {
            out[key] = read_file(it->path());
        }
    }
    return out;
}

// Folders beside `target` whose names start with target's name + `marker`.
inline std::vector<fs::path> siblings(const fs::path& target, const std::string& marker) {
    std::vector<fs::path> out;
    if (!fs::exists(target.parent_path())) {
        return out;
    }
    std::string prefix = target.filename().string() + marker;
    for (const auto& entry : fs::directory_iterator(target.parent_path())) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0) {
            out.push_back(entry.path());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Entries of `folder` whose names start with `prefix`.
inline std::vector<fs::path> entries_starting(const fs::path& folder, const std::string& prefix) {
    std::vector<fs::path> out;
    if (!fs::exists(folder)) {
        return out;
    }
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0) {
            out.push_back(entry.path());
        }
    }
    return out;
}

}  // namespace oxle::test
