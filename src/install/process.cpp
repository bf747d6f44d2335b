/*
 * Launches programs in two ways, with separate Windows and POSIX implementations chosen at compile
 * time. On Windows both entry points go through one helper that builds a quoted command line, and
 * differ in whether they wait on the returned process handle. On POSIX the program path and
 * argument array are prepared first; the detached start then forks twice and learns the outcome
 * through a close-on-exec pipe, while the waiting run uses posix_spawn and waitpid. An argument
 * list without a program throws std::invalid_argument, and a failed launch throws
 * std::system_error.
 */
#include "install/process.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace oxle {
namespace fs = std::filesystem;

#ifdef _WIN32

namespace {

// Quotes one argument the way the C runtime's command-line parser reads it back.
std::wstring quote_argument(const std::wstring& arg) {
    // Backslashes alone need no quoting, as they are special only before a quote. An empty
    // argument must be quoted or it would vanish from the line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Only backslashes that run up to a quote are doubled, plus one to escape the quote
        // itself: two before a quote become five, while the one in C:\my dir stays single.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    return quoted + L"\"";
}

std::wstring command_line(const std::vector<std::string>& argv) {
    std::wstring command;
    for (const std::string& arg : argv) {
        if (!command.empty()) command += L' ';
        command += quote_argument(fs::u8path(arg).wstring());
    }
    return command;
}

// Reads the thread's last error, so call it before another API call can overwrite that value.
[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// On success the caller owns `hProcess` and must close it. An empty `output` leaves the startup
// handles unset and turns handle inheritance off.
PROCESS_INFORMATION create(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& output,
                           DWORD flags) {
    if (argv.empty()) throw std::invalid_argument("No program to start.");
    // Not const, because CreateProcessW may write into the command-line buffer.
    std::wstring command = command_line(argv);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    HANDLE file = INVALID_HANDLE_VALUE;
    if (!output.empty()) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        // Append access without general write access sends each write to the end of the file, and
        // OPEN_ALWAYS keeps what an existing log holds.
        file = CreateFileW(output.wstring().c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) fail("Could not open " + output.string());
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = file;
        startup.hStdError = file;
    }
    PROCESS_INFORMATION info{};
    const std::wstring folder = cwd.empty() ? std::wstring() : cwd.wstring();
    const BOOL started =
        CreateProcessW(nullptr, command.data(), nullptr, nullptr, file != INVALID_HANDLE_VALUE, flags,
                       nullptr, folder.empty() ? nullptr : folder.c_str(), &startup, &info);
    // Saved first, since CloseHandle may change the last error that `fail` reads. Our copy of the
    // log handle is closed whether or not the start worked.
    const DWORD error = GetLastError();
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (!started) {
        SetLastError(error);
        fail("Could not start " + fs::path(argv.front()).filename().string());
    }
    CloseHandle(info.hThread);
    return info;
}

}  // namespace

long start_detached_process(const std::vector<std::string>& argv, const fs::path& cwd,
                            const fs::path& output) {
    PROCESS_INFORMATION info =
        create(argv, cwd, output, CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT);
    // Closing the handle does not end the program; it only gives up our means of waiting for it.
    CloseHandle(info.hProcess);
    return static_cast<long>(info.dwProcessId);
}

int run_and_wait(const std::vector<std::string>& argv, const fs::path& cwd) {
    PROCESS_INFORMATION info = create(argv, cwd, {}, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT);
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    // Exit codes are unsigned on Windows, so large ones turn negative here: 0xC0000005 becomes
    // -1073741819.
    return static_cast<int>(code);
}

#else

