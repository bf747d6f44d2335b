#pragma once
// Private desktop sessions for tests that need a real X server or D-Bus
// session bus: each is started for this test process alone and stopped with it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace oxle::test {

namespace detail {

// Starts `argv` with the write end of a pipe as the descriptor named by the
// "{fd}" argument, and reads the first line the program writes there (the
// display number, the bus address), within about 20 seconds.
inline std::string first_line_from(pid_t& pid, std::vector<std::string> argv) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    for (std::string& arg : argv) {
        const auto at = arg.find("{fd}");
        if (at != std::string::npos) arg.replace(at, 4, std::to_string(fds[1]));
    }
    pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The server ends with the test, even one that crashed.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        std::vector<char*> args;
        for (std::string& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    std::string line;
    pollfd wait{fds[0], POLLIN, 0};
    for (int rounds = 0; rounds < 200 && line.find('\n') == std::string::npos; ++rounds) {
        if (poll(&wait, 1, 100) <= 0) continue;
        char buffer[256];
        const ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got <= 0) break;
        line.append(buffer, std::size_t(got));
    }
    close(fds[0]);
    const auto end = line.find('\n');
    return end == std::string::npos ? std::string() : line.substr(0, end);
}

inline void stop(pid_t pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

}  // namespace detail

// A private X server; Xvfb picks a free display number.
class PrivateX {
  public:
    PrivateX() {
        const std::string number = detail::first_line_from(
            pid_, {"Xvfb", "-displayfd", "{fd}", "-nolisten", "tcp", "-screen", "0", "1280x800x24"});
        if (!number.empty()) display = ":" + number;
    }
    ~PrivateX() { detail::stop(pid_); }
    PrivateX(const PrivateX&) = delete;
    PrivateX& operator=(const PrivateX&) = delete;
    std::string display;  // empty when the server did not start

  private:
    pid_t pid_ = -1;
};

// A private D-Bus session bus; services it starts on demand (the
// accessibility bus among them) end when it does.
class PrivateBus {
  public:
    PrivateBus() {
        address = detail::first_line_from(
            pid_, {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address={fd}"});
    }
    ~PrivateBus() { detail::stop(pid_); }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    std::string address;  // empty when the bus did not start

  private:
    pid_t pid_ = -1;
};

}  // namespace oxle::test
