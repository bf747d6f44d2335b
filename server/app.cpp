/*
 * Turns the command line into options and runs the server from start-up to orderly shutdown.
 * Parsing checks each value before storing it, so the run itself works with ranges already
 * enforced. Start-up goes from signals and folders to the log, the database and the shared
 * context, then to routes and the listening socket, and later steps rely on earlier ones. The main
 * thread then only waits for signals and does hourly upkeep. The router's handlers refer to the
 * context, so the order of the local variables, and thus of their destruction, matters.
 */
#include "app.hpp"

#include "crypto.hpp"
#include "documents.hpp"
#include "http.hpp"
#include "http_server.hpp"
#include "library.hpp"
#include "seed.hpp"
#include "uploads.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

namespace oxle::server {

const char* const VERSION = "2.0.0-preview.6";

// The defaults and limits quoted here are plain text that nothing checks against the code, so a
// change to an option has to be made in both places.
const char* const USAGE =
    "usage: oxle-library-server --data DIR [--library DIR] [--listen HOST:PORT]\n"
    "                           [--tls-cert FILE --tls-key FILE] [--admin NAME] [--demo]\n"
    "                           [--log FILE] [--retention-days N] [--download-limit-kib N]\n"
    "                           [--max-upload-bytes N] [--upload-chunk-bytes N] [--document-backups N]\n"
    "                           [--trusted-proxy ADDR]...\n"
    "       oxle-library-server --help | --version\n"
    "  --data DIR        folder for the database (created when missing)\n"
    "  --library DIR     folder of library files (default DIR/library); must not hold DIR\n"
    "  --listen H:P      address to serve on (default 127.0.0.1:8097; port 0: any free port)\n"
    "  --tls-cert/--tls-key  serve HTTPS with this certificate chain and key (PEM)\n"
    "  --admin NAME      create this administrator when missing (password from\n"
    "                    OXLE_ADMIN_PASSWORD, otherwise generated and printed once)\n"
    "  --demo            seed the demo library into an empty data folder\n"
    "  --log FILE        append the access log and messages to FILE (default: standard\n"
    "                    error); SIGHUP reopens it after rotation\n"
    "  --retention-days N  keep audit events and ended sessions N days (default 90)\n"
    "  --download-limit-kib N  ceiling for each file download in KiB/s (default 0: none)\n"
    "  --max-upload-bytes N    largest file an upload may declare (default 17179869184, 16 GiB)\n"
    "  --upload-chunk-bytes N  largest chunk size handed to uploaders (default 67108864, 64 MiB);\n"
    "                    each gets what its link carries in about 15 s, 4 MiB before that is known\n"
    "  --document-backups N    backups kept per administered document (default 50)\n"
    "  --trusted-proxy ADDR    a reverse proxy in front of the server (repeatable): from it only,\n"
    "                    the client's address is taken from X-Forwarded-For, and the per-address\n"
    "                    connection cap does not apply to it\n"
    "signals: SIGTERM or SIGINT stop accepting, let transfers finish for up to 30 s, exit 0\n"
    "environment (tests only): OXLE_PBKDF2_ITERATIONS lowers password hashing work;\n"
    "  OXLE_DEMO_MEMBER_PASSWORD, OXLE_DEMO_ADMIN_PASSWORD, OXLE_DEMO_JOIN_CODE fix the demo secrets\n";

namespace {

// Parses a decimal number within low and high, both included. `option` serves only to name the
// culprit in the error.
std::uint64_t whole_number(const std::string& option, const std::string& text, std::uint64_t low,
                           std::uint64_t high) {
    // The length and digit tests come first: 18 digits fit 64 bits, so the conversions after them
    // cannot throw, and a sign such as in "-1" is refused instead of wrapping round.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoull(text) < low || std::stoull(text) > high)
        throw std::invalid_argument(option + " takes a whole number from " + std::to_string(low) + " to " +
                                    std::to_string(high) + ".");
    return std::stoull(text);
}

}  // namespace

Options parse_arguments(const std::vector<std::string>& args) {
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the argument after the current option and moves the loop index past it, so call it
        // exactly once per option. What follows is taken as it stands, even when it begins with
        // dashes.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value.");
            return args[++i];
        };
        if (a == "--data")
            o.data = value();
        else if (a == "--library")
            o.library = value();
        else if (a == "--tls-cert")
            o.tls_cert = value();
        else if (a == "--tls-key")
            o.tls_key = value();
        else if (a == "--admin")
            o.admin = value();
        else if (a == "--demo")
            o.demo = true;
        else if (a == "--listen") {
            std::string v = value();
            // The last colon splits host from port, since an IPv6 host has colons of its own:
            // "[::1]:8097" gives "[::1]" and "8097", and the brackets are then stripped to leave
            // "::1".
            auto colon = v.rfind(':');
            if (colon == std::string::npos || colon + 1 == v.size())
                throw std::invalid_argument("--listen takes HOST:PORT.");
            std::string host = v.substr(0, colon), port = v.substr(colon + 1);
            if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
                host = host.substr(1, host.size() - 2);
            // At most five digits reach std::stoi, so the largest value it sees is 99999, which
            // fits an int and is then refused by the port limit.
            if (host.empty() || port.size() > 5 ||
                port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535)
                throw std::invalid_argument("--listen takes HOST:PORT with a port from 0 to 65535.");
            o.host = host;
            o.port = std::stoi(port);
        } else if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--version") {
            o.version = true;
        } else if (a == "--log") {
            o.log = value();
        } else if (a == "--retention-days") {
            std::string v = value();
            // Four digits bound the value at 9999 before it is converted, so only the lower limit
            // needs a comparison.
            if (v.empty() || v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(v) < 1)
                throw std::invalid_argument("--retention-days takes a whole number from 1 to 9999.");
            o.retention_days = std::stoi(v);
        } else if (a == "--download-limit-kib") {
            // The ceiling of 2^32 KiB leaves room for the multiplication by 1024 in run(), which
            // gives at most 2^42.
            o.download_limit_kib = static_cast<std::int64_t>(whole_number(a, value(), 0, 1ULL << 32));
        } else if (a == "--max-upload-bytes") {
            o.max_upload_bytes = whole_number(a, value(), 1, 1ULL << 50);
        } else if (a == "--upload-chunk-bytes") {
            o.upload_chunk_bytes = whole_number(a, value(), 1024, 1ULL << 30);
        } else if (a == "--trusted-proxy") {
            std::string v = value();
            in6_addr v6{};
            in_addr v4{};
            char text[INET6_ADDRSTRLEN] = {};
            // Parsing and printing the address again gives each one a single spelling:
            // "2001:DB8:0::1" is stored as "2001:db8::1". Names and address ranges are refused.
            if (::inet_pton(AF_INET, v.c_str(), &v4) == 1)
                o.trusted_proxies.emplace_back(::inet_ntop(AF_INET, &v4, text, sizeof text));
            else if (::inet_pton(AF_INET6, v.c_str(), &v6) == 1)
                o.trusted_proxies.emplace_back(::inet_ntop(AF_INET6, &v6, text, sizeof text));
            else
                throw std::invalid_argument("--trusted-proxy takes an IP address.");
        } else if (a == "--document-backups") {
            o.document_backups = static_cast<int>(whole_number(a, value(), 1, 100000));
        } else {
            throw std::invalid_argument("unknown argument " + a);
        }
    }
    // Returns before the checks on required options, so help and version work without a data
    // folder.
    if (o.help || o.version) return o;
    if (o.data.empty()) throw std::invalid_argument("--data DIR is required.");
    // Unequal means just one of the two was given. Both empty selects plain HTTP in run().
    if (o.tls_cert.empty() != o.tls_key.empty())
        throw std::invalid_argument("--tls-cert and --tls-key go together.");
    // An empty variable counts as unset. The limit of nine digits keeps std::stoi within an int.
    if (const char* it = std::getenv("OXLE_PBKDF2_ITERATIONS"); it && *it) {
        std::string text = it;
        if (text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(text) < 1000)
            throw std::invalid_argument("OXLE_PBKDF2_ITERATIONS must be a whole number of at least 1000.");
        o.pbkdf2_iterations = std::stoi(text);
    }
    return o;
}

