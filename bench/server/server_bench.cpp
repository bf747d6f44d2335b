// Load benchmark of oxle-library-server against hostile clients, and of its
// file serving against nginx serving the same folder. Driven by run.sh:
//   server_bench SERVER_BIN NGINX_BIN WORK_DIR [SECONDS] [PHASES]
// PHASES picks some of memory,bodies,slow,hammer,files,small (comma-separated; default all).
// Starts both servers itself on 127.0.0.1, runs every scenario for a bounded
// time and count, prints figures, ratios and the load average.
#include "load.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace oxle::bench;
using namespace std::chrono_literals;

namespace {

int seconds = 10;  // each timed phase
std::string token;
std::string phases = "memory,bodies,slow,hammer,files,small";

bool wanted(const std::string& phase) {
    // The commas around both sides make whole names match: "files" is found in ",slow,files," but
    // "file" is not.
    return ("," + phases + ",").find("," + phase + ",") != std::string::npos;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& log,
            int out_fd) {
    std::vector<char*> argv, envp;
    // argv and envp point into these copies, which must live until posix_spawn returns. The
    // pointers are taken after each list is complete, because growing a vector moves its strings.
    std::vector<std::string> a = args, e = env;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    // The caller's variables stand before the inherited ones, so a lookup that takes the first
    // match finds the caller's value.
    for (char** p = environ; *p; ++p) e.emplace_back(*p);
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output goes to out_fd when one is given and is otherwise inherited. Standard error
    // goes to the log, which is emptied at each start.
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so the program has to be given as a path. It reports
    // failure through its return value, which becomes a pid of -1 here.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // Port 0 lets the kernel choose a free one, which getsockname then reads back. The socket is
    // closed before returning because nginx has to bind the port itself.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t size = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool wait_listening(int port) {
    // 200 tries with 50 ms between them give the server about ten seconds to come up.
    for (int i = 0; i < 200; ++i) {
        int fd = connect_from(port, "127.0.0.1");
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Runs `work(index, until)` on `threads` threads for `length`.
void in_parallel(int threads, Clock::duration length,
                 const std::function<void(int, Clock::time_point)>& work) {
    // One deadline is shared by the whole pool. Nothing interrupts a thread, so `work` has to
    // watch `until` itself or the joins below keep waiting.
    auto until = Clock::now() + length;
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back(work, i, until);
    for (auto& t : pool) t.join();
}

// A signed-in member's requests, one after another, while `busy` runs; the p99 in ms.
double member_latency(int port, const char* what) {
    std::vector<double> ms;
    KeepAlive member(port);
    auto until = Clock::now() + std::chrono::seconds(seconds);
    int failed = 0;
    for (int i = 0; i < 20000 && Clock::now() < until; ++i) {
        auto start = Clock::now();
        std::uint64_t bytes = 0;
        int status = member.get(i % 2 ? "/api/v2/catalog" : "/api/v2/me",
                                "Authorization: Bearer " + token + "\r\n", bytes);
        if (status != 200) ++failed;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::this_thread::sleep_for(5ms);  // a member, not a flood
    }
    std::printf(
        "%s: member /me and /catalog: %zu requests, %d failed, p50 %.1f ms, p99 %.1f ms, max %.1f ms "
        "(load %s)\n",
        what, ms.size(), failed, percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0),
        load_average().c_str());
    return percentile(ms, 0.99);
}

double quiet_p99 = 0;  // the member's p99 on the quiet server: the peer of every loaded figure

// The goal lines, printed together once every phase has run.
std::vector<std::string> goals;

void add_goal(const char* name, double ours, double peer, const char* unit, double goal, bool met) {
    char line[256];
    std::snprintf(line, sizeof line, "goal %s: ours %.1f %s, peer %.1f %s, ratio %.2f, goal %.0f %s: %s",
                  name, ours, unit, peer, unit, ours > 0 ? peer / ours : 0.0, goal, unit,
                  met ? "met" : "NOT met");
    goals.emplace_back(line);
}

// A member's p99 under load against the same member on the quiet server.
void goal_line(const char* name, double ours, double goal) {
    add_goal(name, ours, quiet_p99, "ms", goal, ours < goal);
}

// 100 strangers from 10 addresses send 8 MiB ticket bodies without a token,
// over and over, while a member works; the server's memory is sampled throughout.
void bodies_phase(int port, pid_t pid) {
    constexpr int STRANGERS = 100;
    const std::string body(8u << 20, 'x');
    std::atomic<bool> done{false};
    std::atomic<int> sent{0}, refused{0};
    std::atomic<long> peak_rss{0};
    long start_rss = memory_kib(pid).first;
    std::thread sampler([&] {
        for (int i = 0; i < (seconds + 30) * 20 && !done; ++i) {
            long rss = memory_kib(pid).first;
            if (rss > peak_rss) peak_rss = rss;
            std::this_thread::sleep_for(50ms);
        }
    });
    std::vector<std::thread> strangers;
    for (int t = 0; t < STRANGERS; ++t)
        strangers.emplace_back([&, t] {
            std::string from = "127.4.0." + std::to_string(1 + t % 10);
            for (int i = 0; i < 100000 && !done; ++i) {
                int fd = connect_from(port, from);
                if (fd < 0) continue;
                timeval timeout{5, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
                std::string head = "POST /api/v2/tickets HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n";
                ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
                for (std::size_t at = 0; at < body.size() && !done;) {
                    ssize_t n = ::send(fd, body.data() + at, std::min<std::size_t>(1 << 20, body.size() - at),
                                       MSG_NOSIGNAL);
                    if (n <= 0) break;
                    at += static_cast<std::size_t>(n);
                }
                char reply[64] = {};
                if (::recv(fd, reply, sizeof reply - 1, 0) > 12 &&
                    std::string(reply).find(" 401 ") != std::string::npos)
                    ++refused;
                ++sent;
                ::close(fd);
            }
        });
    std::this_thread::sleep_for(1s);
    double p99 = member_latency(port, "100 strangers sending 8 MiB bodies");
    done = true;
    for (auto& t : strangers) t.join();
    sampler.join();
    std::printf(
        "  stranger bodies: %d sent, %d refused with 401; RSS before %ld KiB, highest during %ld KiB\n",
        sent.load(), refused.load(), start_rss, peak_rss.load());
    // Ours: what the server grew by; peer: what the strangers offered at once.
    add_goal("body-flood-memory", (peak_rss - start_rss) / 1024.0, STRANGERS * 8.0, "MiB", 64,
             peak_rss - start_rss < 64 * 1024);
    goal_line("member-p99-under-body-flood", p99, 50);
}

void memory_phase(int port, pid_t pid) {
    std::string name(1 << 20, 'n');
    std::string body = "{\"username\":\"" + name + "\",\"password\":\"not the password\"}";
    std::atomic<int> sent{0}, refused{0};
    std::vector<std::thread> pool;
    // 8 threads with 1,250 requests each make 10,000 sign-ins, sharing one read-only body.
    for (int t = 0; t < 8; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < 1250; ++i) {
                // Each thread uses 200 addresses of its own, so an address sends six or seven
                // requests: with 1,250 requests, hosts 1 to 50 come up seven times and the rest
                // six.
                std::string from = "127.2." + std::to_string(t) + "." + std::to_string(1 + i % 200);
                int fd = connect_from(port, from);
                if (fd < 0) continue;
                // Bounds the wait for an answer, so a silent server cannot hold the thread for
                // good.
                timeval timeout{10, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
                // The head announces the whole body, which is then offered with MSG_DONTWAIT. The
                // client therefore does not block when the server stops reading early.
                std::string head =
                    "POST /api/v2/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                    "Content-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n";
                ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
                ::send(fd, body.data(), body.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                char reply[64] = {};
                // A status line such as "HTTP/1.1 413" takes 12 characters, so a longer reply
                // without " 200 " counts as refused. Silence or a cut connection adds to `sent`
                // alone.
                if (::recv(fd, reply, sizeof reply - 1, 0) > 12 &&
                    std::string(reply).find(" 200 ") == std::string::npos)
                    ++refused;
                ++sent;
                ::close(fd);
            }
        });
    for (auto& t : pool) t.join();
    // Read before the header request starts, so the sign-ins have a figure of their own.
    auto after_names = memory_kib(pid);
    // One request with a million header lines, sent until the server stops reading.
    int fd = connect_from(port, "127.3.0.1");
    std::string chunk;
    // Each line is 8 bytes, so 8,192 of them make a chunk of 64 KiB.
    for (int i = 0; i < 8192; ++i) chunk += "X-A: b\r\n";
    std::string start = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
    ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    // Once the server stops reading and the buffers are full, send gives up after five seconds and
    // ends the loop. The same limit is set for the answer.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // Counted a chunk at a time, so a server that reads everything shows 1,007,616 lines, the
    // first multiple of 8,192 past the million.
    int lines = 0;
    while (lines < 1000000 && ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) lines += 8192;
    // Zero-filled, so a missing answer prints as an empty string. The 12 characters printed reach
    // to the end of the status code.
    char reply[64] = {};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::recv(fd, reply, sizeof reply - 1, 0);
    ::close(fd);
    auto after_headers = memory_kib(pid);
    std::printf(
        "memory: %d sign-ins with 1 MiB names (%d refused): RSS %ld KiB; a request with %d header lines "
        "(answer \"%.12s\"): RSS %ld KiB, peak RSS since start %ld KiB (load %s)\n",
        sent.load(), refused.load(), after_names.first, lines, reply, after_headers.first,
        after_headers.second, load_average().c_str());
}

void slow_phase(int port) {
    // 1,000 connections sending a header byte a second from 10 addresses,
    // 127.0.0.2 on, each at the per-address cap of 100.
    constexpr int SLOW = 1000;
    std::vector<int> fds(SLOW, -1);
    auto from = [](int i) { return "127.0.0." + std::to_string(2 + i / 100); };
    std::atomic<bool> done{false};
    std::atomic<int> reconnects{0};
    std::thread drip([&] {
        for (int tick = 0; tick < seconds + 30 && !done; ++tick) {
            for (int i = 0; i < SLOW; ++i) {
                if (fds[i] >= 0 && ::send(fds[i], "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
                    ::close(fds[i]);
                    fds[i] = -1;
                }
                char sink[64];
                if (fds[i] >= 0 && ::recv(fds[i], sink, sizeof sink, MSG_DONTWAIT) == 0) {
                    ::close(fds[i]);
                    fds[i] = -1;
                }
                if (fds[i] < 0) {
                    fds[i] = connect_from(port, from(i), false);
                    if (tick > 0) ++reconnects;
                }
            }
            for (int w = 0; w < 10 && !done; ++w) std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(2s);  // let them all connect
    goal_line("member-p99-under-slow-clients", member_latency(port, "1000 slow header clients"), 50);
    done = true;
    drip.join();
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    std::printf("  slow clients cut by the server and reconnected: %d\n", reconnects.load());
}

void hammer_phase(int port) {
    std::atomic<bool> done{false};
    // Indexed by the hundreds of the status: 401 goes to 4, 503 to 5, and a request without an
    // answer has status 0 and goes to 0.
    std::atomic<int> statuses[6] = {};
    std::vector<std::thread> attackers;
    for (int t = 0; t < 64; ++t)
        attackers.emplace_back([&, t] {
            // The second octet belongs to the thread, so no two threads share an address: thread 0
            // sends request 251 from 127.10.1.2. The connection object lives for one pass, so each
            // guess also opens a new connection.
            for (int i = 0; i < 100000 && !done; ++i) {
                // A fresh address each time, so no address reaches its own limit.
                KeepAlive one(port, "127." + std::to_string(10 + t) + "." + std::to_string(i / 250 % 250) +
                                        "." + std::to_string(1 + i % 250));
                std::string reply;
                int status = one.post(
                    "/api/v2/login",
                    "{\"username\":\"user" + std::to_string(i) + "\",\"password\":\"guess\"}", reply);
                ++statuses[std::min(status / 100, 5)];
            }
        });
    // Gives the 64 clients a second to build up their load before the member is measured.
    std::this_thread::sleep_for(1s);
    member_latency(port, "64 anonymous sign-in clients");
    done = true;
    for (auto& t : attackers) t.join();
    std::printf("  sign-in answers: 4xx %d, 5xx (busy) %d, none %d\n", statuses[4].load(), statuses[5].load(),
                statuses[0].load());
}

double file_rate(int port, const std::string& target, const std::string& headers, int clients,
                 Clock::duration length) {
    std::atomic<std::uint64_t> total{0};
    auto start = Clock::now();
    // The deadline is also passed to get, which cuts a download off there and still reports the
    // bytes read. Without that, a 1 GiB transfer that does not finish within the turn would count
    // for nothing.
    in_parallel(clients, length, [&](int, Clock::time_point until) {
        KeepAlive c(port);
        for (int i = 0; i < 1000 && Clock::now() < until; ++i) {
            std::uint64_t bytes = 0;
            int status = c.get(target, headers, bytes, until);
            // A failure after the deadline is just the end of the turn. An earlier one is reported
            // and ends this client, while the others carry on.
            if (status != 200 && Clock::now() < until) {
                std::fprintf(stderr, "%s answered %d\n", target.c_str(), status);
                return;
            }
            total += bytes;
        }
    });
    // Divides by the time that really passed, including the joins, not by the planned length.
    return static_cast<double>(total) / std::chrono::duration<double>(Clock::now() - start).count();
}

double request_rate(int port, const std::string& target, const std::string& headers, int clients,
                    Clock::duration length) {
    std::atomic<std::uint64_t> count{0};
    auto start = Clock::now();
    in_parallel(clients, length, [&](int, Clock::time_point until) {
        KeepAlive c(port);
        for (int i = 0; i < 10000000 && Clock::now() < until; ++i) {
            std::uint64_t bytes = 0;
            // Only complete 200 answers count. No deadline is passed, so a request begun just
            // before the end may finish, and the measured time covers it.
            if (c.get(target, headers, bytes) == 200) ++count;
        }
    });
    return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
}

// The rates of ours and of nginx, taken in turns over `seconds` each: the
// machine's load changes within seconds here, and in turns both see it alike.
// Who goes first alternates too.
std::pair<double, double> in_turns(const std::function<double(bool our_turn, Clock::duration)>& measure) {
    // Even, so each side goes first equally often.
    constexpr int TURNS = 4;
    // Converted to the clock's fine unit before dividing: 10 seconds become turns of 2.5 s, where
    // whole seconds would be cut to 2. Each side thus runs for the full `seconds` in total.
    auto length = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds)) / TURNS;
    double ours = 0, theirs = 0;
    for (int turn = 0; turn < TURNS; ++turn) {
        bool ours_first = turn % 2 == 0;
        double first = measure(ours_first, length), second = measure(!ours_first, length);
        // Puts the two results back with their owners: when nginx went first, `second` is ours.
        ours += ours_first ? first : second;
        theirs += ours_first ? second : first;
    }
    // The turns are equally long, so the plain mean of the rates is fair to each of them.
    return {ours / TURNS, theirs / TURNS};
}

void files_phase(int ours, int nginx) {
    std::string auth = "Authorization: Bearer " + token + "\r\n";
    for (int clients : {1, 8, 64}) {
        // Both servers deliver the same file from the library folder, ours through its signed-in
        // interface and nginx as a static path. A ratio above 1 means ours is faster.
        auto [a, b] = in_turns([&](bool our_turn, Clock::duration length) {
            return our_turn ? file_rate(ours, "/api/v2/files?path=downloads%2Fbig.bin", auth, clients, length)
                            : file_rate(nginx, "/downloads/big.bin", "", clients, length);
        });
        std::printf("1 GiB file, %2d clients: ours %.0f MiB/s, nginx %.0f MiB/s, ratio %.2f (load %s)\n",
                    clients, a / 1048576, b / 1048576, a / b, load_average().c_str());
    }
}

void small_phase(int ours, int nginx) {
    std::string auth = "Authorization: Bearer " + token + "\r\n";
    auto [a, b] = in_turns([&](bool our_turn, Clock::duration length) {
        return our_turn ? request_rate(ours, "/api/v2/files?path=covers%2Fsmall.png", auth, 16, length)
                        : request_rate(nginx, "/covers/small.png", "", 16, length);
    });
    std::printf("small file, 16 keep-alive clients: ours %.0f/s, nginx %.0f/s, ratio %.2f (load %s)\n", a, b,
                a / b, load_average().c_str());
    // The HTTP layer alone: an answer without sign-in, database or file.
    double h = request_rate(ours, "/healthz", "", 16, std::chrono::seconds(seconds) / 2);
    // Measured with the same 16 clients as the small file, so the two rates can be compared.
    std::printf("  for scale: ours /healthz %.0f/s, ratio to nginx's small file %.2f\n", h, h / b);
}

void prepare(const fs::path& work) {
    // Folders that already exist are left alone, so a work folder can be used again.
    fs::create_directories(work / "library" / "downloads");
    fs::create_directories(work / "library" / "covers");
    fs::create_directories(work / "nginx" / "tmp");
    auto big = work / "library" / "downloads" / "big.bin";
    // A file of the right size is kept, which spares later runs the writing. A partial one left by
    // an interrupted run has another size and is written anew.
    if (!fs::exists(big) || fs::file_size(big) != (1u << 30)) {
        std::ofstream out(big, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (int i = 0; i < 1024; ++i) {
            // Changes one byte in 64 with a value that depends on i, so neighbouring blocks differ
            // and the file is not one long run of zeros.
            for (std::size_t j = 0; j < block.size(); j += 64) block[j] = static_cast<char>(i + j);
            out << block;
        }
    }
    std::ofstream(work / "library" / "covers" / "small.png", std::ios::binary) << std::string(1024, 'p');
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: server_bench SERVER_BIN NGINX_BIN WORK_DIR [SECONDS] [PHASES]\n");
        return 2;
    }
    if (argc > 4) seconds = std::max(2, std::min(60, std::atoi(argv[4])));
    if (argc > 5) phases = argv[5];
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as soon as it is measured
    signal(SIGPIPE, SIG_IGN);
    fs::path work = fs::absolute(argv[3]);
    prepare(work);
    std::printf("processors %u, load at start %s\n", std::thread::hardware_concurrency(),
                load_average().c_str());

    int out[2];
    if (pipe(out) != 0) return 1;
    pid_t server = spawn({argv[1], "--data", (work / "data").string(), "--library",
                          (work / "library").string(), "--listen", "127.0.0.1:0", "--admin", "bench"},
                         {"OXLE_ADMIN_PASSWORD=bench password"}, work / "server.log", out[1]);
    ::close(out[1]);
    std::string line;
    char c;
    int port = 0;
    while (!port && ::read(out[0], &c, 1) == 1) {
        if (c != '\n') {
            line += c;
        } else {
            if (line.rfind("listening on ", 0) == 0) port = std::stoi(line.substr(line.rfind(':') + 1));
            line.clear();
        }
    }
    if (!port) {
        std::fprintf(stderr, "the server did not start; see %s\n", (work / "server.log").c_str());
        return 1;
    }
    int nginx_port = free_port();
    std::ofstream(work / "nginx" / "nginx.conf")
        << "worker_processes auto;\ndaemon off;\npid " << (work / "nginx" / "nginx.pid").string()
        << ";\nerror_log " << (work / "nginx" / "error.log").string() << ";\n"
        << "events { worker_connections 4096; }\nhttp {\n  access_log "
        << (work / "nginx" / "access.log").string()
        << ";\n  sendfile on; tcp_nopush on; keepalive_requests 1000000;\n"
        << "  client_body_temp_path " << (work / "nginx" / "tmp").string() << ";\n  proxy_temp_path "
        << (work / "nginx" / "tmp").string() << ";\n  fastcgi_temp_path " << (work / "nginx" / "tmp").string()
        << ";\n  uwsgi_temp_path " << (work / "nginx" / "tmp").string() << ";\n  scgi_temp_path "
        << (work / "nginx" / "tmp").string() << ";\n  default_type application/octet-stream;\n"
        << "  server { listen 127.0.0.1:" << nginx_port << "; root " << (work / "library").string()
        << "; }\n}\n";
    pid_t nginx =
        spawn({argv[2], "-p", (work / "nginx").string(), "-e", (work / "nginx" / "error.log").string(), "-c",
               (work / "nginx" / "nginx.conf").string()},
              {}, work / "nginx" / "stderr.log", -1);
    if (nginx < 0 || !wait_listening(nginx_port)) {
        std::fprintf(stderr, "nginx did not start; see %s\n", (work / "nginx").c_str());
        ::kill(server, SIGTERM);
        return 1;
    }

    if (wanted("memory")) memory_phase(port, server);
    {
        KeepAlive admin(port, "127.0.0.1");
        std::string reply;
        admin.post("/api/v2/login", "{\"username\":\"bench\",\"password\":\"bench password\"}", reply);
        auto at = reply.find("\"access_token\"");
        auto open = reply.find('"', reply.find(':', at) + 1);
        token = reply.substr(open + 1, reply.find('"', open + 1) - open - 1);
    }
    quiet_p99 = member_latency(port, "quiet server");
    if (wanted("bodies")) bodies_phase(port, server);
    if (wanted("slow")) slow_phase(port);
    if (wanted("hammer")) hammer_phase(port);
    if (wanted("files")) files_phase(port, nginx_port);
    if (wanted("small")) small_phase(port, nginx_port);
    auto memory = memory_kib(server);
    std::printf("server memory at the end: RSS %ld KiB, peak %ld KiB\n", memory.first, memory.second);

    ::kill(nginx, SIGTERM);
    ::kill(server, SIGTERM);
    int status = 0;
    ::waitpid(nginx, &status, 0);
    ::waitpid(server, &status, 0);
    std::printf("server exit status %d; load at end %s\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                load_average().c_str());
    for (const std::string& goal : goals) std::printf("%s\n", goal.c_str());
    return 0;
}
