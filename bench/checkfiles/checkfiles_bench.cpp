// "Check files" side by side with `sha256sum` and `cksum` over the same files:
// a 1 GiB installation as 50,000 files and as one file. Every tool reads
// everything once to warm the page cache (which cannot be dropped here), then
// the tools run in turn, the order rotating each round; medians and the
// peers' times as multiples of ours are printed.
// Usage: checkfiles_bench WORK_FOLDER [ROUNDS]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "install/check_files.hpp"
#include "install/file_record.hpp"
#include "package/extract_writer.hpp"

namespace fs = std::filesystem;
using namespace oxle;

namespace {

// Two sets of files are written below the work folder, and a record of paths, sizes and CRCs is
// kept for each while writing. Each record then goes through compare, which hands it to our check
// in this process and turns its paths into the argument list of the outside tools. A failure at
// any stage is thrown up to main, which prints it and exits with 1. The files stay on disk
// afterwards, and a later run truncates and rewrites the same paths.
constexpr std::uint64_t TOTAL = 1ULL << 30;
constexpr std::size_t MANY = 50000;
// Gives 100 folders, d0 to d99, for the 50,000 files.
constexpr std::size_t PER_FOLDER = 500;

// Bytes that do not compress or repeat: a 64-bit xorshift stream.
void fill(std::vector<char>& data, std::uint64_t& state) {
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
        // The state must not start at zero, since shifts and xors of zero give zero for ever. It
        // is passed by reference, so the stream runs on from one call to the next and files do not
        // repeat each other.
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(&data[i], &state, 8);
    }
}

void write_whole(const fs::path& path, const char* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path.string());
    write_all(fd, data, size, path.string());
    ::close(fd);
}

// Writes the installation and returns its record (as an installation makes it).
FileRecord make_many(const fs::path& folder) {
    FileRecord record;
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    // Integer division: 1,073,741,824 / 50,000 = 21,474 bytes a file, so this set holds
    // 1,073,700,000 bytes, slightly less than the single file.
    const std::size_t size = TOTAL / MANY;
    // fill writes whole 8-byte words and leaves a shorter tail alone. 21,474 is 2 more than a
    // multiple of 8, so without the extra 8 bytes the last 2 bytes of each file would stay zero.
    std::vector<char> data(size + 8);
    for (std::size_t i = 0; i < MANY; ++i) {
        const std::string relative = "d" + std::to_string(i / PER_FOLDER) + "/f" + std::to_string(i) + ".bin";
        // True for the first file of a folder, such as 500 for d1, so the folder exists before the
        // other 499 arrive.
        if (i % PER_FOLDER == 0) fs::create_directories((folder / relative).parent_path());
        fill(data, state);
        write_whole(folder / relative, data.data(), size);
        record.files.push_back({relative, size, crc32_update(0, data.data(), size)});
        record.total += size;
    }
    return record;
}

FileRecord make_one(const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path path = folder / "big.bin";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::uint64_t state = 0x2545f4914f6cdd1dULL;
    std::vector<char> data(16 << 20);
    // The CRC is carried from block to block, so it ends as the CRC of the whole file.
    std::uint32_t crc = 0;
    // 1 GiB is exactly 64 blocks of 16 MiB. TOTAL must stay a multiple of the block, or the file
    // would outgrow the recorded size.
    for (std::uint64_t done = 0; done < TOTAL; done += data.size()) {
        fill(data, state);
        write_all(fd, data.data(), data.size(), path.string());
        crc = crc32_update(crc, data.data(), data.size());
    }
    ::close(fd);
    FileRecord record;
    record.files.push_back({"big.bin", TOTAL, crc});
    record.total = TOTAL;
    return record;
}

double seconds_of(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `program` on the record's paths inside `folder`, output to /dev/null.
void run_peer(const char* program, const fs::path& folder, const FileRecord& record) {
    // The array points into the record's own strings, so the record must stay unchanged until the
    // child has been started.
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const RecordedFile& file : record.files) argv.push_back(const_cast<char*>(file.path.c_str()));
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        // The recorded paths are relative and resolve once the child stands in the folder. They
        // also keep the argument list short, which the system limits: "d99/f49999.bin" is 14
        // characters.
        if (::chdir(folder.c_str()) != 0) ::_exit(126);
        ::execvp(program, argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Covers death by a signal, a failed chdir (126), a tool that could not be started (127) and a
    // tool's own error, so a broken run is not counted as a fast one.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(std::string(program) + " failed");
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    // Needs at least one value, which main ensures by raising the rounds to 1 or more. For an even
    // count this is the upper of the two middle values.
    return values[values.size() / 2];
}

void compare(const char* name, const fs::path& folder, const FileRecord& record, int rounds) {
    struct Tool {
        const char* name;
        std::function<void()> run;
        std::vector<double> times;
    };
    // Our check has to stay first, because the ratios below divide by the times of entry 0.
    std::vector<Tool> tools{
        {"ours",
         [&] {
             const CheckResult result = check_files(folder, record, nullptr);
             if (!result.intact()) throw std::runtime_error("the check found damage: " + result.message());
         },
         {}},
        // The same check on one thread: what reading on two brings.
        {"ours, 1 thread",
         [&] {
             const CheckResult result = check_files(folder, record, nullptr, 1);
             if (!result.intact()) throw std::runtime_error("the check found damage: " + result.message());
         },
         {}},
        {"sha256sum", [&] { run_peer("sha256sum", folder, record); }, {}},
        {"cksum", [&] { run_peer("cksum", folder, record); }, {}},
    };
    for (Tool& tool : tools) tool.run();  // warm: every tool reads everything once
    for (int round = 0; round < rounds; ++round)
        for (std::size_t i = 0; i < tools.size(); ++i) {
            // With four tools, round 1 runs them as 1, 2, 3, 0, and round 4 is back to the order
            // of round 0.
            Tool& tool = tools[(i + std::size_t(round)) % tools.size()];
            tool.times.push_back(seconds_of(tool.run));
        }
    const double ours = median(tools[0].times);
    std::printf("%s (%zu files, %.0f MiB), median of %d:\n", name, record.files.size(),
                double(record.total) / (1 << 20), rounds);
    for (const Tool& tool : tools)
        std::printf("  %-15s %7.3f s  %6.2f GiB/s  %5.2fx ours\n", tool.name, median(tool.times),
                    double(record.total) / (1 << 30) / median(tool.times), median(tool.times) / ours);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s WORK_FOLDER [ROUNDS]\n", argv[0]);
        return 2;
    }
    const fs::path work = argv[1];
    // Text that is not a number reads as 0 and so becomes one round.
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    try {
        std::printf("writing 1 GiB as %zu files and as one file under %s\n", MANY, work.c_str());
        std::fflush(stdout);
        const FileRecord many = make_many(work / "many");
        const FileRecord one = make_one(work / "one");
        compare("50,000 files", work / "many", many, rounds);
        compare("one file", work / "one", one, rounds);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
    return 0;
}
