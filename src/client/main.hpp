#pragma once
// The application frame: start-up, the main window, the channel from
// background threads to the interface thread, the shared routines every
// screen uses, and the operations other parts call by name.
//
// How a screen is shaped: every screen is a class of its own (a QObject, or a
// QWidget when it is itself a window) in its own files, constructed with the
// App it belongs to and owned by it. It owns its widgets and its state; it
// builds itself into a parent the frame hands it (the body, or the shell's
// content area) and keeps only QPointers to what it built, so widgets
// cleared by the frame never dangle. It exposes a small public interface (what
// other screens and the App's named operations call, and what tests drive),
// gives the widgets tests look for an object name, and reaches everything
// else through the App (state, transport, jobs, async_call, show_error). A
// screen that is a sidebar section registers itself with the shell in its
// constructor (Shell::add_section). The frame makes its own screens; every
// further one is made by one App::add_screen line in add_screens
// (client/screens.cpp), so a new screen needs no change to this class;
// screens of modules above the client (the administration) are made by the
// `more_screens` the program hands the constructor. A secondary window is
// made with App::window, so every one is owned, named and coloured alike.
//
// Keyboard and screen readers (client/keyboard.hpp): Return already presses
// the focused button everywhere; a form calls keyboard::submit_on_return with
// its primary button; a secondary window (App::window closes it on Escape)
// opens with keyboard::show_centred(window, app.root), focusing its primary
// control. Controls whose text is a symbol or says too little get
// keyboard::name; status lines change through keyboard::announce.
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QObject>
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

class QEvent;
class QTreeWidget;

namespace oxle {

class State;
class Transport;
class Library;
class JobQueue;
class Shell;
class SignInScreen;
class LibraryView;
class DetailsWindow;
class DownloadsView;
class Covers;
class TrayIcon;
class Job;
class PendingSessions;
namespace offline {
struct Account;
}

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

// A short size text: "0.0 B", "1.5 KiB", "117.7 MiB", "5120.0 GiB".
std::string human(double value);

// The class name of a failure, without its namespace ("ApiError",
// "runtime_error"); "unknown" for something that is not a std::exception.
std::string failure_kind(const std::exception_ptr& failure);

// One signed-in account's first data, produced by the sign-in's background call.
struct SignIn {
    std::shared_ptr<Transport> net;
    Json user;
    Json catalog;
    Json collections;
};

class App;

// Makes the screens beyond the frame's own; run once by App's constructor,
// after the shell exists and before the first screen shows.
void add_screens(App& app);

class App : public QObject {
    Q_OBJECT
  public:
    using OnError = std::function<void(const std::string&)>;
    using ScreenMaker = std::function<void(App&)>;

    // Builds the whole frame on `root` and shows the sign-in screen. Throws
    // on any failure up to the window (unreadable state, invalid stored
    // origin, a speed limit that is not a whole number). `more_screens`
    // makes the screens of modules above the client, after add_screens.
    explicit App(QWidget* root, std::shared_ptr<State> state = nullptr,
                 std::shared_ptr<Desktop> desktop = nullptr, const ScreenMaker& more_screens = nullptr);
    ~App() override;

    // ---- frame ----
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
    // Set only by open_offline: the shell shows the saved catalogue's
    // installed games and every server action is off (client/offline.hpp).
    bool offline = false;
    std::uint64_t auth_epoch = 0;
    // Read by the cover worker while the interface thread renders.
    std::atomic<std::uint64_t> generation{0};
    Json games = Json::array();
    Json collections = Json::array();
    QString view = QStringLiteral("Library");
    QString status = QStringLiteral("Sign in to your Oxle server");
    // The tray icon once hiding first asked for it; kept until exit.
    std::unique_ptr<TrayIcon> tray;
    bool closed = false;
    QPointer<QFrame> body;

    // ---- screens ----
    Shell& shell_view() { return *shell_; }
    SignInScreen& sign_in_screen() { return *sign_in_; }
    LibraryView& library_view() { return *library_view_; }
    DetailsWindow& details_window() { return *details_; }
    DownloadsView& downloads_view() { return *downloads_; }
    Covers& covers() { return *covers_; }
    // Makes a further screen, `Screen(App&)`, and keeps it as long as the frame.
    template <class Screen>
    Screen& add_screen() {
        auto made = std::make_unique<Screen>(*this);
        Screen& kept = *made;
        screens_.push_back(std::move(made));
        return kept;
    }
    // The further screen of this class, or null.
    template <class Screen>
    Screen* find_screen() const {
        for (const auto& screen : screens_)
            if (auto* found = dynamic_cast<Screen*>(screen.get())) return found;
        return nullptr;
    }

    // ---- widgets ----
    static QLabel* label(QWidget* parent, const QString& text = {}, int size = 10,
                         const QString& color = TEXT, const QString& bg = {});
    QPushButton* button(QWidget* parent, const QString& text, std::function<void()> command,
                        bool primary = false);
    static void set_primary(QPushButton* button, bool primary);
    static void clear(QWidget* parent);
    // A read-only table of rows under `headings`: one row selected at a time,
    // no tree decoration, columns in a fixed order.
    static QTreeWidget* table(QWidget* parent, const QString& name, const QStringList& headings);
    // A secondary top-level window owned by the main window: deleted when
    // closed, named `name` (its object name), titled `title`, on PANEL;
    // Escape closes it and it first shows centred on the main window.
    QWidget* window(const QString& name, const QString& title, int width, int height);

