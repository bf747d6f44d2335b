// Cover images: the interface side and the cover worker.
//
// The interface thread answers from the fitted covers or queues a request; the worker
// reads the disk cache or fetches the image, fits it into the box, and posts
// the result back through `events`. The worker shares only a CoverQueue with
// this object: the application's parts it must consult (the job queue, the
// screen generation, the current transport) are reached through hooks that
// this object removes, under the queue's lock, before it and those parts go.
// A request found after that is dropped.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>

#if defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#endif

#include "client/covers.hpp"

#include "client/cover_image.hpp"
#include "jobs/jobs.hpp"
#include "state/state.hpp"
#include "transport/transport.hpp"

namespace oxle {

namespace fs = std::filesystem;

namespace {

struct CoverRequest {
    std::string cover;
    QPointer<QLabel> label;
    CoverSize size{};
    std::string key;
    std::shared_ptr<Transport> net;
    std::uint64_t generation = 0;
};

constexpr auto COVER_WAIT = std::chrono::milliseconds(500);

void show_photo(QLabel* label, const QPixmap& photo) {
    label->setText(QString());
    label->setPixmap(photo);
    label->setAlignment(Qt::AlignCenter);
}

// The whole cache file, or nothing when it is missing or larger than any
// response the worker would have stored.
std::optional<std::string> read_cache(const fs::path& file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error || size > API_LIMIT) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(size, '\0');
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return std::nullopt;
    return bytes;
}

// Writes the new file beside its final name and renames it into place, so an
// interrupted write never leaves a truncated file that would stand for this
// cover for good.
void write_cache(const fs::path& file, const std::string& bytes) {
    std::random_device random;
    fs::path partial = file;
    partial += ".tmp-" + std::to_string(random());
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            std::error_code ignored;
            fs::remove(partial, ignored);
            return;
        }
    }
    std::error_code error;
    if (fs::exists(file, error)) {
        fs::remove(partial, error);
        return;
    }
    fs::rename(partial, file, error);
    if (error) fs::remove(partial, error);
}

}  // namespace

struct CoverQueue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<CoverRequest> requests;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<EventQueue> events;
    fs::path cache;  // the data root's "covers"
    Covers* covers = nullptr;
    // Set by Covers and cleared before its parts go (all under
    // `mutex`); the worker calls them only while holding `mutex`.
    std::function<bool()> busy;
    std::function<std::uint64_t()> generation;
    std::function<std::shared_ptr<Transport>()> current_net;

    bool attached() const { return covers != nullptr; }
};

namespace {

bool still_attached(CoverQueue& shared) {
    std::lock_guard guard(shared.mutex);
    return shared.attached();
}

}  // namespace

void Covers::request_cover(const Json& game, QLabel* label, CoverSize size) {
    if (!label || !game.is_object()) return;
    const auto found = game.find("cover");
    if (found == game.end() || !found->is_string()) return;
    const std::string cover = found->get<std::string>();
    if (cover.empty()) return;
    std::shared_ptr<Transport> transport = app_.current_net();
    if (!transport) return;
    // The origin never holds a line break, and the size has a fixed form, so
    // the cover text last keeps every key distinct.
    const std::string key = transport->origin + "\n" + std::to_string(size.width) + "x" +
                            std::to_string(size.height) + "\n" + cover;
    if (auto ready = photos_.find(key); ready != photos_.end()) {
        show_photo(label, ready->second);
        return;
    }
    {
        std::lock_guard guard(cover_queue_->mutex);
        cover_queue_->requests.push_back(CoverRequest{cover, QPointer<QLabel>(label), size, key,
                                                      std::move(transport), app_.generation.load()});
    }
    cover_queue_->wake.notify_one();
}

void Covers::set_cover(QPointer<QLabel> label, const QImage& fitted, const std::string& key,
                       std::uint64_t request_generation) {
    if (!label || request_generation != app_.generation.load() || fitted.isNull()) return;
    const QPixmap photo = QPixmap::fromImage(fitted);
    photos_[key] = photo;
    show_photo(label, photo);
}

