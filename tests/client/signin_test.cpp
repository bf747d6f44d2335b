// Sign-in, the shell and leaving, against the real reference server (and a
// small in-test server for the replies the reference server never gives).
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <QLineEdit>
#include <QPushButton>

#include <httplib.h>

#include "jobs/jobs.hpp"
#include "state/json.hpp"
#include "support.hpp"
#include "support/raw_server.hpp"
#include "transport/transport.hpp"

using namespace oxle;
using namespace oxle::test;

namespace {

// A server that signs in anyone, refuses the catalogue, and records calls.
class ScriptedServer {
  public:
    // Handlers are registered before the listening thread starts, so no request can meet a
    // half-built route table. The handlers capture this and run on the server's own threads, so
    // what they share with the test is either atomic or guarded by the mutex.
    ScriptedServer() {
        server.Post("/api/v2/login", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content("{\"access_token\":\"tok-1\",\"session_id\":\"s-1\"}", "application/json");
        });
        server.Post("/api/v2/invitations/accept",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        record(req);
                        res.status = 403;
                        res.set_content("{\"detail\":\"That join code is not valid.\"}", "application/json");
                    });
        server.Get("/api/v2/me", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            // record() has already taken and released this mutex. Taking the guard before that
            // call would deadlock, because std::mutex is not recursive.
            std::lock_guard guard(mutex);
            res.set_content(me_reply, "application/json");
        });
        server.Get("/api/v2/catalog", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            // Read on a server thread while the test may set it, hence the atomic. While it is
            // false, the reply is the 503 whose detail text the client is expected to show.
            if (catalog_served) {
                res.set_content("{\"games\":[]}", "application/json");
                return;
            }
            res.status = 503;
            res.set_content("{\"detail\":\"The catalogue is being rebuilt.\"}", "application/json");
        });
        server.Get("/api/v2/collections", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content("[]", "application/json");
        });
        server.Post("/api/v2/logout", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.status = 204;
        });
        // Binding here rather than in the thread means the port is known when the constructor
        // returns, so origin() can be used at once.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    // stop() has to come first: listen_after_bind() returns once the server is stopped, and join()
    // would otherwise wait forever. Joining in the destructor body also keeps the mutex and the
    // recorded calls alive until the listening thread has ended.
    ~ScriptedServer() {
        server.stop();
        thread.join();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
    struct Call {
        std::string path, authorization, body;
    };
    // Returns a copy made under the lock, so a test can walk the list while later requests are
    // still being added. Two calls may give lists of different length.
    std::vector<Call> calls() {
        std::lock_guard guard(mutex);
        return recorded;
    }
    void set_me_reply(std::string reply) {
        std::lock_guard guard(mutex);
        me_reply = std::move(reply);
    }
    // Serve an empty catalogue instead of refusing it.
    std::atomic<bool> catalog_served{false};

  private:
    // Called first in each handler, so a request is listed before its reply goes out, and the list
    // keeps the order in which requests reached this lock. A missing Authorization header is
    // stored as an empty string.
    void record(const httplib::Request& req) {
        std::lock_guard guard(mutex);
        recorded.push_back({req.path, req.get_header_value("Authorization"), req.body});
    }
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::mutex mutex;
    std::vector<Call> recorded;
    std::string me_reply = "{\"id\":7,\"username\":\"ann\",\"role\":\"member\"}";
};

// Fills in all four fields and then clicks. The click is delivered synchronously, so on return a
// local refusal or the "Signing in…" notice is already on screen, and callers check it without
// waiting.
void type_and_submit(Client& client, const QString& origin, const QString& user, const QString& password,
                     const QString& join = {}) {
    client.find<QLineEdit>("origin_entry")->setText(origin);
    client.find<QLineEdit>("username_entry")->setText(user);
    client.find<QLineEdit>("password_entry")->setText(password);
    client.find<QLineEdit>("join_entry")->setText(join);
    QTest::mouseClick(client.find<QPushButton>("signin_button"), Qt::LeftButton);
}

