// Serving library files by their library path, never anything outside the folder.
#include "http.hpp"
#include "library.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

namespace oxle::server {

std::string library_path_problem(std::string_view relative) {
    if (relative.empty()) return "Give a library path.";
    if (relative.size() > 4096) return "The library path is too long.";
    if (relative.find('\0') != std::string_view::npos) return "Invalid library path.";
    if (relative.find('\\') != std::string_view::npos) return "Invalid library path.";
    if (relative.front() == '/') return "Invalid library path.";
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        std::string_view part = relative.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return "Invalid library path.";
        start = end + 1;
    }
    return {};
}

std::string form_encode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

std::string library_file_address(std::string_view relative) {
    return "/api/v2/files?path=" + form_encode(relative);
}

std::filesystem::path write_library_file(Context& ctx, const std::string& relative, std::string_view bytes) {
    if (auto problem = library_path_problem(relative); !problem.empty()) throw std::invalid_argument(problem);
    std::filesystem::path target = ctx.library / relative;
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::path temp = target;
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) throw std::runtime_error("Cannot write " + temp.string());
    }
    std::filesystem::rename(temp, target);
    return target;
}

namespace {

constexpr std::size_t READ_BYTES = 1 << 20;

struct OpenFile {
    int fd = -1;
    std::vector<char> buffer;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

bool inside_folder(const std::filesystem::path& root, const std::filesystem::path& path) {
    auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return r == root.end();
}

std::string content_type(const std::string& path) {
    auto ends = [&](const char* suffix) {
        std::string s = suffix;
        return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
    };
    if (ends(".png")) return "image/png";
    if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
    if (ends(".json")) return "application/json";
    if (ends(".zip")) return "application/zip";
    return "application/octet-stream";
}

void get_file(Context& ctx, const httplib::Request& req, httplib::Response& res) {
    Caller caller = authenticate(ctx, req);
    if (!req.has_param("path")) throw HttpError(400, "Give a library path.");
    std::string relative = req.get_param_value("path");
    if (auto problem = library_path_problem(relative); !problem.empty()) throw HttpError(400, problem);

    std::error_code ec;
    std::filesystem::path real = std::filesystem::canonical(ctx.library / relative, ec);
    if (ec) throw HttpError(404, "File not found.");
    // A link inside the library may point anywhere; only what resolves inside is served.
    if (!inside_folder(ctx.library, real)) throw HttpError(403, "That path leads outside the library.");

    auto file = std::make_shared<OpenFile>();
    file->fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat info {};
    if (file->fd < 0 || ::fstat(file->fd, &info) != 0 || !S_ISREG(info.st_mode))
        throw HttpError(404, "File not found.");
    if (relative.rfind("downloads/", 0) == 0 || relative.rfind("dependencies/", 0) == 0)
        audit(ctx, caller.user_id, "file_access", relative);

    res.status = 200;
    res.set_content_provider(static_cast<std::size_t>(info.st_size), content_type(relative),
                             [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 if (file->buffer.empty()) file->buffer.resize(READ_BYTES);
                                 std::size_t want = std::min(length, READ_BYTES);
                                 ssize_t got =
                                     ::pread(file->fd, file->buffer.data(), want, static_cast<off_t>(offset));
                                 if (got <= 0)
                                     return false;  // the file shrank or failed: end the response short
                                 return sink.write(file->buffer.data(), static_cast<std::size_t>(got));
                             });
}

}  // namespace

void add_file_routes(httplib::Server& server, Context& ctx) {
    Context* c = &ctx;
    route(server, "GET", "/api/v2/files", [c](const auto& req, auto& res) { get_file(*c, req, res); });
}

}  // namespace oxle::server