namespace {

// Everything the child needs, prepared before fork: after fork only
// async-signal-safe calls may run in a multi-threaded program.
struct Prepared {
    std::string program;
    std::vector<std::string> text;
    // Points into the strings of `text` and ends with a null pointer, as execve requires. A copied
    // Prepared would still point into the original's strings, so pass it by reference.
    std::vector<char*> argv;
    std::string cwd;
    std::string output;
    int fd_limit = 0;
};

// The regular-file test matters because folders usually carry the execute bit too.
bool executable_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// PATH lookup for a bare program name, done in the parent.
std::string find_program(const std::string& name) {
    // A relative path with a slash is resolved only at execution, after the change to the working
    // folder.
    if (name.find('/') != std::string::npos) return name;
    const char* env = std::getenv("PATH");
    std::string_view path = (env != nullptr && *env != '\0') ? env : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const std::size_t end = path.find(':');
        std::string folder(path.substr(0, end));
        // An empty entry means the current folder, as between the two colons of "/usr/bin::/bin".
        if (folder.empty()) folder = ".";
        std::string candidate = folder + "/" + name;
        if (executable_file(candidate)) return candidate;
        if (end == std::string_view::npos) break;
        path.remove_prefix(end + 1);
    }
    return name;  // exec then fails with "No such file or directory"
}

Prepared prepare(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& output) {
    if (argv.empty() || argv.front().empty()) throw std::invalid_argument("No program to start.");
    Prepared p;
    p.program = find_program(argv.front());
    p.text = argv;
    // Pointers are taken only once `text` is complete; adding strings later could move them.
    for (std::string& arg : p.text) p.argv.push_back(arg.data());
    p.argv.push_back(nullptr);
    p.cwd = cwd.string();
    p.output = output.string();
    const long limit = ::sysconf(_SC_OPEN_MAX);
    // sysconf gives -1 when there is no fixed limit. The cap keeps the descriptor loop in the
    // child short.
    p.fd_limit = (limit <= 0 || limit > 65536) ? 65536 : static_cast<int>(limit);
    return p;
}

// Steps whose failure the child reports back through the pipe.
enum Stage : std::int32_t { REPORT_PID = 1, FORK, SESSION, FOLDER, INPUT, OUTPUT, EXEC };

// Small enough for a pipe write to be atomic, so records from the middle process and the
// grandchild cannot mix.
struct Report {
    std::int32_t stage;
    std::int32_t value;  // the process id for REPORT_PID, otherwise errno
};

void report(int fd, Stage stage, int value) {
    const Report record{stage, value};
    while (::write(fd, &record, sizeof record) < 0 && errno == EINTR) {
    }
}