    // ---- background calls and the poll loop ----
    // Runs `action` on a new detached thread; later runs `callback` with its
    // result (or `on_error`, default report_error, with its message) on the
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
    // Whether the next poll is due on its own; stop_polling leaves every
    // poll to explicit calls.
    bool polling() const { return poll_timer_.isActive(); }
    void stop_polling() { poll_timer_.stop(); }
    // Runs `work` and turns any failure into callback_error.
    void guarded(const std::function<void()>& work);

    // ---- errors and helpers ----
    void show_error(const QString& text);
    void show_error(const std::string& text) { show_error(QString::fromStdString(text)); }
    // The same box over the window of `over` (the main window when null), so
    // the window the member works in stays above the main window.
    void show_error_over(QWidget* over, const QString& text);
    // The same box for a failure of background work, opened without a loop
    // of its own (dialogs::open_error), so the poll that delivered it goes
    // on; over the window of `over` when given.
    void report_error(const std::string& text, QWidget* over = nullptr);
    // The window a box raised from `over` belongs to.
    QWidget* box_parent(QWidget* over) const { return over ? over->window() : root.data(); }
    void callback_error(const std::exception_ptr& failure);
    void open_folder(const std::filesystem::path& path);
    void set_status(const QString& text);

    // ---- sign-in and shell ----
    void login_screen();
    void signed_in(SignIn result);
    void shell();
    void navigate(const QString& name);
    // The shell over a saved account's catalogue while its server is
    // unreachable, and back to the sign-in screen (client/offline.cpp).
    void open_offline(const offline::Account& account);
    void leave_offline();

    // ---- the library (LibraryView) ----
    std::vector<const Json*> filtered_games() const;
    static QString primary_category(const Json& game);
    void render_games(bool reset = false);
    void refresh_catalog();

    // ---- covers (Covers) ----
    void request_cover(const Json& game, QLabel* label, CoverSize size);
    void set_cover(QPointer<QLabel> label, const QImage& fitted, const std::string& key,
                   std::uint64_t request_generation);

    // ---- game details and actions (DetailsWindow) ----
    void game_details(const Json& game);
    void changelog_dialog(const Json& game);
    void queue_game(const Json& game, QWidget* window = nullptr);
    void play_game(const Json& game, QWidget* window = nullptr);
    void toggle_favourite(const Json& game, QWidget* window = nullptr);
    void remove_game(const Json& game, QWidget* window);

    // ---- messages and tickets (MessagesView) ----
    // The current ticket list: the Messages table or the administrator
    // inbox, whichever was built last.
    QPointer<QTreeWidget> ticket_tree;
    void compose_ticket(const QString& kind = QStringLiteral("game_request"), const QString& game_id = {});
    // Opens the conversation of the first selected row of ticket_tree.
    void open_selected_ticket();
    void open_ticket(std::int64_t identity);
    void ticket_window(const Json& ticket);

    // ---- jobs ----
    // Queues a job through `jobs` unless the client is leaving: from the
    // moment a sign-out or the exit starts, a new job is refused with an
    // error box and nothing is queued (the result is then null).
    std::shared_ptr<Job> add_job(const std::string& key, const std::string& title,
                                 std::function<void(Job&)> action);
    // Why a new job would be refused now, or empty when it would be queued.
    QString job_refusal() const;

    // ---- leaving ----
    // Sessions of sign-ins still on their way; each is signed out at exit.
    std::shared_ptr<PendingSessions> pending_sessions;
    void sign_out(bool local = false);
    void return_signed_out();
    void on_close();
    void hide_to_tray();
    void restore_window();
    // Pauses each running job and resumes each paused one (the tray's entry).
    void toggle_all_jobs();
    void exit_app();
    void finish_exit();

  signals:
    // On the interface thread after a job ended or a game was removed.
    void jobs_changed();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void build_window();
    std::shared_ptr<Transport> stored_transport() const;
    void leave_after_logout(bool confirmed);
    // Closes the member's compose window before leaving (MessagesView::close_compose).
    bool close_compose(bool exiting);
    // Rejects open dialogs and hides every other window; the windows are
    // destroyed by sweep_retired once no dialog loop runs inside them.
    void close_other_windows();
    void sweep_retired();
    // Runs queued events while the tick's share lasts (budget_).
    void run_events();
    void wake();
    std::size_t budget_ = POLL_BATCH;
    std::vector<QPointer<QWidget>> retired_;
    bool signing_out_ = false;
    QTimer poll_timer_;
    QTimer exit_timer_;
    bool closing_ = false;
    bool in_close_event_ = false;
    bool stopping_ = false;
    // Declared after `jobs` and `net`, so the screens (the cover worker's
    // link among them) go before them.
    std::unique_ptr<Covers> covers_;
    std::unique_ptr<Shell> shell_;
    std::unique_ptr<SignInScreen> sign_in_;
    std::unique_ptr<LibraryView> library_view_;
    std::unique_ptr<DetailsWindow> details_;
    std::unique_ptr<DownloadsView> downloads_;
    std::vector<std::unique_ptr<QObject>> screens_;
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
            // The failure's box belongs to the window that guarded the call.
            QPointer<QObject> over = targets.empty() ? nullptr : targets.front();
            queue->put(Event{[this, epoch, on_error, message, over] {
                                 if (auth_epoch != epoch) return;
                                 if (on_error)
                                     on_error(message);
                                 else
                                     report_error(message, qobject_cast<QWidget*>(over.data()));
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
