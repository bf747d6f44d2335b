#pragma once
// Cover images for the library's cards: answered from memory when fitted
// before, else fetched (or read from the disk cache) and fitted by one worker
// thread, whose results come back through the frame's event queue.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPointer>

#include "client/main.hpp"
#include "state/json.hpp"

namespace oxle {

struct CoverQueue;

class Covers {
  public:
    // Starts the worker. Requests of an older screen generation or sign-in,
    // and every request while jobs run, are dropped by it.
    explicit Covers(App& app);
    // Cuts the worker off from this object and the frame.
    ~Covers();
    Covers(const Covers&) = delete;
    Covers& operator=(const Covers&) = delete;

    // Shows the entry's cover on `label` at once when fitted before, else
    // asks the worker for it; an entry without a cover is left alone.
    void request_cover(const Json& game, QLabel* label, CoverSize size);
    // A fitted cover from the worker: kept and shown while its request is current.
    void set_cover(QPointer<QLabel> label, const QImage& fitted, const std::string& key,
                   std::uint64_t request_generation);
    // Requests the worker has not taken yet. The worker takes a request and
    // decides whether to drop it in one step, so once this reads 0 every
    // earlier request has been either dropped or started.
    std::size_t waiting_covers() const;
    // Fitted covers shown this sign-in, by origin, size and cover.
    std::size_t kept() const { return photos_.size(); }
    // Forgets the fitted covers (a sign-out, or a test's fresh start).
    void forget() { photos_.clear(); }
    // Tells the worker to end.
    void stop() { cover_stop_->store(true); }

  private:
    // The worker's loop; it reaches this object only through `queue`.
    static void cover_worker(std::shared_ptr<CoverQueue> queue);

    App& app_;
    std::map<std::string, QPixmap> photos_;
    // Requests for the worker; shared with that thread, which may outlive
    // this object by up to one request.
    std::shared_ptr<CoverQueue> cover_queue_;
    std::shared_ptr<std::atomic<bool>> cover_stop_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace oxle