// Registers the API routes on a router. The context is handed on by reference and kept by
// handlers, so it must live as long as the router does.
void add_routes(Router& server, Context& ctx) {
    add_auth_routes(server, ctx);
    add_admin_routes(server, ctx);
    add_catalog_routes(server, ctx);
    add_collection_routes(server, ctx);
    add_file_routes(server, ctx);
    add_ticket_routes(server, ctx);
    add_document_routes(server, ctx);
    add_upload_routes(server, ctx);
}

namespace {

std::string origin_text(bool tls, const std::string& host, int port) {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return std::string(tls ? "https" : "http") + "://" + h + ":" + std::to_string(port);
}

std::string read_text(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A file that did not open leaves `in` failed, but an empty one does not, hence the separate
    // test for empty text.
    if (!in || text.str().empty()) throw std::runtime_error("Cannot read " + file + ".");
    return text.str();
}

// True when `path` is `root` or lies under it; both resolved.
bool within(const std::filesystem::path& root, const std::filesystem::path& path) {
    // Compares whole path components, not characters, so "/srv/lib" does not hold "/srv/library".
    // Reaching the end of the root means every component of it matched, which includes two equal
    // paths.
    auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return r == root.end();
}

// Each connection is a descriptor: take all the system allows this process.
void raise_file_limit() {
    // Raises the soft limit to the hard one, which needs no privilege. A failure is ignored and
    // the server runs with the limit it has.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// A file of spare room beside the database. A server started on a disk that
// filled up releases it, so members can still sign in (every sign-in writes
// a session); one started with room makes it again.
void keep_space_reserve(const std::filesystem::path& data, Log& log) {
    // The reserve is 2 MiB, released below 2 MiB of free room and made again only from 8 MiB. In
    // between nothing changes, so a disk hovering near full does not see it come and go at each
    // start.
    constexpr off_t RESERVE = 2 << 20;
    auto file = data / "space-reserve";
    struct statvfs fs {};
    // A failed statvfs counts as no free room, so no reserve is made on a guess. f_bavail counts
    // the blocks open to ordinary users, without those kept for root.
    std::uint64_t free = ::statvfs(data.c_str(), &fs) == 0 ? static_cast<std::uint64_t>(fs.f_bavail) *
                                                                 static_cast<std::uint64_t>(fs.f_frsize)
                                                           : 0;
    std::error_code ec;
    bool present = std::filesystem::exists(file, ec);
    if (present && free < static_cast<std::uint64_t>(RESERVE)) {
        std::filesystem::remove(file, ec);
        log.line(iso_time(now_seconds()) +
                 " the disk of the data folder is full: its space reserve was released "
                 "so members can sign in; free space soon");
    } else if (!present && free >= 4 * static_cast<std::uint64_t>(RESERVE)) {
        // O_EXCL makes the call fail if the name has appeared since the check, so an existing file
        // is not touched.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // posix_fallocate assigns real blocks, where merely setting the length could leave a
            // sparse file that frees nothing when removed. It returns an error number instead of
            // setting errno, hence the comparison with 0.
            bool made = ::posix_fallocate(fd, 0, RESERVE) == 0 && ::fsync(fd) == 0;
            ::close(fd);
            if (!made) std::filesystem::remove(file, ec);
        }
    }
}

}  // namespace

