// Playing installed games while the library server is down: the offer after a
// sign-in that got no reply, the offline library of the installed games, real
// launches, not one connection to the server's port, the server actions that
// are off, and the saved catalogues that are not offered.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>

#include "client/covers.hpp"
#include "client/desktop_qt.hpp"
#include "client/library_view.hpp"
#include "client/offline.hpp"
#include "member_support.hpp"
#include "transport/transport.hpp"

using namespace oxle;
using namespace oxle::test;
namespace fs = std::filesystem;

namespace {

// Starts programs for real; Steam addresses are only noted.
class LaunchingDesktop : public QtDesktop {
  public:
    // Overrides only the opening of addresses; program starts stay with QtDesktop. Returning true
    // reports success although nothing is opened, and the lock lets a call come from another
    // thread than the test's.
    bool open_url(const std::string& url) override {
        std::lock_guard guard(mutex);
        urls.push_back(url);
        return true;
    }
    // Hands out a copy made under the lock, so the caller can read it while more addresses arrive.
    std::vector<std::string> url_list() {
        std::lock_guard guard(mutex);
        return urls;
    }
    std::mutex mutex;
    std::vector<std::string> urls;
};

// A TCP socket listening on 127.0.0.1:`port` (0: one the system picks), or -1.
int listen_on(int port) {
    const int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket_fd < 0) return -1;
    // Lets the bind succeed on a port that a server has just given up, while old connections of
    // that port still linger in TIME_WAIT. The offline test listens on exactly such a port.
    const int yes = 1;
    ::setsockopt(socket_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Port and address go in network byte order, hence htons and htonl. Binding to loopback keeps
    // the socket out of reach of other machines.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket_fd, 16) != 0) {
        ::close(socket_fd);
        // The descriptor is closed before reporting failure, so the caller owns a socket only when
        // the result is not negative.
        return -1;
    }
    return socket_fd;
}