// Marks every descriptor from 3 up close-on-exec, so the program inherits
// only its three standard streams.
void close_others_on_exec(int fd_limit) {
#if defined(__linux__) && defined(CLOSE_RANGE_CLOEXEC)
    // Marking instead of closing keeps the report pipe usable should execve fail. If the kernel
    // refuses this call, the loop below does the same one descriptor at a time.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
    for (int fd = 3; fd < fd_limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Call directly after the failing step, while errno is still its own. _exit skips the exit
// handlers and stdio buffers copied from the parent.
[[noreturn]] void fail_child(int fd, Stage stage) {
    report(fd, stage, errno);
    ::_exit(127);
}

// Runs in the grandchild: set up the process and become the program.
[[noreturn]] void become_program(const Prepared& p, int fd) {
    // Blocked and ignored signals survive exec, so without these resets the program would start
    // with whatever our calling thread had set.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &standard, nullptr);

    // Done before the output file is opened, so a relative `output` is resolved inside the new
    // folder.
    if (!p.cwd.empty() && ::chdir(p.cwd.c_str()) != 0) fail_child(fd, FOLDER);
    const int input = ::open("/dev/null", O_RDONLY);
    if (input < 0) fail_child(fd, INPUT);
    // If our standard input was closed, open returns 0 itself, and closing it would undo the
    // redirection.
    if (input != 0) {
        ::dup2(input, 0);
        ::close(input);
    }
    if (!p.output.empty()) {
        const int out = ::open(p.output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out < 0) fail_child(fd, OUTPUT);
        ::dup2(out, 1);
        ::dup2(out, 2);
        if (out > 2) ::close(out);
    }
    close_others_on_exec(p.fd_limit);
    ::execve(p.program.c_str(), p.argv.data(), environ);
    fail_child(fd, EXEC);
}

// The reported errno supplies the end of the message: EXEC with ENOENT for /usr/bin/java reads
// "Could not start java: No such file or directory". SESSION and FORK take the default text.
std::system_error child_error(const Prepared& p, const Report& record) {
    const std::string name = fs::path(p.text.front()).filename().string();
    std::string what;
    switch (record.stage) {
        case FOLDER:
            what = "Could not enter the working folder " + p.cwd;
            break;
        case INPUT:
            what = "Could not open the null device";
            break;
        case OUTPUT:
            what = "Could not open " + p.output;
            break;
        case EXEC:
            what = "Could not start " + name;
            break;
        default:
            what = "Could not start a process for " + name;
            break;
    }
    return std::system_error(record.value, std::generic_category(), what);
}

}  // namespace

long start_detached_process(const std::vector<std::string>& argv, const fs::path& cwd,
                            const fs::path& output) {
    const Prepared p = prepare(argv, cwd, output);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        throw std::system_error(errno, std::generic_category(), "Could not create a pipe");
    // A successful exec closes the write end silently, which is how the parent recognises success.
    for (int fd : pipe_fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);

    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        throw std::system_error(error, std::generic_category(), "Could not start a process");
    }
    if (child == 0) {
        // The middle process: a new session, then the program as its child,
        // then leave at once so the program is adopted by the system.
        ::close(pipe_fds[0]);
        // Must precede the second fork: the program then belongs to the new session without
        // leading it.
        if (::setsid() < 0) fail_child(pipe_fds[1], SESSION);
        const pid_t program = ::fork();
        if (program < 0) fail_child(pipe_fds[1], FORK);
        if (program == 0) become_program(p, pipe_fds[1]);
        // Only this process learns the program's id from fork, so it has to pass it up.
        report(pipe_fds[1], REPORT_PID, static_cast<int>(program));
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    // Reaps the middle process, which exits without waiting for the program, so this wait is
    // short.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }

    // The pipe reaches end of file once the program has been executed (the
    // descriptor is close-on-exec) or every writer has ended.
    long pid = 0;
    Report failure{0, 0};
    Report record{};
    std::size_t filled = 0;
    // Reads to end of file because the id and a failure may arrive in either order. This ends only
    // since our own write end was closed above.
    while (true) {
        const ssize_t n =
            ::read(pipe_fds[0], reinterpret_cast<char*>(&record) + filled, sizeof record - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
        if (filled < sizeof record) continue;
        filled = 0;
        if (record.stage == REPORT_PID)
            pid = record.value;
        else if (failure.stage == 0)
            failure = record;
    }
    ::close(pipe_fds[0]);
    // A failure outranks the id: when execve fails, the id of the already ended grandchild has
    // usually been reported as well.
    if (failure.stage != 0) throw child_error(p, failure);
    if (pid <= 0)
        throw std::system_error(ECHILD, std::generic_category(), "Could not start " + p.text.front());
    return pid;
}

int run_and_wait(const std::vector<std::string>& argv, const fs::path& cwd) {
    Prepared p = prepare(argv, cwd, {});
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (int error = posix_spawn_file_actions_init(&actions); error != 0)
        throw std::system_error(error, std::generic_category(), "Could not start " + p.text.front());
    if (int error = posix_spawnattr_init(&attributes); error != 0) {
        posix_spawn_file_actions_destroy(&actions);
        throw std::system_error(error, std::generic_category(), "Could not start " + p.text.front());
    }
    int error = 0;
    // These calls return their error instead of setting errno. The first failure skips the
    // remaining steps, and the cleanup below still runs.
    if (!p.cwd.empty()) error = posix_spawn_file_actions_addchdir_np(&actions, p.cwd.c_str());
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
    if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &all);
    // The mask and default set above take effect only when these flags are set.
    if (error == 0)
        error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    if (error == 0)
        error = posix_spawn(&pid, p.program.c_str(), &actions, &attributes, p.argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        // ENOENT can mean either a missing program or a missing working folder, so the folder is
        // checked to choose the message.
        const std::string what = error == ENOENT && !p.cwd.empty() && !fs::is_directory(p.cwd)
                                     ? "Could not enter the working folder " + p.cwd
                                     : "Could not start " + fs::path(p.text.front()).filename().string();
        throw std::system_error(error, std::generic_category(), what);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "Could not wait for a process");
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A program ended by SIGKILL, signal 9, yields -9, which cannot collide with the exit codes 0
    // to 255.
    return WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
}

#endif

}  // namespace oxle
