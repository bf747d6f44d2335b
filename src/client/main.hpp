#pragma once
// The application controller: start-up, the main window and its frame, the
// channel from background threads to the interface thread, and the screens'
// shared routines. Screens live in their own files (signin.cpp, shell.cpp,
// ...) and are members of App because they share its fields.
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QTimer>

#include "client/client_log.hpp"
#include "client/events.hpp"
#include "client/palette.hpp"
#include "state/desktop.hpp"
#include "state/json.hpp"
#include "state/version.hpp"

class QComboBox;
class QEvent;
class QLineEdit;
class QScrollArea;

namespace oxle {

class State;
class Transport;
class Library;
class JobQueue;
class Job;
struct CoverQueue;

struct CoverSize {
    int width;
    int height;
};
inline constexpr CoverSize COVER_SIZE{200, 296};
inline constexpr int POLL_FIRST_MS = 80;
inline constexpr int POLL_PERIOD_MS = 150;
inline constexpr std::size_t POLL_BATCH = 80;
inline constexpr int EXIT_RETEST_MS = 200;
inline constexpr const char* CALLBACK_PREFIX = "A client action failed. Please reopen this screen. ";

// The folder "assets" beside the program (window and tray icons, server.json).
std::filesystem::path assets_folder();

// A short size text: "0.0 B", "1.5 KiB", "117.7 MiB", "5120.0 GiB".
std::string human(double value);

// The class name of a failure, without its namespace ("ApiError",
// "runtime_error"); "unknown" for something that is not a std::exception.
std::string failure_kind(const std::exception_ptr& failure);

// One signed-in account's first data, produced by the sign-in's background call.
struct SignIn {
    // Replaced only through set_net on the interface thread; other threads
    // read it through current_net.
    std::shared_ptr<Transport> net;
    void set_net(std::shared_ptr<Transport> fresh) { std::atomic_store(&net, std::move(fresh)); }
    std::shared_ptr<Transport> current_net() const { return std::atomic_load(&net); }
    Json user;
    Json catalog;
    Json collections;
};

class App : public QObject {
    Q_OBJECT
  public:
    using OnError = std::function<void(const std::string&)>;
    // Draws one section into the content frame.
    using Section = std::function<void(QWidget* content)>;

    // Builds the whole frame on `root` and shows the sign-in screen. Throws
    // on any failure up to the window (unreadable state, invalid stored
    // origin, a speed limit that is not a whole number).
    explicit App(QWidget* root, std::shared_ptr<State> state = nullptr,
                 std::shared_ptr<Desktop> desktop = nullptr);
    ~App() override;

    // ---- frame fields ----
    QPointer<QWidget> root;
    std::shared_ptr<State> state;
    std::shared_ptr<Desktop> desktop;
    std::unique_ptr<RotatingLog> log;
    // Replaced only through set_net on the interface thread; other threads
    // read it through current_net.
    std::shared_ptr<Transport> net;
    void set_net(std::shared_ptr<Transport> fresh) { std::atomic_store(&net, std::move(fresh)); }
    std::shared_ptr<Transport> current_net() const { return std::atomic_load(&net); }
    std::shared_ptr<Library> library;
    std::shared_ptr<EventQueue> events;
    std::unique_ptr<JobQueue> jobs;
    Json user;  // null while signed out
    std::uint64_t auth_epoch = 0;
    // Read by the cover worker while the interface thread renders.
    std::atomic<std::uint64_t> generation{0};
    Json games = Json::array();
    Json collections = Json::array();
    std::map<std::string, QPixmap> photos;
    // Requests for the cover worker; shared with that thread, which may
    // outlive the application object by up to one request.
    std::shared_ptr<CoverQueue> cover_queue;
    std::shared_ptr<std::atomic<bool>> cover_stop = std::make_shared<std::atomic<bool>>(false);
    QString view = QStringLiteral("Library");
    QString filter = QStringLiteral("All games");
    int page = 0;
    bool grouped_library = true;
    std::set<QString> collapsed_categories;
    int grid_columns = 0;
    QObject* tray = nullptr;
    bool closed = false;
    QString status = QStringLiteral("Sign in to your Oxle server");
    QString search;
    QPointer<QFrame> body;

    // ---- shell fields ----
    std::vector<std::pair<QString, QPointer<QPushButton>>> nav_buttons;  // sidebar order
    QPointer<QLabel> heading;
    QPointer<QLabel> queue_label;
    QPointer<QLabel> status_label;
    QPointer<QWidget> content;
    // Screens built by other modules register here; a section without an
    // entry shows its heading over an empty content area.
    std::map<QString, Section> sections;
    // Refreshes the downloads table on every poll while that section shows.
    std::function<void()> refresh_downloads;
    // Runs on the interface thread after a job ended (re-renders the library).
    std::function<void()> jobs_changed;

    // ---- widgets ----
    static QLabel* label(QWidget* parent, const QString& text = {}, int size = 10,
                         const QString& color = TEXT, const QString& bg = {});
    QPushButton* button(QWidget* parent, const QString& text, std::function<void()> command,
                        bool primary = false);
    static void set_primary(QPushButton* button, bool primary);
    static void clear(QWidget* parent);

    // ---- background calls and the poll loop ----
    // Runs `action` on a new detached thread; later runs `callback` with its
    // result (or `on_error`, default show_error, with its message) on the
    // interface thread, but only while auth_epoch is unchanged and `guard`
    // (when given) still exists.
    template <class Action, class Callback>
    void async_call(Action action, Callback callback, OnError on_error = nullptr, QObject* guard = nullptr);
    template <class Action>
    void async_call(Action action) {
        async_call(std::move(action), [](auto&&...) {});
    }
    // Puts an action for the interface thread; skipped when `target` is gone.
    void post(std::function<void()> action, QObject* target = nullptr);
    void poll();
    // Runs `work` and turns any failure into callback_error.
    void guarded(const std::function<void()>& work);