// Asks the system for the port the socket is bound to, which is the only way to learn it after
// binding to port 0. ntohs turns it back into host byte order.
int port_of(int socket_fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

// Accepts and counts every connection to a loopback port, on its own thread.
class CountingListener {
  public:
    // The thread starts in the constructor body, after the mutex, the counter and the stop flag
    // have been initialised, because serve() uses them at once. If the port cannot be taken, no
    // thread starts and listening() is false.
    explicit CountingListener(int port) : socket_(listen_on(port)) {
        if (socket_ >= 0) thread_ = std::thread([this] { serve(); });
    }
    // The order matters: raise the flag, wait for the thread, then close. Closing first would
    // leave serve() polling a descriptor that is closed or already reused. An idle thread notices
    // the flag within about 50 ms.
    ~CountingListener() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (socket_ >= 0) ::close(socket_);
    }
    bool listening() const { return socket_ >= 0; }
    // Connections so far, those still waiting to be accepted included.
    int connections() {
        // Drains the queue on the caller's thread, so the result does not depend on serve() having
        // woken up yet. A connection that serve() is just accepting is included too, because
        // take() waits for the mutex.
        take();
        return count_;
    }

  private:
    void serve() {
        while (!stop_) {
            // The 50 ms limit brings the loop back to the stop flag even when nobody connects; an
            // endless poll would hang the destructor's join.
            pollfd ready{socket_, POLLIN, 0};
            if (::poll(&ready, 1, 50) > 0) take();
        }
    }
    void take() {
        // Checking and accepting must be one step. Without the lock, both threads could see the
        // same waiting connection, and the slower one would block in accept on this blocking
        // socket.
        std::lock_guard guard(mutex_);
        for (;;) {
            pollfd ready{socket_, POLLIN, 0};
            if (::poll(&ready, 1, 0) <= 0) return;
            // Only the count matters: the connection is closed without reading or answering
            // anything.
            const int client = ::accept(socket_, nullptr, nullptr);
            if (client < 0) return;
            ++count_;
            ::close(client);
        }
    }
    int socket_;
    std::mutex mutex_;
    std::atomic<int> count_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Answers every dialog: yes, and `name` for a text prompt.
struct Answers {
    // Texts of the error dialogs alone, in the order they came up; other kinds of dialog are
    // answered without being recorded.
    QStringList errors;
    Answers() {
        dialogs::set_hook([this](const dialogs::Request& request) {
            if (request.kind == dialogs::Kind::error) errors << request.text;
            return dialogs::Answer{true, QStringLiteral("Steve")};
        });
    }
    // The hook captures this object's address, so it has to be removed before the object goes
    // away.
    ~Answers() { dialogs::set_hook(nullptr); }
};

// Deletions requested with deleteLater are sent explicitly, because processEvents alone may leave
// them pending when called outside an event loop. Otherwise, replaced widgets could still be found
// by name.
void flush() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// Fills the sign-in fields and presses the button with the mouse.
void press_sign_in(Client& client, const std::string& origin, const QString& name, const QString& password) {
    client.find<QLineEdit>("origin_entry")->setText(QString::fromStdString(origin));
    client.find<QLineEdit>("username_entry")->setText(name);
    client.find<QLineEdit>("password_entry")->setText(password);
    QTest::mouseClick(client.find<QPushButton>("signin_button"), Qt::LeftButton);
}

// A missing button counts as not offered, and so does one whose parent is hidden, since isVisible
// needs the whole chain of parents to be shown.
bool offer_shown(Client& client) {
    auto* offer = client.find<QPushButton>("offline_button");
    return offer && offer->isVisible();
}

// Takes the list by value, so the caller's own list keeps its order.
QStringList sorted(QStringList list) {
    list.sort();
    return list;
}

// Reads the view's filtered entries rather than its widgets, so paging does not affect the result.
// Sorting makes comparisons independent of the display order.
QStringList shown_ids(Client& client) {
    QStringList out;
    for (const Json* entry : client.app->library_view().filtered_games())
        out << QString::fromStdString(text_of(json_member(*entry, "id")));
    return sorted(out);
}

// The visible card of entry `id`, or null.
QWidget* card_of(Client& client, const std::string& id) {
    // Cards that are hidden within the window are skipped, so a leftover or covered card with the
    // same id is not returned.
    for (QWidget* card : client.window.findChildren<QWidget*>(QStringLiteral("game_card")))
        if (card->isVisibleTo(&client.window) && card->property("game_id").toString().toStdString() == id)
            return card;
    return nullptr;
}

// The card's button that opens the details window.
QPushButton* view_button(QWidget* card) {
    // Passes a null card through as null, so callers can retry card_of and this lookup together
    // until the grid is built.
    return card ? card->findChild<QPushButton*>(QStringLiteral("view_game")) : nullptr;
}

// True only once the label holds a real picture; a missing card, a missing label or an empty
// pixmap all give false, which suits a retrying check.
bool cover_shown(Client& client, const std::string& id) {
    QWidget* card = card_of(client, id);
    auto* cover = card ? card->findChild<QLabel*>(QStringLiteral("cover_label")) : nullptr;
    return cover && !cover->pixmap().isNull();
}

// A loopback origin nobody listens on.
std::string closed_origin() {
    // Binding to port 0 yields a port that was free a moment ago; once the probe is closed,
    // connecting there is refused quickly instead of timing out. Without a probe socket the origin
    // is empty.
    const int probe = listen_on(0);
    if (probe < 0) return {};
    const int port = port_of(probe);
    ::close(probe);
    return "http://127.0.0.1:" + std::to_string(port);
}

void write_text(const fs::path& file, const std::string& text) {
    // An ofstream does not create folders, so they are made first. The stream is a temporary that
    // closes at the end of its statement, so the file is complete on return.
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// The files an earlier sign-in of `user` on `origin` would have left.
void save_account(State& state, const std::string& origin, const Json& user, const std::string& catalog) {
    // The note maps the origin to its user, as in {"origins": {origin: user}}. The catalogue goes
    // into a folder whose name State derives from the same two values, so both must describe the
    // same account.
    write_text(state.root / "accounts" / offline::ACCOUNTS_FILE, Json{{"origins", {{origin, user}}}}.dump());
    write_text(state.root / "accounts" / State::account_folder_name(origin, user) / "catalog.json", catalog);
}

std::shared_ptr<Job> launch_job(App& app, const std::string& id) {
    // The key is the prefix and the id, for example "launch:team-fortress-2". Two launches of one
    // game therefore share a key.
    return job_with_key(app, "launch:" + id);
}

}  // namespace

class OfflineTest : public QObject {
    Q_OBJECT

    QTemporaryDir home;
    // Shared by all the tests of the class and removed with it, as is the data folder above.
    QTemporaryDir games_dir;

    // Presses Play in the details window of `id`, opened from its card with
    // the mouse, and waits for the launch job to end; `job` is that job.
    void play_from_card(Client& client, const std::string& id, std::shared_ptr<Job>& job) {
        // The checks below are macros that return from this function alone. Clearing the result
        // first means that a caller sees null after a failed step instead of the job of an earlier
        // launch.
        job.reset();
        client.app->navigate(QStringLiteral("Library"));
        flush();
        QPushButton* view = nullptr;
        QTRY_VERIFY((view = view_button(card_of(client, id))) != nullptr);
        QTest::mouseClick(view, Qt::LeftButton);
        QWidget* window = open_window(QStringLiteral("details_window"));
        QVERIFY(window);
        auto* play = window->findChild<QPushButton*>(QStringLiteral("details_play"));
        QVERIFY(play && play->isEnabled());
        // A finished job of an earlier launch can still be found under the same key, as when
        // tutorial-island is started twice. Holding it here also keeps it alive, so the new job
        // cannot have the same address.
        const auto before = launch_job(*client.app, id);
        QTest::mouseClick(play, Qt::LeftButton);
        std::shared_ptr<Job> started;
        // Waits for a job other than the remembered one to finish. Finished does not mean
        // successful: the caller checks the state, and one launch is expected to fail.
        QTRY_VERIFY((started = launch_job(*client.app, id)) != nullptr && started != before &&
                    started->finished());
        job = started;
    }

    // An administrator's account saved for `origin`, whose catalogue holds
    // `game`, installed here, and one entry that is not; opened offline
    // through the offer, pressed from the keyboard.
    void open_saved_offline(Client& client, const std::string& origin, Json& game) {
        App& app = *client.app;
        const fs::path installed = fs::path(games_dir.path().toStdString()) / "local-game";
        // The folder stays empty, which is enough because the tests that use this helper never
        // launch the game.
        fs::create_directories(installed);
        {
            // The lock covers both the change and the save, so nobody who takes it sees or writes
            // a half-changed state.
            std::lock_guard guard(app.state->lock);
            app.state->installed =
                Json{{"games", {{"local-game", installed_record(Json::object(), installed)}}}};
            app.state->save();
        }
        game = Json{{"id", "local-game"}, {"name", "Local Game"}, {"type", "hosted"}};
        game["builds"][CURRENT_OS] = Json{{"download", "/api/v2/files?path=downloads%2Flocal.zip"},
                                          {"sha256", std::string(64, '0')},
                                          {"executable", "run.sh"}};
        // The administrator role gives the check at the end its meaning: the Administration entry
        // must be missing for someone who would otherwise be entitled to it.
        save_account(*app.state, origin, Json{{"id", 7}, {"username", "keeper"}, {"role", "admin"}},
                     Json{{"games", {game, Json{{"id", "elsewhere"}, {"name", "Not Here"}}}}}.dump());
        // The typed name differs from the saved "keeper" on purpose of the check: the offer
        // depends on the account saved for the origin, not on what was entered.
        press_sign_in(client, origin, QStringLiteral("member"), QStringLiteral("secret"));
        QTRY_COMPARE(sign_in_notice(client), QLatin1String(UNREACHABLE_MESSAGE));
        QVERIFY(offer_shown(client));
        QTest::keyClick(client.find<QPushButton>("offline_button"), Qt::Key_Space);
        QTRY_VERIFY(client.find<QWidget>("sidebar") != nullptr);
        QVERIFY(app.offline);
        // The catalogue also lists "elsewhere", which has no install record and so must not
        // appear.
        QCOMPARE(shown_ids(client), QStringList{"local-game"});
        QVERIFY(client.find<QPushButton>("nav_Administration") == nullptr);
    }

  private slots:
    // Runs before the first test, hence before a Client exists, so application data lands in the
    // temporary folder and not in the user's own.
    void initTestCase() {
        QVERIFY(home.isValid() && games_dir.isValid());
        qputenv("XDG_DATA_HOME", home.path().toUtf8());
    }
    void cleanup() {
        // Runs after each test and each data row. A test that fails halfway leaves its details
        // window open, and the next search for that window could find the old one.
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->objectName() == QLatin1String("details_window")) window->close();
        flush();
    }

    // The whole road: a real sign-in and installs, the server stopped, the
    // offer, the offline library, real launches, no connection, and back.
    void stopped_server_offers_installed_games() {
        if (CURRENT_OS != "linux") QSKIP("the demo packages start shell scripts");
        Answers answers;
        auto server = std::make_unique<DemoLibrary>();
        auto desktop = std::make_shared<LaunchingDesktop>();
        Client client(server->origin, desktop);
        App& app = *client.app;
        app.state->settings["install_dir"] = games_dir.path().toStdString();
        sign_in_member(client, *server);
        for (const char* id : {"starfall-drift", "tutorial-island"})
            QVERIFY2(install_demo(app, demo_entry(app, id)), id);
        // The covers of the installed games reach the disk cache while online.
        // The paged grid makes every card of its page at once.
        app.library_view().set_grouped(false);
        app.library_view().set_filter(QStringLiteral("Installed"));
        app.navigate(QStringLiteral("Library"));
        QTRY_VERIFY(cover_shown(client, "starfall-drift"));
        // Put back so that this filter is not what narrows the offline list checked later.
        app.library_view().set_filter(QStringLiteral("All games"));
        app.sign_out();
        QTRY_VERIFY(client.find<QWidget>("signin_panel") != nullptr);
        // The account and its catalogue are saved by now, but an ordinary sign-out from a running
        // server must not bring up the offer.
        QVERIFY(!offer_shown(client));

        // The server goes away: the next sign-in gets no reply.
        const int port = server->server.process().port();
        // Kept because the sign-in below must go to the same address after the server has stopped.
        const std::string origin = server->origin;
        QCOMPARE(server->server.stop(), 0);
        press_sign_in(client, origin, server->member, QLatin1String(DemoLibrary::MEMBER_PASSWORD));
        QTRY_COMPARE(sign_in_notice(client), QLatin1String(UNREACHABLE_MESSAGE));
        QTRY_VERIFY(offer_shown(client));
        QCOMPARE(client.find<QPushButton>("offline_button")->text(), offline::OFFER);
        save_screen(&client.window, QStringLiteral("offline_offer"));
        QVERIFY(client.find<QLineEdit>("password_entry")->text().isEmpty());

        // From here on, whatever reaches the server's port is counted.
        CountingListener listener(port);
        // Without this check, a listener that failed to take the port would report zero
        // connections and the test would prove nothing.
        QVERIFY(listener.listening());
        QTest::mouseClick(client.find<QPushButton>("offline_button"), Qt::LeftButton);
        QTRY_VERIFY(client.find<QWidget>("sidebar") != nullptr);
        flush();
        QVERIFY(app.offline);
        QCOMPARE(client.find<QLabel>("status_line")->text(), offline::STATUS_TEXT);
        QCOMPARE(app.view, QStringLiteral("Library"));
        // The installed games and the Steam title, nothing else of the catalogue.
        QCOMPARE(shown_ids(client), sorted({"starfall-drift", "team-fortress-2", "tutorial-island"}));
        // With the server stopped, the picture can only come from what was stored while online; a
        // fetch would show up in the listener's count.
        QTRY_VERIFY(cover_shown(client, "starfall-drift"));
        save_screen(&client.window, QStringLiteral("offline_library"));

        // A native program really starts.
        const fs::path folder = app.library->path(demo_entry(app, "starfall-drift"));
        // Removing the log first makes its return proof of this launch. A log that does not exist
        // yet is no error here.
        fs::remove(folder / "launches.log");
        std::shared_ptr<Job> job;
        play_from_card(client, "starfall-drift", job);
        QVERIFY(job);
        // Compares just the first eight characters, the length of "complete", so the detail that
        // follows does not matter.
        QCOMPARE(QString::fromStdString(job->current_state() + " " + job->current_detail()).left(8),
                 QStringLiteral("complete"));
        // The job may end before the started script has written its log, so the file is waited
        // for.
        QTRY_VERIFY(fs::exists(folder / "launches.log"));

        // The details window, for the picture and its buttons.
        app.navigate(QStringLiteral("Library"));
        flush();
        QPushButton* view = nullptr;
        QTRY_VERIFY((view = view_button(card_of(client, "tutorial-island"))) != nullptr);
        QTest::mouseClick(view, Qt::LeftButton);
        QWidget* details = open_window(QStringLiteral("details_window"));
        QVERIFY(details);
        for (const char* name : {"details_queue", "details_collection", "details_report"}) {
            auto* control = details->findChild<QPushButton*>(QLatin1String(name));
            QVERIFY2(control && !control->isEnabled() && control->toolTip() == offline::WHY, name);
        }
        save_screen(details, QStringLiteral("offline_details"));
        // Closed so that the next search for a details window finds the one opened for the launch.
        details->close();

        // The Minecraft instance starts with the runtime it already has.
        play_from_card(client, "tutorial-island", job);
        QVERIFY(job);
        QCOMPARE(QString::fromStdString(job->current_state()), QStringLiteral("complete"));
        // Without it, the launch says so instead of fetching one.
        const fs::path runtime = app.state->root / "dependencies" / "minecraft" / "java17";
        QVERIFY(fs::is_directory(runtime));
        // The launch just before succeeded with the runtime in place, so its absence is the one
        // difference for the next. It is not moved back, as no later step here needs it.
        fs::rename(runtime, runtime.string() + "-aside");
        play_from_card(client, "tutorial-island", job);
        QVERIFY(job);
        QCOMPARE(QString::fromStdString(job->current_state() + " · " + job->current_detail()),
                 QStringLiteral("failed · The Java runtime java17 is not installed; sign in to install it."));

        // Steam titles go to the local Steam client.
        play_from_card(client, "team-fortress-2", job);
        QVERIFY(job);
        QCOMPARE(QString::fromStdString(job->current_state()), QStringLiteral("complete"));
        // The address was noted by LaunchingDesktop and not opened, which is why the job completes
        // without a Steam client. 440 is the title's Steam app id.
        QCOMPARE(desktop->url_list().back(), std::string("steam://rungameid/440"));

        // Every screen, the keys that would fetch included.
        for (const QString& section : {QStringLiteral("Minecraft"), QStringLiteral("Downloads"),
                                       QStringLiteral("Settings"), QStringLiteral("Library")}) {
            QTest::mouseClick(client.find<QPushButton>(QStringLiteral("nav_") + section), Qt::LeftButton);
            flush();
            QCOMPARE(app.view, section);
            QTest::keyClick(&client.window, Qt::Key_F5);
            flush();
        }
        QTest::mouseClick(client.find<QPushButton>("library_refresh"), Qt::LeftButton);
        QTest::mouseClick(client.find<QPushButton>("nav_Messages"), Qt::LeftButton);
        QTest::keyClick(&client.window, Qt::Key_5, Qt::ControlModifier);  // Collections
        flush();
        // The loop above ended on Library, so a view that is still Library shows that neither the
        // Messages click nor the Collections shortcut led anywhere.
        QCOMPARE(app.view, QStringLiteral("Library"));
        QCOMPARE(client.find<QLabel>("status_line")->text(), offline::STATUS_TEXT);
        // Covers and jobs work in the background. Both must be idle before the count is read, or a
        // late connection would be missed.
        QTRY_COMPARE(app.covers().waiting_covers(), std::size_t(0));
        QTRY_VERIFY(!app.jobs->busy());
        QCOMPARE(listener.connections(), 0);
        QCOMPARE(answers.errors, QStringList());

        // "Sign in" leaves the offline library for the sign-in screen.
        QTest::mouseClick(client.find<QPushButton>("offline_signin_button"), Qt::LeftButton);
        QTRY_VERIFY(client.find<QWidget>("signin_panel") != nullptr);
        QVERIFY(!app.offline);
        // Leaving has to undo the whole offline state: the application's flag, the saved user and
        // the network layer's own flag. If the last one stayed set, the next sign-in could not
        // reach a server.
        QVERIFY(app.user.is_null());
        QVERIFY(!app.net->offline);
        QCOMPARE(listener.connections(), 0);
    }

    // What the offline shell turns off, and why it says so.
    void server_actions_are_off_data() {
        // Names a section to navigate to, except for "details", which stands for the separate
        // details window.
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("control");
        QTest::newRow("messages") << "Library"
                                  << "nav_Messages";
        QTest::newRow("collections") << "Library"
                                     << "nav_Collections";
        QTest::newRow("refresh") << "Library"
                                 << "library_refresh";
        QTest::newRow("sessions") << "Settings"
                                  << "settings_sessions";
        QTest::newRow("update") << "details"
                                << "details_queue";
        QTest::newRow("collection picker") << "details"
                                           << "details_collection";
        QTest::newRow("problem report") << "details"
                                        << "details_report";
    }
    void server_actions_are_off() {
        QFETCH(QString, section);
        QFETCH(QString, control);
        Answers answers;
        const std::string origin = closed_origin();
        Client client(origin);
        App& app = *client.app;
        Json game;
        open_saved_offline(client, origin, game);
        // A failed check inside the helper returns only from the helper, so the test has to ask
        // and stop by itself.
        if (QTest::currentTestFailed()) return;

        QWidget* where = &client.window;
        if (section == QLatin1String("details")) {
            app.game_details(game);
            where = open_window(QStringLiteral("details_window"));
            QVERIFY(where);
        } else {
            app.navigate(section);
            flush();
        }
        auto* found = where->findChild<QPushButton*>(control);
        // The button must exist and be disabled; a control that was removed altogether would fail
        // here.
        QVERIFY(found);
        QVERIFY(!found->isEnabled());
        QCOMPARE(found->toolTip(), offline::WHY);
        QCOMPARE(answers.errors, QStringList());
    }

    // "Sign in" waits for the queue, as signing out does: a job must not run
    // through a library that is about to be replaced.
    void sign_in_waits_for_queued_jobs() {
        Answers answers;
        const std::string origin = closed_origin();
        Client client(origin);
        Json game;
        open_saved_offline(client, origin, game);
        if (QTest::currentTestFailed()) return;
        // Keeps the queue busy until open() is called. It is created after the client and
        // therefore destroyed before it, while the queue it refers to still exists.
        auto gate = std::make_unique<JobGate>(*client.app->jobs);
        QTest::mouseClick(client.find<QPushButton>("offline_signin_button"), Qt::LeftButton);
        // Exactly one dialog, and the application is still offline: the refused click has changed
        // nothing.
        QCOMPARE(answers.errors, QStringList{"Finish or cancel queued jobs before signing in."});
        QVERIFY(client.app->offline);
        gate->open();
        // Opening the gate does not empty the queue at once; clicking again too early would be
        // refused a second time.
        QTRY_VERIFY(!client.app->jobs->busy());
        QTest::mouseClick(client.find<QPushButton>("offline_signin_button"), Qt::LeftButton);
        QTRY_VERIFY(client.find<QWidget>("signin_panel") != nullptr);
        QVERIFY(!client.app->offline);
        QCOMPARE(client.find<QLineEdit>("origin_entry")->text(), QString::fromStdString(origin));
    }

    // A saved catalogue or account note that does not read well is not offered.
    void damaged_saves_are_not_offered_data() {
        // In both text columns "-" means that the file is not written at all, unlike an empty
        // text, which writes an empty file. ORIGIN is a placeholder, since the port is known only
        // when the row runs.
        QTest::addColumn<QString>("accounts");
        QTest::addColumn<QString>("catalog");
        QTest::addColumn<bool>("offered");
        const QString note =
            QStringLiteral("{\"origins\":{\"ORIGIN\":{\"id\":3,\"username\":\"m\",\"role\":\"member\"}}}");
        QTest::newRow("intact") << note << "{\"games\":[{\"id\":\"a\",\"name\":\"A\"}]}" << true;
        // A missing list is accepted as a catalogue without games, while a list of the wrong type,
        // tested further down, is refused.
        QTest::newRow("no games member") << note << "{\"version\":1}" << true;
        QTest::newRow("cut short") << note << "{\"games\":[{\"id\":\"a\",\"na" << false;
        QTest::newRow("too deep") << note << QString(70, '[') + QString(70, ']') << false;
        // The brackets are balanced and the entry has a proper id, so depth is the sole reason to
        // refuse it: 70 arrays inside an entry, a list and the outer object make 73 levels.
        QTest::newRow("deep inside an entry")
            << note << "{\"games\":[{\"id\":\"a\",\"x\":" + QString(70, '[') + QString(70, ']') + "}]}"
            << false;
        QTest::newRow("not an object") << note << "[{\"id\":\"a\"}]" << false;
        QTest::newRow("games not a list") << note << "{\"games\":{\"id\":\"a\"}}" << false;
        QTest::newRow("entry without id") << note << "{\"games\":[{\"name\":\"A\"}]}" << false;
        QTest::newRow("entry id not text") << note << "{\"games\":[{\"id\":4}]}" << false;
        QTest::newRow("entry not an object") << note << "{\"games\":[\"a\"]}" << false;
        QTest::newRow("empty file") << note << "" << false;
        QTest::newRow("no catalogue") << note << "-" << false;
        QTest::newRow("no account note") << "-"
                                         << "{\"games\":[]}" << false;
        QTest::newRow("account note damaged") << "{\"origins\":{"
                                              << "{\"games\":[]}" << false;
        // The note reads well but holds nothing for the origin being signed in to, so an account
        // of another server must not be used.
        QTest::newRow("other origin only") << "{\"origins\":{\"http://127.0.0.1:1\":{\"id\":3}}}"
                                           << "{\"games\":[]}" << false;
        QTest::newRow("account without id") << "{\"origins\":{\"ORIGIN\":{\"username\":\"m\"}}}"
                                            << "{\"games\":[]}" << false;
    }
    void damaged_saves_are_not_offered() {
        QFETCH(QString, accounts);
        QFETCH(QString, catalog);
        QFETCH(bool, offered);
        const std::string origin = closed_origin();
        Client client(origin);
        State& state = *client.app->state;
        const fs::path folder = state.root / "accounts";
        // The files are written after the client is built, so the intact row also shows that they
        // are read at the failed sign-in and not just at startup.
        if (accounts != QLatin1String("-")) {
            QString text = accounts;
            text.replace(QStringLiteral("ORIGIN"), QString::fromStdString(origin));
            write_text(folder / offline::ACCOUNTS_FILE, text.toStdString());
        }
        // The folder name is made from id 3 alone, the id in the note. The intact row passes only
        // if the application reaches the same folder from the full account with its name and role.
        if (catalog != QLatin1String("-"))
            write_text(folder / State::account_folder_name(origin, Json{{"id", 3}}) / "catalog.json",
                       catalog.toStdString());
        press_sign_in(client, origin, QStringLiteral("member"), QStringLiteral("secret"));
        QTRY_COMPARE(sign_in_notice(client), QLatin1String(UNREACHABLE_MESSAGE));
        QCOMPARE(offer_shown(client), offered);
        // A sign-in refused for another reason never offers it.
        if (offered) {
            press_sign_in(client, "ftp://127.0.0.1", QStringLiteral("m"), QStringLiteral("p"));
            QVERIFY(!offer_shown(client));
        }
    }
};

// Supplies main() with the QApplication that widgets need. The include after it is required
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(OfflineTest)
#include "offline_test.moc"