QString notice(Client& client) {
    return client.find<QLabel>("notice")->text();
}

// The sidebar's section buttons, in sidebar order (the order they were made in).
std::vector<QPushButton*> nav_buttons(Client& client) {
    std::vector<QPushButton*> out;
    // The search covers all descendants of the sidebar, so the name prefix is what keeps out
    // buttons that do not stand for a section.
    for (QPushButton* button : client.find<QWidget>("sidebar")->findChildren<QPushButton*>())
        if (button->objectName().startsWith(QStringLiteral("nav_"))) out.push_back(button);
    return out;
}

QStringList nav_names(Client& client) {
    QStringList out;
    // Drops the four characters of the prefix: "nav_Library" becomes "Library".
    for (QPushButton* button : nav_buttons(client)) out << button->objectName().mid(4);
    return out;
}

// Signs in to the reference server and waits for the sidebar, which tests here take as the sign
// that the shell has replaced the sign-in screen. The requests finish in the background, so the
// wait must keep the event loop running.
void sign_in(Client& client, DemoLibrary& server, const QString& user, const char* password) {
    type_and_submit(client, QString::fromStdString(server.origin), user, password);
    QTRY_VERIFY_WITH_TIMEOUT(client.find<QWidget>("sidebar") != nullptr, HANG_MS);
}

}  // namespace

