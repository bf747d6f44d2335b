// Serving library files by their library path, never anything outside the folder.
#include "http.hpp"
#include "library.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <regex>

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

namespace {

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

struct Range {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool partial = false;     // answer 206
    bool satisfiable = true;  // false: answer 416
};

// One "bytes=" range of a file of `size` bytes. Several ranges, or anything
// not understood, get the whole file, as a plain 200 answer is always allowed.
Range parse_range(const std::string& header, std::uint64_t size) {
    Range whole{0, size, false, true};
    static const std::regex single(R"(\s*bytes\s*=\s*(\d{0,19})\s*-\s*(\d{0,19})\s*)");
    std::smatch m;
    if (header.empty() || !std::regex_match(header, m, single)) return whole;
    std::string first = m[1], last = m[2];
    if (first.empty() && last.empty()) return whole;
    Range r;
    r.partial = true;
    if (first.empty()) {  // the last N bytes
        std::uint64_t n = std::stoull(last);
        // No last bytes of an empty file exist to send.
        if (n == 0 || size == 0) return Range{0, 0, true, false};
        r.length = std::min(n, size);
        r.offset = size - r.length;
    } else {
        std::uint64_t from = std::stoull(first);
        if (from >= size) return Range{0, 0, true, false};
        std::uint64_t to = last.empty() ? size - 1 : std::min<std::uint64_t>(std::stoull(last), size - 1);
        if (to < from) return whole;  // invalid: ignored
        r.offset = from;
        r.length = to - from + 1;
    }
    return r;
}

// The library folder held open, for opening files beneath it.
struct LibraryFolder {
    explicit LibraryFolder(const std::filesystem::path& path)
        : fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
    ~LibraryFolder() {
        if (fd >= 0) ::close(fd);
    }
    LibraryFolder(const LibraryFolder&) = delete;
    LibraryFolder& operator=(const LibraryFolder&) = delete;
    int fd;
};

// Files are opened without blocking: a FIFO or device placed in the library
// must not hold the server (only regular files are served, checked after).
constexpr int OPEN_FLAGS = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// The quick way, in one system call: a path without any link, resolved
// beneath the library folder. -1 for anything else (a link, a missing file,
// a system without the call), which then takes the long way.
int open_plain(const LibraryFolder& library, const std::string& relative) {
    if (library.fd < 0) return -1;
    open_how how{};
    how.flags = OPEN_FLAGS;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, library.fd, relative.c_str(), &how, sizeof how));
}

// The long way: the path with its links resolved must still lie in the library.
int open_resolved(Context& ctx, const std::string& relative) {
    std::error_code ec;
    std::filesystem::path real = std::filesystem::canonical(ctx.library / relative, ec);
    if (ec) throw HttpError(404, "File not found.");
    // A link inside the library may point anywhere; only what resolves inside is served.
    if (!inside_folder(ctx.library, real)) throw HttpError(403, "That path leads outside the library.");
    int fd = ::open(real.c_str(), OPEN_FLAGS | O_NOFOLLOW);
    if (fd < 0) throw HttpError(404, "File not found.");
    return fd;
}

void get_file(Context& ctx, const LibraryFolder& library, const Request& req, Response& res) {
    Caller caller = authenticate(ctx, req);
    if (!req.has_param("path")) throw HttpError(400, "Give a library path.");
    std::string relative = req.get_param_value("path");
    if (auto problem = library_path_problem(relative); !problem.empty()) throw HttpError(400, problem);
    // The server's own temporary files are never anyone's to read.
    if (reserved_library_path(relative)) throw HttpError(404, "File not found.");

    int fd = open_plain(library, relative);
    if (fd < 0) fd = open_resolved(ctx, relative);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw HttpError(404, "File not found.");
    }
    auto size = static_cast<std::uint64_t>(info.st_size);
    Range range = parse_range(req.header("Range"), size);
    if (!range.satisfiable) {
        ::close(fd);
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        throw HttpError(416, "The requested range is outside the file.");
    }
    if (relative.rfind("downloads/", 0) == 0 || relative.rfind("dependencies/", 0) == 0) {
        try {
            audit_unless_recent(ctx, caller.user_id, "file_access", relative, 600);
        } catch (...) {
            ::close(fd);
            throw;
        }
    }
    res.status = range.partial ? 206 : 200;
    if (range.partial)
        res.set_header("Content-Range", "bytes " + std::to_string(range.offset) + "-" +
                                            std::to_string(range.offset + range.length - 1) + "/" +
                                            std::to_string(size));
    res.set_header("Accept-Ranges", "bytes");
    res.send_file(fd, range.offset, range.length, content_type(relative));
    res.file_rate = static_cast<std::uint64_t>(ctx.download_limit_bps);
}

}  // namespace

void add_file_routes(Router& server, Context& ctx) {
    Context* c = &ctx;
    auto library = std::make_shared<LibraryFolder>(ctx.library);
    route(server, "GET", "/api/v2/files",
          [c, library](const auto& req, auto& res) { get_file(*c, *library, req, res); });
}

}  // namespace oxle::server
