// Download benchmark helper, driven by run.sh.
//   download_bench serve FOLDER       serve FOLDER/NAME at /api/v2/files?path=downloads/NAME
//                                     on 127.0.0.1; prints "port=N", runs until stdin closes
//   download_bench fetch ORIGIN VALUE DEST [LIMIT_BPS]
//                                     one Transport::download; prints seconds,
//                                     bytes, average rate, the job's speed and
//                                     this process's peak resident memory
#include <fcntl.h>
#include <httplib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "jobs/jobs.hpp"
#include "transport/transport.hpp"

namespace {

// A read-only mapping of one file, unmapped when the last reply using it ends.
struct Mapped {
    // One program plays both ends of a download. The server maps the requested file into memory
    // and sends it straight from the mapping, which is shared with the reply so that it outlives
    // the handler. It runs until the thread watching standard input sees the end and stops it. The
    // fetching side runs one download on the calling thread and reads its figures from the job
    // that the transfer reported to.
    const char* data = nullptr;
    std::size_t size = 0;
    ~Mapped() {
        if (data) ::munmap(const_cast<char*>(data), size);
    }
};

std::shared_ptr<Mapped> map_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return nullptr;
    auto mapped = std::make_shared<Mapped>();
    mapped->size = static_cast<std::size_t>(::lseek(fd, 0, SEEK_END));
    // An empty file is not mapped, since mmap refuses a length of 0. The result is then a valid
    // object with null data and size 0, which differs from the null returned for a file that
    // cannot be opened.
    void* data = mapped->size ? ::mmap(nullptr, mapped->size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
    ::close(fd);
    // A failed mmap returns MAP_FAILED, not null. The object's data is still null here, so its
    // destructor unmaps nothing.
    if (data == MAP_FAILED) return nullptr;
    mapped->data = static_cast<const char*>(data);
    return mapped;
}

int serve(const std::string& folder) {
    httplib::Server server;
    // /api/v2/files?path=downloads/NAME serves FOLDER/NAME (plain names only).
    server.Get("/api/v2/files", [&](const httplib::Request& req, httplib::Response& res) {
        std::string name = req.get_param_value("path");
        // 10 is the length of "downloads/". "downloads/a.bin" passes and becomes "a.bin", while
        // "downloads/x/a.bin" has a second slash and gets 404.
        if (name.rfind("downloads/", 0) != 0 || name.find('/', 10) != std::string::npos ||
            name.find("..") != std::string::npos) {
            res.status = 404;
            return;
        }
        auto mapped = map_file(folder + "/" + name.substr(10));
        if (!mapped) {
            res.status = 404;
            return;
        }
        // The lambda holds its own copy of the shared pointer, which keeps the mapping alive after
        // this handler returns. The server calls it again with a higher offset until the whole
        // size is sent, in pieces of at most 4 MiB.
        res.set_content_provider(mapped->size, "application/octet-stream",
                                 [mapped](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     return sink.write(mapped->data + offset,
                                                       std::min<std::size_t>(length, 4 << 20));
                                 });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    // endl flushes, so a driver reading through a pipe gets the port at once.
    std::cout << "port=" << port << std::endl;
    // Lines that arrive are ignored; only the end of input counts. The wait for is_running matters
    // when input closes at once: stopping a server that is not yet running has no effect, and it
    // would then listen for ever.
    std::thread stopper([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        while (!server.is_running()) std::this_thread::yield();
        server.stop();
    });
    server.listen_after_bind();
    stopper.join();
    return 0;
}

int fetch(const char* origin, const char* value, const char* destination, std::uint64_t limit) {
    oxle::Transport net(origin);
    net.limit_bps = limit;
    // The job's own work is empty. It is here to receive the progress of the download called
    // directly below.
    oxle::Job job("bench", "Download benchmark", [](oxle::Job&) {});
    job.set_phase("preparing");
    const auto start = std::chrono::steady_clock::now();
    net.download(value, destination, job);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const oxle::JobSnapshot snap = job.snapshot();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // rate is the bytes over the whole call, so 1,000,000,000 bytes in 2 s print as 500000000.0,
    // while job_speed is the figure the job itself holds at the end.
    std::printf("seconds=%.6f bytes=%llu rate=%.1f job_speed=%.1f peak_kib=%ld\n", seconds,
                static_cast<unsigned long long>(snap.downloaded),
                static_cast<double>(snap.downloaded) / seconds, snap.speed, usage.ru_maxrss);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "serve" && argc == 3) return serve(argv[2]);
        if (mode == "fetch" && (argc == 5 || argc == 6)) {
            // A limit that is not a number makes stoull throw, which ends in the handler below
            // with exit code 1. Without the argument the limit is 0.
            return fetch(argv[2], argv[3], argv[4], argc == 6 ? std::stoull(argv[5]) : 0);
        }
        std::cerr << "usage: download_bench serve FOLDER | fetch ORIGIN VALUE DEST [LIMIT_BPS]\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "download_bench: " << e.what() << "\n";
        return 1;
    }
}