    // ---- errors and helpers ----
    void show_error(const QString& text);
    void show_error(const std::string& text) { show_error(QString::fromStdString(text)); }
    void callback_error(const std::exception_ptr& failure);
    void open_folder(const std::filesystem::path& path);
    void set_status(const QString& text);

    // ---- sign-in and shell ----
    void login_screen();
    void start_sign_in();
    void signed_in(SignIn result);
    void shell();
    void navigate(const QString& name);

    // ---- library view (library_view.cpp) ----
    void show_library(QWidget* content);
    // Section, search and filter applied to `games`, ordered; the pointers
    // point into `games` and are valid until it changes.
    std::vector<const Json*> filtered_games() const;
    static QString primary_category(const Json& game);
    void render_games(bool reset = false);
    void render_grouped_games(const std::vector<const Json*>& shown, int columns);
    void toggle_library_layout();
    void resize_library_grid(int width);
    // True when the event was consumed.
    bool scroll_library(QObject* watched, QEvent* event);
    void turn_page(int amount);
    QWidget* game_card(const Json& game, int row, int column, QWidget* parent = nullptr);
    void refresh_catalog();
    // A group header's press: collapses or expands the group in place.
    void toggle_category(const QString& name);
    QPointer<QScrollArea> card_area;
    QPointer<QWidget> grid_frame;
    QPointer<QWidget> library_footer;
    QPointer<QLabel> page_label;
    QPointer<QLineEdit> search_entry;
    QPointer<QComboBox> filter_chooser;
    QTimer search_timer;
    // Per-entry search text, sort key and heading, built once per catalogue
    // (client/library_model.hpp); dropped whenever the section is entered.
    mutable std::shared_ptr<struct LibraryCache> library_cache;

    // ---- covers (covers.cpp) ----
    void request_cover(const Json& game, QLabel* label, CoverSize size);
    void set_cover(QPointer<QLabel> label, const QImage& fitted, const std::string& key,
                   std::uint64_t request_generation);
    void start_cover_worker();
    // The worker's loop; it reaches this object only through `queue`.
    static void cover_worker(std::shared_ptr<CoverQueue> queue);
    // Requests the worker has not taken yet. The worker takes a request and
    // decides whether to drop it in one step, so once this reads 0 every
    // earlier request has been either dropped or started.
    std::size_t waiting_covers() const;
    // Cuts the worker off from this object when destroyed. Declared after
    // `jobs` and `net`, so it goes before them.
    std::shared_ptr<void> cover_detach;

    // ---- game details and actions (details.cpp) ----
    void game_details(const Json& game);
    void changelog_dialog(const Json& game);
    void queue_game(const Json& game, QWidget* window = nullptr);
    void play_game(const Json& game, QWidget* window = nullptr);
    void toggle_favourite(const Json& game, QWidget* window = nullptr);
    void remove_game(const Json& game, QWidget* window);
    // Windows of other screens that the details window links to. Each is a
    // switch: its button ("Add to / remove from collection", "Tutorial
    // worlds", "Report a problem") appears only once the screen that owns
    // the window sets the hook.
    std::function<void(const Json& game)> details_collection_picker;
    std::function<void(const Json& game)> details_tutorial_worlds;
    std::function<void(const Json& game)> details_report_problem;

    // ---- downloads (downloads.cpp) ----
    void show_downloads(QWidget* content);
    void update_job_rows();
    Job* selected_job() const;
    void pause_selected();
    void cancel_selected();
    void job_details();
    void on_jobs_changed();
    QPointer<QWidget> job_table;

    // ---- leaving ----
    void sign_out(bool local = false);
    void return_signed_out();
    void on_close();
    void hide_to_tray();
    void exit_app();
    void finish_exit();

    QTimer poll_timer;
    QTimer exit_timer;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void build_window();
    std::shared_ptr<Transport> stored_transport() const;
    bool closing_ = false;
    bool in_close_event_ = false;
    bool stopping_ = false;
    QPointer<QLineEdit> origin_entry_, username_entry_, password_entry_, join_entry_;
    QPointer<QLabel> notice_;
    QPointer<QPushButton> signin_button_;
};

template <class Action, class Callback>
void App::async_call(Action action, Callback callback, OnError on_error, QObject* guard) {
    using Result = std::invoke_result_t<Action&>;
    const std::uint64_t epoch = auth_epoch;
    std::vector<QPointer<QObject>> targets;
    if (guard) targets.emplace_back(guard);
    std::shared_ptr<EventQueue> queue = events;
    std::thread([this, epoch, queue, targets, action = std::move(action), callback = std::move(callback),
                 on_error = std::move(on_error)]() mutable {
        // Everything that touches `this` runs later, on the interface thread.
        auto deliver_error = [&](std::string message) {
            queue->put(Event{[this, epoch, on_error, message] {
                                 if (auth_epoch != epoch) return;
                                 if (on_error)
                                     on_error(message);
                                 else
                                     show_error(message);
                             },
                             targets});
        };
        try {
            if constexpr (std::is_void_v<Result>) {
                action();
                queue->put(Event{[this, epoch, callback]() mutable {
                                     if (auth_epoch == epoch) callback();
                                 },
                                 targets});
            } else {
                auto result = std::make_shared<Result>(action());
                queue->put(Event{[this, epoch, callback, result]() mutable {
                                     if (auth_epoch == epoch) callback(std::move(*result));
                                 },
                                 targets});
            }
        } catch (const std::exception& failure) {
            deliver_error(failure.what());
        } catch (...) {
            deliver_error("The operation failed.");
        }
    }).detach();
}

}  // namespace oxle
