#include "app.hpp"

#include "crypto.hpp"
#include "http.hpp"
#include "seed.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

namespace oxle::server {

const char* const USAGE =
    "usage: oxle-library-server --data DIR [--library DIR] [--listen HOST:PORT]\n"
    "                           [--tls-cert FILE --tls-key FILE] [--admin NAME] [--demo]\n"
    "  --data DIR        folder for the database (created when missing)\n"
    "  --library DIR     folder of library files (default DIR/library)\n"
    "  --listen H:P      address to serve on (default 127.0.0.1:8097; port 0: any free port)\n"
    "  --tls-cert/--tls-key  serve HTTPS with this certificate chain and key (PEM)\n"
    "  --admin NAME      create this administrator when missing (password from\n"
    "                    OXLE_ADMIN_PASSWORD, otherwise generated and printed once)\n"
    "  --demo            seed the demo library into an empty data folder\n"
    "environment (tests only): OXLE_PBKDF2_ITERATIONS lowers password hashing work;\n"
    "  OXLE_DEMO_MEMBER_PASSWORD, OXLE_DEMO_ADMIN_PASSWORD, OXLE_DEMO_JOIN_CODE fix the demo secrets\n";

Options parse_arguments(const std::vector<std::string>& args) {
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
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
            auto colon = v.rfind(':');
            if (colon == std::string::npos || colon + 1 == v.size())
                throw std::invalid_argument("--listen takes HOST:PORT.");
            std::string host = v.substr(0, colon), port = v.substr(colon + 1);
            if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
                host = host.substr(1, host.size() - 2);
            if (host.empty() || port.size() > 5 ||
                port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535)
                throw std::invalid_argument("--listen takes HOST:PORT with a port from 0 to 65535.");
            o.host = host;
            o.port = std::stoi(port);
        } else if (a == "--help" || a == "-h") {
            throw std::invalid_argument("help");
        } else {
            throw std::invalid_argument("unknown argument " + a);
        }
    }
    if (o.data.empty()) throw std::invalid_argument("--data DIR is required.");
    if (o.tls_cert.empty() != o.tls_key.empty())
        throw std::invalid_argument("--tls-cert and --tls-key go together.");
    if (const char* it = std::getenv("OXLE_PBKDF2_ITERATIONS"); it && *it) {
        std::string text = it;
        if (text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(text) < 1000)
            throw std::invalid_argument("OXLE_PBKDF2_ITERATIONS must be a whole number of at least 1000.");
        o.pbkdf2_iterations = std::stoi(text);
    }
    return o;
}

void add_routes(httplib::Server& server, Context& ctx) {
    add_auth_routes(server, ctx);
    add_admin_routes(server, ctx);
    add_catalog_routes(server, ctx);
    add_collection_routes(server, ctx);
    add_file_routes(server, ctx);
}

namespace {

const char* status_message(int status) {
    switch (status) {
        case 400:
            return "Bad request.";
        case 401:
            return "Sign in to continue.";
        case 403:
            return "Access denied.";
        case 404:
            return "The requested item was not found.";
        case 405:
            return "That method is not allowed here.";
        case 413:
            return "The request is too large.";
        default:
            return "The server could not complete the request.";
    }
}

void log_request(const httplib::Request& req, const httplib::Response& res) {
    // Method, path and status only: the query and headers may carry secrets.
    std::cerr << iso_time(now_seconds()) << ' ' << req.method << ' ' << req.path << ' ' << res.status << '\n';
}

std::string origin_text(bool tls, const std::string& host, int port) {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return std::string(tls ? "https" : "http") + "://" + h + ":" + std::to_string(port);
}

}  // namespace

int run(const Options& options) {
    // Signals are taken by one thread with sigwait, so they must be blocked
    // before any other thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    ::umask(077);  // the database holds password hashes and session records
    std::filesystem::create_directories(options.data);
    ::chmod(options.data.c_str(), 0700);
    auto library = options.library.empty() ? options.data / "library" : options.library;
    std::filesystem::create_directories(library);

    int iterations = options.pbkdf2_iterations ? options.pbkdf2_iterations : PBKDF2_ITERATIONS;
    if (iterations < PBKDF2_ITERATIONS)
        std::cerr << "warning: passwords are hashed with only " << iterations
                  << " PBKDF2 iterations (OXLE_PBKDF2_ITERATIONS); use this for tests only\n";

    Db db(options.data / "library.sqlite3");
    create_schema(db);
    Context ctx{
        db, std::filesystem::canonical(options.data), std::filesystem::canonical(library), iterations, {}};

    if (options.demo) seed_demo(ctx, std::cout);
    if (!options.admin.empty()) ensure_admin(ctx, options.admin, std::cout);

    std::unique_ptr<httplib::Server> server;
    bool tls = !options.tls_cert.empty();
    if (tls) {
        auto ssl = std::make_unique<httplib::SSLServer>(options.tls_cert.c_str(), options.tls_key.c_str());
        if (!ssl->is_valid()) throw std::runtime_error("Cannot load the TLS certificate or key.");
        server = std::move(ssl);
    } else {
        server = std::make_unique<httplib::Server>();
    }
    server->set_payload_max_length(8u << 20);
    server->set_logger(log_request);
    server->set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty())
            res.set_content(json{{"detail", status_message(res.status)}}.dump(), "application/json");
    });
    add_routes(*server, ctx);

    int port = options.port;
    if (port == 0) {
        port = server->bind_to_any_port(options.host);
        if (port < 0) throw std::runtime_error("Cannot listen on " + options.host + ".");
    } else if (!server->bind_to_port(options.host, port)) {
        throw std::runtime_error("Cannot listen on " + options.host + ":" + std::to_string(port) + ".");
    }

    std::atomic<bool> finished{false};
    std::thread stopper([&] {
        int received = 0;
        sigwait(&signals, &received);
        if (finished) return;
        std::cerr << "stopping on signal " << received << '\n';
        // stop() only acts once the server runs; a signal that came earlier is retried.
        while (!finished) {
            server->stop();
            if (server->is_running()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    std::cout << "listening on " << origin_text(tls, options.host, port) << std::endl;
    bool ok = server->listen_after_bind();
    finished = true;
    pthread_kill(stopper.native_handle(), SIGTERM);  // wakes the sigwait when no signal came
    stopper.join();
    std::cerr << "stopped\n";
    return ok ? 0 : 1;
}

}  // namespace oxle::server