// Qt Test runs the private slots in declaration order, and a slot ending in _data supplies the
// rows for the slot it is named after. One reference server is shared by the whole run, so
// accounts and sessions a test creates there are still present for later tests, while the client
// is built anew in each test.
class SignInTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() {
        QVERIFY(home.isValid());
        // Set before the server or any client is constructed, so code that looks up the data
        // directory through this variable lands in the temporary directory and not in the user's
        // own.
        qputenv("XDG_DATA_HOME", home.path().toUtf8());
        server = std::make_unique<DemoLibrary>();
    }
    void cleanupTestCase() { server.reset(); }

    void sign_in_screen_layout() {
        Client client(server->origin);
        client.app->state->settings["username"] = "player";
        // The user name was changed after the client was built, so the screen is built again to
        // pick it up from the settings.
        client.app->login_screen();
        QCOMPARE(client.find<QLineEdit>("origin_entry")->text(), QString::fromStdString(server->origin));
        QCOMPARE(client.find<QLineEdit>("username_entry")->text(), QStringLiteral("player"));
        QCOMPARE(client.find<QLineEdit>("password_entry")->echoMode(), QLineEdit::Password);
        QCOMPARE(client.find<QLineEdit>("join_entry")->echoMode(), QLineEdit::Password);
        // Focus goes to the user name even when it is already filled in.
        QCOMPARE(client.window.focusWidget(), client.find<QLineEdit>("username_entry"));
        QCOMPARE(client.find<QWidget>("signin_panel")->width(), 550);
        QCOMPARE(notice(client), QStringLiteral("Passwords and sessions stay in memory. Sign in each time."));
        QCOMPARE(
            client.find<QLabel>("footer")->text(),
            QStringLiteral("v2.0.0-preview.6  ·  Server records sign-ins, file access and submissions."));
        QCOMPARE(client.find<QPushButton>("signin_button")->text(), QStringLiteral("Sign in / Join library"));
        QVERIFY(client.find<QPushButton>("signin_button")->property("primary").toBool());
        save_screen(&client.window, "signin");
    }

    void refused_before_anything_is_sent_data() {
        QTest::addColumn<QString>("origin");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("message");
        const QString ok = QString::fromStdString(server->origin);
        const QString enter = "Enter your username and password.";
        QTest::newRow("empty name") << ok << ""
                                    << "pw" << enter;
        // Three spaces must count as no name, with the same message as an empty one.
        QTest::newRow("blank name") << ok << "   "
                                    << "pw" << enter;
        QTest::newRow("empty password") << ok << "player"
                                        << "" << enter;
        QTest::newRow("no scheme") << "127.0.0.1:8097"
                                   << "player"
                                   << "pw"
                                   << "Enter a server origin only, for example http://127.0.0.1:8097.";
        // Well formed, unlike the row above, but plain HTTP to another machine. The address comes
        // from a range reserved for documentation, so it belongs to no real host.
        QTest::newRow("remote http")
            << "http://192.0.2.10:8097"
            << "player"
            << "pw"
            << "Remote servers require HTTPS. HTTP is permitted only on this computer.";
    }
    void refused_before_anything_is_sent() {
        QFETCH(QString, origin);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, message);
        Client client;
        type_and_submit(client, origin, user, password);
        // No waiting here: the refusal has to happen inside the click itself.
        QCOMPARE(notice(client), message);
        QVERIFY(client.find<QPushButton>("signin_button")->isEnabled());
        // The password survives a local refusal, so the user can correct the other field. A
        // refusal by the server clears it, as the next test checks.
        QCOMPARE(client.find<QLineEdit>("password_entry")->text(), password);
        // An empty event queue shows that no background work has reported back to the window.
        QCOMPARE(client.app->events->size(), std::size_t(0));
    }

    void wrong_password_shows_server_detail() {
        Client client;
        type_and_submit(client, QString::fromStdString(server->origin), server->member, "not-the-password",
                        "");
        // Checked straight after the click, before the event loop can deliver the server's answer.
        // The button stays disabled while the attempt runs, and its being enabled again is the
        // signal that the attempt is over.
        QCOMPARE(notice(client), QStringLiteral("Signing in…"));
        QVERIFY(!client.find<QPushButton>("signin_button")->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(client.find<QPushButton>("signin_button")->isEnabled(), HANG_MS);
        QCOMPARE(notice(client), QStringLiteral("Incorrect username or password."));
        // Password and join code are wiped after the failure, while name and origin stay for the
        // next try.
        QCOMPARE(client.find<QLineEdit>("password_entry")->text(), QString());
        QCOMPARE(client.find<QLineEdit>("join_entry")->text(), QString());
        QCOMPARE(client.find<QLineEdit>("username_entry")->text(), server->member);
        QCOMPARE(client.find<QLineEdit>("origin_entry")->text(), QString::fromStdString(server->origin));
        QVERIFY(client.app->user.is_null());
        save_screen(&client.window, "signin-failed");
    }

    void member_sees_six_sections_and_state_is_saved() {
        Client client;
        const auto epoch = client.app->auth_epoch;
        // The name is typed in capitals with spaces around it: "ann" would be entered as "  ANN ".
        // The checks below expect the plain form in the label and in the saved settings.
        sign_in(client, *server, "  " + server->member.toUpper() + " ", DemoLibrary::MEMBER_PASSWORD);
        QCOMPARE(nav_names(client),
                 (QStringList{"Library", "Minecraft", "Downloads", "Messages", "Collections", "Settings"}));
        // A successful sign-in moves the epoch on by exactly one; an attempt that fails on the
        // account reply must leave it alone, as a later test checks.
        QCOMPARE(client.app->auth_epoch, epoch + 1);
        QCOMPARE(client.find<QLabel>("status_line")->text(),
                 QStringLiteral("Connected · ") + QString::fromStdString(server->origin));
        QCOMPARE(client.find<QLabel>("heading")->text(), QStringLiteral("Library"));
        QCOMPARE(client.find<QLabel>("queue_label")->text(), QStringLiteral("Queue is clear"));
        QCOMPARE(client.find<QLabel>("user_label")->text(), server->member + "\nmember");
        QVERIFY(client.app->collections.is_array());
        QVERIFY(!client.app->games.empty());

        // The next start offers this origin and user name.
        const auto root = client.app->state->root;
        // Read back from disk and not from the running state, since the file is what the next
        // start will see.
        const Json saved = read_json(root / "settings.json", Json::object());
        QCOMPARE(QString::fromStdString(saved["origin"].get<std::string>()),
                 QString::fromStdString(server->origin));
        QCOMPARE(QString::fromStdString(saved["username"].get<std::string>()), server->member);
        const auto catalog_file = client.app->state->account_file(client.app->user, "catalog.json");
        const Json cached = read_json(catalog_file, Json());
        // The catalogue is also cached in a file belonging to this account, and it must hold the
        // same games as the running client.
        QVERIFY(cached["games"] == client.app->games);
        save_screen(&client.window, "shell-member");

        // The first App must be gone before a second one is built on the same window, or the
        // lookups below could find its widgets. root was copied above, so it stays valid after the
        // reset.
        client.app.reset();
        auto again =
            std::make_shared<State>(StateOptions{root, root.parent_path() / "OxleGameLibrary", {}, {}});
        // A fresh State on the same root knows nothing but what was written there, so the
        // filled-in fields prove that the settings were saved.
        App restarted(&client.window, again);
        QCOMPARE(client.find<QLineEdit>("origin_entry")->text(), QString::fromStdString(server->origin));
        QCOMPARE(client.find<QLineEdit>("username_entry")->text(), server->member);
    }

    // Return pressed twice in the password field starts one sign-in, so the
    // server holds exactly one new session for it.
    void return_twice_signs_in_once() {
        Transport observer(server->origin);
        observer.login(server->member.toStdString(), DemoLibrary::MEMBER_PASSWORD);
        // Finds the highest session id before the client signs in. Ids arrive as strings and are
        // compared as numbers, because as text "9" would sort after "10". The observer signed in
        // first, so its own session is covered and does not count as new.
        auto newest_before = [&] {
            long long newest = 0;
            const Json rows = observer.api("/api/v2/sessions").value();
            for (const Json& row : rows) newest = std::max(newest, std::stoll(row["id"].get<std::string>()));
            return newest;
        }();

        Client client;
        client.find<QLineEdit>("origin_entry")->setText(QString::fromStdString(server->origin));
        client.find<QLineEdit>("username_entry")->setText(server->member);
        auto* password = client.find<QLineEdit>("password_entry");
        password->setText(DemoLibrary::MEMBER_PASSWORD);
        password->setFocus();
        QTest::keyClick(password, Qt::Key_Return);
        // Sent with no wait in between, so the second Return arrives while the first sign-in is
        // still under way.
        QTest::keyClick(password, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(client.find<QWidget>("sidebar") != nullptr, HANG_MS);
        int made = 0;
        const Json rows = observer.api("/api/v2/sessions").value();
        // Counts sessions above the earlier maximum. If that was 4, one sign-in adds session 5 and
        // gives 1; a second sign-in would add 6 and give 2.
        for (const Json& row : rows)
            if (std::stoll(row["id"].get<std::string>()) > newest_before) ++made;
        QCOMPARE(made, 1);
        observer.logout();
    }

    void administrator_sees_seven_and_navigation_highlights_one() {
        Client client;
        sign_in(client, *server, server->admin, DemoLibrary::ADMIN_PASSWORD);
        const QStringList names = nav_names(client);
        QCOMPARE(names.size(), 7);
        QCOMPARE(names.last(), QStringLiteral("Administration"));
        for (const QString& name : names) {
            // Taken before the click and compared with "greater than", because the number of steps
            // differs between sections.
            const std::uint64_t generation = client.app->generation.load();
            client.find<QPushButton>("nav_" + name)->click();
            QCOMPARE(client.app->view, name);
            // Entering a section starts a new screen generation (a library render adds one more).
            QVERIFY(client.app->generation.load() > generation);
            QCOMPARE(client.find<QLabel>("heading")->text(), name);
            int highlighted = 0;
            // The buttons are looked up again after the click, so the check holds even if the
            // sidebar was rebuilt. For each one, the primary property, the name and the colour in
            // the style sheet must agree.
            for (QPushButton* nav : nav_buttons(client)) {
                const bool primary = nav->property("primary").toBool();
                // The bool adds 0 or 1, so the total must come to one highlighted button.
                highlighted += primary;
                QCOMPARE(primary, nav->objectName() == "nav_" + name);
                QVERIFY(nav->styleSheet().contains(QLatin1String(primary ? GREEN : RAISED)));
            }
            QCOMPARE(highlighted, 1);
            save_screen(&client.window, "shell-" + name.toLower());
        }
    }

    void queue_label_counts_active_jobs() {
        Client client;
        sign_in(client, *server, server->member, DemoLibrary::MEMBER_PASSWORD);
        std::promise<void> release;
        // share() turns the future into a copyable one, so the lambda that captures it can be
        // copied too.
        auto gate = release.get_future().share();
        client.app->jobs->add("a", "Hold", [gate](Job& job) {
            // Keeps the job active until the promise is set, waking every 20 ms to call
            // checkpoint(), so the job can still react to cancellation if the test ends early.
            while (gate.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
                job.checkpoint();
        });
        QTRY_COMPARE(client.find<QLabel>("queue_label")->text(), QStringLiteral("1 job(s) in queue"));
        save_screen(&client.window, "shell-queue");
        release.set_value();
        QTRY_COMPARE(client.find<QLabel>("queue_label")->text(), QStringLiteral("Queue is clear"));
    }

    void sign_out_revokes_and_drops_late_results() {
        DialogRecorder dialogs;
        Client client;
        sign_in(client, *server, server->member, DemoLibrary::MEMBER_PASSWORD);
        // Keeps the signed-in transport alive past the sign-out, so the comparison below is with a
        // live object and cannot be fooled by a reused address.
        auto signed_in_net = client.app->net;
        // The token is copied out now, because the last step needs it after the client has signed
        // out.
        const std::string token = signed_in_net->token.get().value_or("");
        QVERIFY(!token.empty());

        std::promise<void> release;
        auto gate = release.get_future().share();
        bool late_ran = false;
        // The work blocks on the gate, so its result cannot exist until after the sign-out. Both
        // the success and the failure callback set the flag, so either one running late would be
        // noticed.
        client.app->async_call(
            [gate] {
                gate.wait();
                return 1;
            },
            [&](int) { late_ran = true; }, [&](const std::string&) { late_ran = true; });
        QTest::mouseClick(client.find<QPushButton>("signout_button"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(client.find<QWidget>("signin_panel") != nullptr, HANG_MS);
        QVERIFY(client.app->user.is_null());
        QVERIFY(client.app->games.empty());
        QVERIFY(client.app->net != signed_in_net);
        // With no active jobs, signing out asks nothing.
        QVERIFY(dialogs.asked.empty());

        // Polling is stopped so that the late result stays in the queue where it can be counted.
        // With polling on, it could be taken out before the size was seen as 1. The single poll()
        // by hand then handles it, and the flag must stay false.
        client.app->stop_polling();
        release.set_value();
        QTRY_COMPARE(client.app->events->size(), std::size_t(1));
        client.app->poll();
        QVERIFY(!late_ran);

        // The old session no longer works on the server.
        Transport probe(server->origin);
        // A fresh transport carrying the old token, so the answer depends on the server alone and
        // not on what the client has forgotten.
        probe.token.set(token);
        try {
            probe.api("/api/v2/me");
            QFAIL("the session still works");
        } catch (const ApiError& refused) {
            QCOMPARE(refused.status, 401);
        }
    }

    void sign_out_refused_while_jobs_are_active() {
        DialogRecorder dialogs;
        Client client;
        sign_in(client, *server, server->member, DemoLibrary::MEMBER_PASSWORD);
        auto job = client.app->jobs->add("hold", "Hold", [](Job& job) {
            // The loop has no exit of its own. It ends when a call on the job throws, so the job
            // stays active until it is cancelled.
            for (;;) {
                job.checkpoint();
                job.wait_cancelled(std::chrono::milliseconds(20));
            }
        });
        // Without this wait the click could come before the job counts as active, and the sign-out
        // would be allowed.
        QTRY_VERIFY(client.app->jobs->busy());
        QTest::mouseClick(client.find<QPushButton>("signout_button"), Qt::LeftButton);
        QCOMPARE(dialogs.texts(dialogs::Kind::error),
                 QStringList{"Finish or cancel queued jobs before signing out."});
        // Passing true does not get round the refusal: a second error appears and the session
        // stays.
        client.app->sign_out(true);
        QCOMPARE(dialogs.texts(dialogs::Kind::error).size(), 2);
        QVERIFY(client.find<QWidget>("sidebar") != nullptr);
        QVERIFY(!client.app->user.is_null());
        // Cancels the job and waits until the queue is idle, so the endless job is not left
        // running when the client is destroyed.
        client.app->jobs->cancel_all();
        QTRY_VERIFY(!client.app->jobs->busy());
    }

    void catalogue_failure_signs_the_session_out() {
        ScriptedServer scripted;
        Client client;
        type_and_submit(client, QString::fromStdString(scripted.origin()), "ann", "secret-pw");
        QTRY_VERIFY_WITH_TIMEOUT(client.find<QPushButton>("signin_button")->isEnabled(), HANG_MS);
        QCOMPARE(notice(client), QStringLiteral("The catalogue is being rebuilt."));
        QCOMPARE(client.find<QLineEdit>("password_entry")->text(), QString());
        QVERIFY(client.app->user.is_null());
        // Sign-in succeeded and the catalogue was refused, so the client already held a token. The
        // last recorded call must be the logout carrying it. There is no wait, so the logout has
        // to reach the server before the button is enabled again.
        const auto calls = scripted.calls();
        QVERIFY(!calls.empty());
        QCOMPARE(QString::fromStdString(calls.back().path), QStringLiteral("/api/v2/logout"));
        QCOMPARE(QString::fromStdString(calls.back().authorization), QStringLiteral("Bearer tok-1"));
    }

    // A sign-in whose account lookup is unusable leaves nothing adopted, the
    // screen ready for another attempt, and no session open on the server.
    void unusable_account_reply_leaves_the_screen_usable_data() {
        QTest::addColumn<QString>("reply");
        // All four replies are valid JSON with a name and a role, so the id is the sole thing
        // wrong with them.
        QTest::newRow("no id") << R"({"username":"ann","role":"member"})";
        QTest::newRow("null id") << R"({"id":null,"username":"ann","role":"member"})";
        QTest::newRow("empty id") << R"({"id":"","username":"ann","role":"member"})";
        QTest::newRow("object id") << R"({"id":{"n":1},"username":"ann","role":"member"})";
    }
    void unusable_account_reply_leaves_the_screen_usable() {
        QFETCH(QString, reply);
        ScriptedServer scripted;
        // With the catalogue served, its 503 cannot be what ends the sign-in, and the notice
        // checked below must come from the account reply.
        scripted.catalog_served = true;
        scripted.set_me_reply(reply.toStdString());
        Client client;
        const auto epoch = client.app->auth_epoch;
        const auto before = client.app->net;
        type_and_submit(client, QString::fromStdString(scripted.origin()), "ann", "secret-pw");
        QTRY_VERIFY_WITH_TIMEOUT(client.find<QPushButton>("signin_button")->isEnabled(), HANG_MS);
        QCOMPARE(notice(client), QStringLiteral("The server did not describe the signed-in account."));
        QCOMPARE(client.app->auth_epoch, epoch);
        // The client must still hold the very same transport object as before, not an equal one
        // made for the failed attempt.
        QVERIFY(client.app->net == before);
        QVERIFY(client.app->user.is_null());
        QVERIFY(client.find<QWidget>("sidebar") == nullptr);
        // Here the logout may arrive after the screen is usable again, so it is waited for. The
        // emptiness test comes first because back() on an empty vector is undefined; recorded
        // calls are never removed, so the second copy cannot be empty.
        QTRY_VERIFY_WITH_TIMEOUT(
            !scripted.calls().empty() && scripted.calls().back().path == "/api/v2/logout", HANG_MS);
        QCOMPARE(QString::fromStdString(scripted.calls().back().authorization),
                 QStringLiteral("Bearer tok-1"));
        save_screen(&client.window, "signin-unusable-account");
        // The same screen signs in once the server describes the account.
        scripted.set_me_reply(R"({"id":7,"username":"ann","role":"member"})");
        type_and_submit(client, QString::fromStdString(scripted.origin()), "ann", "secret-pw");
        QTRY_VERIFY_WITH_TIMEOUT(client.find<QWidget>("sidebar") != nullptr, HANG_MS);
    }

    // A server that signs in and then holds the account lookup: "Cancel"
    // gives the screen back at once and the opened session is signed out.
    void cancel_while_the_server_holds_the_sign_in() {
        // Counted on the server's side and read by the test, hence atomic.
        std::atomic<int> logouts{0};
        RawServer held([&](RawConnection& c) {
            const std::string target = c.target();
            if (target == "/api/v2/login") {
                const std::string body = R"({"access_token":"tok-1","session_id":"s-1"})";
                c.send(reply_head(200, {"Content-Type: application/json",
                                        "Content-Length: " + std::to_string(body.size())}) +
                       body);
            } else if (target == "/api/v2/logout") {
                // Only a logout that carries the token from the login reply is counted, so the
                // final count shows that the right session was closed.
                if (c.request().find("Bearer tok-1") != std::string::npos) ++logouts;
                c.send(reply_head(204, {"Content-Length: 0"}));
            } else if (c.send(
                           reply_head(200, {"Content-Type: application/json", "Content-Length: 100000"}))) {
                // The header promises 100000 bytes and the body is slow to follow, so the client
                // keeps waiting for the account. The body is all spaces, so no account could be
                // read from it. If the header cannot be sent, there is nothing to trickle.
                c.trickle(std::string(100000, ' '), std::chrono::milliseconds(200));
            }
        });
        Client client;
        type_and_submit(client, QString::fromStdString(held.origin()), "ann", "secret-pw");
        QCOMPARE(notice(client), QStringLiteral("Signing in…"));
        // The first request is the login and the second the lookup. Cancelling earlier could
        // happen before a session was opened, and there would be nothing to sign out.
        QTRY_VERIFY_WITH_TIMEOUT(held.targets().size() >= 2, HANG_MS);  // the lookup is being held
        auto* cancel = client.find<QPushButton>("signin_cancel");
        QVERIFY(cancel && cancel->isVisible());
        save_screen(&client.window, "signin-held");
        QTest::mouseClick(cancel, Qt::LeftButton);
        // These checks follow the click without a wait: the screen must come back although the
        // server is still holding its reply.
        QVERIFY(client.find<QPushButton>("signin_button")->isEnabled());
        QVERIFY(!cancel->isVisible());
        QCOMPARE(notice(client), QStringLiteral("Sign-in cancelled."));
        QCOMPARE(client.find<QLineEdit>("password_entry")->text(), QString());
        // The logout goes out in the background, so the count is waited for.
        QTRY_COMPARE_WITH_TIMEOUT(logouts.load(), 1, HANG_MS);
        QVERIFY(client.app->user.is_null());
        QVERIFY(client.find<QWidget>("sidebar") == nullptr);
        // Nothing late changes the screen: a new attempt is refused as usual.
        type_and_submit(client, QString::fromStdString(held.origin()), "ann", "");
        QCOMPARE(notice(client), QStringLiteral("Enter your username and password."));
        held.stop();
    }

    void blank_join_code_still_uses_join() {
        ScriptedServer scripted;
        Client client;
        // Three spaces are not the same as leaving the field empty: the request must go to the
        // invitation endpoint, not to the ordinary login.
        type_and_submit(client, QString::fromStdString(scripted.origin()), "ann", "secret-pw", "   ");
        QTRY_VERIFY_WITH_TIMEOUT(client.find<QPushButton>("signin_button")->isEnabled(), HANG_MS);
        QCOMPARE(notice(client), QStringLiteral("That join code is not valid."));
        const auto calls = scripted.calls();
        // Exactly one call also rules out a second try through login after the refusal.
        QCOMPARE(calls.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(calls[0].path), QStringLiteral("/api/v2/invitations/accept"));
        const Json sent = Json::parse(calls[0].body);
        // The code is sent trimmed to an empty string. The fallback "missing" tells an absent key
        // apart from an empty value, since both would otherwise look the same.
        QCOMPARE(QString::fromStdString(sent.value("invitation", "missing")), QString());
    }

    void join_code_creates_account() {
        Client client;
        // This creates a lasting account on the shared server, so another test that joins needs a
        // different name.
        type_and_submit(client, QString::fromStdString(server->origin), "newcomer", "newcomer-pass-1",
                        DemoLibrary::JOIN_CODE);
        QTRY_VERIFY_WITH_TIMEOUT(client.find<QWidget>("sidebar") != nullptr, HANG_MS);
        QCOMPARE(QString::fromStdString(client.app->user["username"].get<std::string>()),
                 QStringLiteral("newcomer"));
        // Six sections, as for a member: joining does not bring the Administration section.
        QCOMPARE(nav_names(client).size(), 6);
    }

    void closing_without_jobs_exits_at_once() {
        Client client;
        client.window.close();
        // Checked right after close() with no wait, so with no jobs the shutdown must be complete
        // inside the close event.
        QVERIFY(client.app->closed);
        QVERIFY(!client.window.isVisible());
        QVERIFY(client.app->jobs->stop_requested());
        QVERIFY(!client.app->polling());
    }

    void closing_with_a_job_asks_then_waits_for_it() {
        DialogRecorder dialogs;
        Client client;
        client.app->jobs->add("long", "Long", [](Job& job) {
            for (;;) {
                job.checkpoint();
                job.wait_cancelled(std::chrono::milliseconds(20));
            }
        });
        QTRY_VERIFY(client.app->jobs->busy());

        // Answering no must leave everything as it was: window visible, client open, job still
        // running.
        dialogs.answer_yes = false;
        client.window.close();
        QCOMPARE(dialogs.texts(dialogs::Kind::yes_no),
                 QStringList{"Cancel queued jobs and exit once the active operation safely stops?"});
        QCOMPARE(dialogs.asked.back().title, QStringLiteral("Active jobs"));
        QVERIFY(!client.app->closed);
        QVERIFY(client.window.isVisible());
        QVERIFY(client.app->jobs->busy());

        dialogs.answer_yes = true;
        client.window.close();
        // The job wakes at least every 20 ms, so it may or may not have stopped by the time
        // close() returns. Either state is accepted here, and the next line waits for the end.
        QVERIFY(client.app->closed || client.app->status == QStringLiteral("Stopping safely…"));
        QTRY_VERIFY(client.app->closed);
        QVERIFY(!client.window.isVisible());
        QVERIFY(!client.app->jobs->busy());
        // The one job added must end as cancelled, which shows that closing stopped it rather than
        // dropping it.
        QCOMPARE(QString::fromStdString(client.app->jobs->snapshots().front().state),
                 QStringLiteral("cancelled"));
    }

  private:
    // Declared before the server and so destroyed after it: the directory outlasts the server even
    // if cleanupTestCase() did not run.
    QTemporaryDir home;
    std::unique_ptr<DemoLibrary> server;
};

// Supplies main() with a QApplication, which the widgets need. The moc include below is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(SignInTest)
#include "signin_test.moc"