int run(const Options& options) {
    // Signals are taken by this thread with sigwait, so they must be blocked
    // before any other thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a connection the client has closed then fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    raise_file_limit();

    ::umask(077);  // the database holds password hashes and session records
    // Created after the umask is set, so new folders are closed to other users. The chmod below
    // covers a data folder that existed before with wider permissions.
    std::filesystem::create_directories(options.data);
    ::chmod(options.data.c_str(), 0700);
    auto library = options.library.empty() ? options.data / "library" : options.library;
    std::filesystem::create_directories(library);
    // canonical() resolves symbolic links and needs the path to exist, so it follows the creation
    // of both folders. Without it, a link could hide that one folder lies inside the other.
    auto data_folder = std::filesystem::canonical(options.data);
    auto library_folder = std::filesystem::canonical(library);
    // Only this direction is refused. Data in "/srv/lib/data" under the library "/srv/lib" stops
    // the start, while the default, a library inside the data folder, passes.
    if (within(library_folder, data_folder))
        throw std::runtime_error(
            "The library folder must not be or hold the data folder, or members could download the "
            "database.");

    Log log(options.log);
    // Every message goes through the log from here on, not to standard error.
    struct MessageLog {
        // Declared after the log, the guard is destroyed before it, also when an exception leaves
        // run(), so messages never go to a log that is gone.
        explicit MessageLog(Log& log) { set_message_log(&log); }
        ~MessageLog() { set_message_log(nullptr); }
    } message_log(log);
    keep_space_reserve(data_folder, log);
    // Zero stands for no override.
    int iterations = options.pbkdf2_iterations ? options.pbkdf2_iterations : PBKDF2_ITERATIONS;
    if (iterations < PBKDF2_ITERATIONS)
        log_message("warning: passwords are hashed with only " + std::to_string(iterations) +
                    " PBKDF2 iterations (OXLE_PBKDF2_ITERATIONS); use this for tests only");

    Db db(options.data / "library.sqlite3");
    create_schema(db);
    Context ctx{db, data_folder, library_folder, iterations, {}};
    // library_held owns the descriptor and the context only borrows its number. Declared before
    // the router and the server, it closes after both are gone.
    Fd library_held(::open(library_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!library_held)
        throw std::runtime_error("Cannot open the library folder " + library_folder.string() + ".");
    ctx.library_fd = library_held.get();
    ctx.sessions.watch(db);
    // Converts KiB to bytes per second: 512 becomes 524288, and 0 stays 0 for no ceiling.
    ctx.download_limit_bps = options.download_limit_kib * 1024;
    ctx.max_upload_bytes = options.max_upload_bytes;
    ctx.upload_chunk_bytes = options.upload_chunk_bytes;
    ctx.document_backups = options.document_backups;
    // A full disk must not keep the server from starting: members can still
    // sign in and read, and these wait for the next start.
    auto at_start = [&log](const char* what, const std::function<void()>& step) {
        // The failure is logged and swallowed, so only steps the server can do without belong
        // here. Opening the database and creating the schema stay outside and stop the start.
        try {
            step();
        } catch (const std::exception& error) {
            log.line(iso_time(now_seconds()) + " " + what + " skipped: " + error.what());
        }
    };
    at_start("pruning old records", [&] { prune_records(db, options.retention_days); });

    // Not wrapped in at_start: if an account asked for cannot be made, the server does not start.
    // Both are given standard output, not the log.
    if (options.demo) seed_demo(ctx, std::cout);
    if (!options.admin.empty()) ensure_admin(ctx, options.admin, std::cout);
    at_start("matching the manifest files to the database", [&] { reconcile_manifests(ctx); });

    Router router;
    add_routes(router, ctx);
    // Runs before the server listens, so no new upload can arrive while the old ones are looked
    // at.
    at_start("checking uploads left verifying", [&] { recheck_uploads(ctx); });
    // Gives the router the id of the account behind a request, by the same authenticate() the
    // handlers use.
    router.set_gate([&ctx](const Request& req) { return authenticate(ctx, req).user_id; });
    router.set_body_rate([&ctx](std::int64_t user, std::uint64_t bytes, double seconds) {
        ctx.chunk_pace.measured(user, bytes, seconds);
    });
    route(router, "GET", "/healthz",
          [](const Request&, Response& res) { res.set_content("ok\n", "text/plain"); });
    bool tls = !options.tls_cert.empty();
    // Read before the port is opened, so a missing or empty certificate or key ends the start with
    // no client connected.
    std::string cert = tls ? read_text(options.tls_cert) : std::string();
    std::string key = tls ? read_text(options.tls_key) : std::string();
    HttpLimits limits;
    limits.trusted_proxies = options.trusted_proxies;
    HttpServer server(router, limits, log);
    // start() returns the port really in use. With port 0 that is the one the system picked, so
    // the line below prints this value and not the option; std::endl flushes it at once for
    // whoever waits for it.
    int port = server.start(options.host, options.port, cert, key);
    std::cout << "listening on " << origin_text(tls, options.host, port) << std::endl;

    int received = 0;
    for (;;) {
        // The wait is renewed on each pass, so a SIGHUP starts the hour afresh.
        timespec hour{3600, 0};
        received = sigtimedwait(&signals, nullptr, &hour);
        if (received < 0) {  // an hour passed: old records and forgotten uploads go
            prune_records(db, options.retention_days);
            discard_stale_uploads(ctx);
        } else if (received == SIGHUP) {
            log.reopen();
            log.line(iso_time(now_seconds()) + " log reopened");
        } else {
            // The signal set holds three signals and SIGHUP is handled above, so only SIGINT or
            // SIGTERM ends the loop.
            break;
        }
    }
    log.line(iso_time(now_seconds()) + " stopping on signal " + std::to_string(received) +
             ": no new connections, transfers in flight may finish");
    // The order matters: with new connections still coming in, the wait for idleness might never
    // end. What has not finished within 30 seconds is ended by stop().
    server.stop_accepting();
    if (!server.wait_idle(std::chrono::steady_clock::now() + std::chrono::seconds(30)))
        log.line(iso_time(now_seconds()) + " transfers still running after 30 s are cut");
    // Stopped explicitly while the router, context and log it works with all still exist.
    server.stop();
    log.line(iso_time(now_seconds()) + " stopped");
    return 0;
}

}  // namespace oxle::server