std::size_t Covers::waiting_covers() const {
    std::lock_guard guard(cover_queue_->mutex);
    return cover_queue_->requests.size();
}

Covers::Covers(App& app) : app_(app) {
    auto shared = std::make_shared<CoverQueue>();
    shared->stop = cover_stop_;
    shared->events = app.events;
    shared->cache = app.state->root / "covers";
    shared->covers = this;
    shared->busy = [&app] { return app.jobs && app.jobs->busy(); };
    shared->generation = [&app] { return app.generation.load(); };
    shared->current_net = [&app] { return app.current_net(); };
    cover_queue_ = shared;
    // A daemon: nothing waits for it, and it ends on its own once the stop
    // flag is set or this object is gone.
    std::thread([shared] { cover_worker(shared); }).detach();
}

Covers::~Covers() {
    cover_stop_->store(true);
    {
        std::lock_guard guard(cover_queue_->mutex);
        cover_queue_->covers = nullptr;
        cover_queue_->busy = nullptr;
        cover_queue_->generation = nullptr;
        cover_queue_->current_net = nullptr;
        cover_queue_->requests.clear();
    }
    cover_queue_->wake.notify_all();
}

void Covers::cover_worker(std::shared_ptr<CoverQueue> shared) {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), "oxle-covers");
#elif defined(__APPLE__)
    pthread_setname_np("oxle-covers");
#endif
    for (;;) {
        CoverRequest request;
        Covers* covers = nullptr;
        {
            std::unique_lock lock(shared->mutex);
            shared->wake.wait_for(lock, COVER_WAIT, [&] {
                return !shared->requests.empty() || shared->stop->load() || !shared->attached();
            });
            if (shared->stop->load() || !shared->attached()) return;
            if (shared->requests.empty()) continue;
            request = std::move(shared->requests.front());
            shared->requests.pop_front();
            // While jobs run, not even cached covers load: the busy test
            // comes first. Then requests of an older screen or an older
            // sign-in are dropped.
            try {
                if (shared->busy()) continue;
            } catch (...) {
                continue;
            }
            if (shared->generation() != request.generation) continue;
            if (shared->current_net() != request.net) continue;
            covers = shared->covers;
        }
        // Every failure from here on leaves the placeholder, silently.
        try {
            std::error_code error;
            if (!still_attached(*shared)) return;
            fs::create_directories(shared->cache, error);
            if (error) continue;
            const fs::path file =
                shared->cache / (sha256_hex(request.net->origin + ":" + request.cover) + ".img");
            bool cached = true;
            std::optional<std::string> bytes;
            if (fs::exists(file, error)) {
                bytes = read_cache(file);
            } else {
                cached = false;
                // A closing application ends a fetch a server is holding.
                bytes = request.net->small_asset(request.cover, API_LIMIT,
                                                 [stop = shared->stop] { return stop->load(); });
            }
            if (!bytes) continue;
            const QImage fitted =
                fit_cover(QByteArray::fromRawData(bytes->data(), static_cast<qsizetype>(bytes->size())),
                          QSize(request.size.width, request.size.height), QColor(QLatin1String(RAISED)));
            if (fitted.isNull()) continue;
            // The application may have gone (and its data folder with it)
            // while the image was fetched.
            if (!still_attached(*shared)) return;
            if (!cached) write_cache(file, *bytes);
            QPointer<QLabel> label = request.label;
            Event event{[covers, label, fitted, key = request.key, generation = request.generation] {
                            covers->set_cover(label, fitted, key, generation);
                        },
                        {}};
            event.targets.emplace_back(request.label);
            shared->events->put(std::move(event));
        } catch (...) {
        }
    }
}

void App::request_cover(const Json& game, QLabel* label, CoverSize size) {
    covers_->request_cover(game, label, size);
}

void App::set_cover(QPointer<QLabel> label, const QImage& fitted, const std::string& key,
                    std::uint64_t request_generation) {
    covers_->set_cover(label, fitted, key, request_generation);
}

}  // namespace oxle
