// The client under a hostile server: a table of operation × hostile reply.
// A proxy in front of the reference server replaces the one reply an
// operation waits for; the real client, its widgets offscreen, runs the
// operation as the member or the administrator would. Every row checks that
// the client handled the reply the way the row expects (an error box, or the
// screen with what it could read), that the interface still paints and runs
// a posted event within RESPONSIVE_MS once it has, and that its memory grew by
// no more than MEMORY_FACTOR times the reply's size (plus a fixed allowance
// for the screen itself and the proxy's own copy of the reply).
//
// To add a row: append it in rows() with the operation's name, a name for the
// reply, the reply, and what the member must see. To add an operation, append
// it in operations().
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QTreeWidget>

#include "admin/admin_desk.hpp"
#include "admin/admin_tools.hpp"
#include "admin/catalog_editor.hpp"
#include "admin_support.hpp"
#include "client/collections.hpp"
#include "client/library_view.hpp"
#include "client/messages.hpp"
#include "client/settings.hpp"
#include "desk_support.hpp"
#include "support/hostile_proxy.hpp"

using namespace oxle;
using namespace oxle::test;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif
// The sanitizer build runs several times slower, and its quarantine keeps
// freed blocks and pads every allocation, so resident size says nothing of
// the client's own there: memory is checked in the plain build only.
constexpr int RESPONSIVE_MS = SANITIZED ? 5000 : 1000;
constexpr double MEMORY_FACTOR = 8;
constexpr double SCREEN_ALLOWANCE_MIB = 24;

double status_mib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = field;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
    return 0;
}

// Starts the peak anew from the present resident size.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Threads of this process: a background call runs on a thread of its own,
// which ends once it has posted its result.
int thread_count() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

void flush() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

class PaintCount : public QObject {
  public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return QObject::eventFilter(watched, event);
    }
    int paints = 0;
};

// What a row expects the member to see.
enum class Expect {
    error,  // an error box (whose text contains `detail` when given)
    shown,  // the operation's screen, and no error box
    either  // one of the two: the row is there for survival, memory and time
};

struct Row {
    Row(std::string operation_, std::string name_, HostileReply reply_, Expect expect_ = Expect::either,
        QString detail_ = {}, std::function<bool(Client&)> check_ = nullptr)
        : operation(std::move(operation_)),
          name(std::move(name_)),
          reply(std::move(reply_)),
          expect(expect_),
          detail(std::move(detail_)),
          check(std::move(check_)) {}
    std::string operation;
    std::string name;
    HostileReply reply;
    Expect expect = Expect::either;
    QString detail;
    // Further checks once the reply was handled; true when they hold.
    std::function<bool(Client&)> check = nullptr;
};

struct Operation {
    std::string name;
    bool admin = false;
    std::string method = "GET";
    std::string path;
    bool fresh_sign_in = false;  // the operation is the sign-in itself, in a client of its own
    std::function<void(Client&)> start;
    // The operation's screen shows what it read.
    std::function<bool(Client&)> shown;
};

DialogRecorder* boxes = nullptr;  // the suite's, for rows that answer a question

QWidget* visible_window(const char* name) {
    return open_window(QLatin1String(name));
}

std::vector<Operation> operations() {
    auto navigate = [](const char* section) {
        return [section](Client& client) { client.app->navigate(QLatin1String(section)); };
    };
    auto window_named = [](const char* name) {
        return [name](Client&) { return visible_window(name) != nullptr; };
    };
    auto press = [](const char* section, const char* button) {
        return [section, button](Client& client) {
            client.app->navigate(QLatin1String(section));
            flush();
            client.find<QPushButton>(QLatin1String(button))->click();
        };
    };
    return {
        {"catalogue", false, "GET", "/api/v2/catalog", false,
         [](Client& client) { client.app->refresh_catalog(); },
         [](Client& client) {
             return client.find<QLabel>("status_line") &&
                    client.find<QLabel>("status_line")->text().startsWith("Catalogue refreshed");
         }},
        {"me", false, "GET", "/api/v2/me", true, nullptr,
         [](Client& client) { return client.find<QWidget>("sidebar") != nullptr; }},
        {"tickets", false, "GET", "/api/v2/tickets", false, navigate("Messages"),
         [](Client& client) {
             auto* table = client.find<QTreeWidget>("messages_table");
             return table && table->topLevelItemCount() > 0;
         }},
        {"conversation", false, "GET", "/api/v2/tickets/4242", false,
         [](Client& client) { client.app->open_ticket(4242); }, window_named("ticket_window")},
        {"collections", false, "GET", "/api/v2/collections", false,
         [](Client& client) {
             client.app->navigate(QStringLiteral("Collections"));
             client.app->find_screen<CollectionsView>()->sync_collections();
         },
         nullptr},
        {"sessions", false, "GET", "/api/v2/sessions", false,
         [](Client& client) { client.app->find_screen<SettingsView>()->show_sessions(); },
         window_named("sessions_window")},
        // The library's covers, asked for by the first screen after a sign-in.
        {"covers", false, "GET", "/api/v2/files", true, nullptr,
         [](Client& client) { return client.find<QWidget>("sidebar") != nullptr; }},
        {"inbox", true, "GET", "/api/v2/admin/tickets", false, navigate("Administration"),
         [](Client& client) {
             auto* table = client.find<QTreeWidget>("admin_inbox");
             return table && table->topLevelItemCount() > 0;
         }},
        {"users", true, "GET", "/api/v2/admin/users", false, press("Administration", "admin_users"),
         window_named("accounts_window")},
        {"audit", true, "GET", "/api/v2/admin/audit", false, press("Administration", "admin_audit"),
         window_named("audit_window")},
        {"status", true, "GET", "/api/v2/admin/status", false, press("Administration", "tool_status"),
         window_named("status_window")},
        {"catalogue editor", true, "GET", "/api/v2/admin/documents/catalog", false,
         press("Administration", "tool_catalog"), window_named("catalog_editor")},
        {"pending uploads", true, "GET", "/api/v2/admin/uploads", false,
         [](Client& client) {
             client.app->navigate(QStringLiteral("Administration"));
             client.app->find_screen<AdminDesk>()->admin_tools->pending_uploads();
         },
         window_named("pending_uploads")},
    };
}

HostileReply json_reply(std::string body) {
    return {200, "application/json", std::move(body), {}};
}

std::string nested(int depth) {
    return std::string(std::size_t(depth), '[') + std::string(std::size_t(depth), ']');
}

QString status_line(const char* name) {
    QWidget* window = visible_window("status_window");
    auto* label = window ? window->findChild<QLabel*>(QLatin1String(name)) : nullptr;
    return label ? label->text() : QString();
}

std::vector<Row> rows() {
    std::vector<Row> out;
    // Every operation, against replies no operation can use.
    const std::string huge(4 << 20, 'h');
    for (const Operation& op : operations()) {
        const std::string& o = op.name;
        out.push_back({o, "truncated JSON", json_reply(R"([{"id": 1, "name": "cut)"), Expect::either});
        out.push_back({o, "deep nesting", json_reply(nested(100000)), Expect::either});
        out.push_back({o,
                       "HTML page",
                       {200, "text/html", "<html><body><h1>Welcome</h1></body></html>", {}},
                       Expect::either});
        out.push_back({o,
                       "redirect",
                       {302, "text/plain", "", {{"Location", "/api/v2/redirected"}}},
                       Expect::either,
                       {},
                       [](Client&) { return true; }});
        out.push_back(
            {o, "server error page", {500, "text/html", "<html>Internal error</html>", {}}, Expect::either});
        out.push_back({o, "number", json_reply("13"), Expect::either});
        out.push_back({o, "huge string", json_reply("\"" + huge + "\""), Expect::either});
        out.push_back({o, "list of huge strings", json_reply("[\"" + huge + "\"]"), Expect::either});
        out.push_back({o, "empty body", json_reply(""), Expect::either});
    }
    // Lists that are no lists, each saying so.
    for (const auto& [op, sentence] : std::vector<std::pair<std::string, QString>>{
             {"tickets", "The server's ticket list could not be read."},
             {"inbox", "The server's ticket list could not be read."},
             {"users", "The server's account list could not be read."},
             {"audit", "The server's audit events could not be read."}})
        out.push_back(
            {op, "object for a list", json_reply(R"({"detail": "not a list"})"), Expect::error, sentence});
    // Strings for numbers and negatives are no sizes.
    const auto status_lines_read = [](const QString& free, const QString& upload) {
        return [free, upload](Client&) {
            return status_line("status_line_3") == QStringLiteral("Free library space: ") + free &&
                   status_line("status_line_5") == QStringLiteral("Maximum file upload: ") + upload;
        };
    };
    out.push_back({"status",
                   "strings for numbers",
                   json_reply(R"({"version": "2", "games": "13", "library_free_bytes": "1024",
                                  "max_upload_bytes": "9", "download_limit_bps": "0"})"),
                   Expect::shown,
                   {},
                   status_lines_read("unknown", "unknown")});
    out.push_back({"status",
                   "negatives",
                   json_reply(R"({"version": "2", "games": -1, "library_free_bytes": -1,
                                  "max_upload_bytes": -5e300, "download_limit_bps": -1})"),
                   Expect::shown,
                   {},
                   status_lines_read("unknown", "unknown")});
    out.push_back({"status",
                   "sizes",
                   json_reply(R"({"library_free_bytes": 2048, "max_upload_bytes": 0})"),
                   Expect::shown,
                   {},
                   status_lines_read("2.0 KiB", "0.0 B")});
    // A catalogue whose entries are no entries: the count is what shows.
    out.push_back({"catalogue",
                   "entries that are numbers",
                   json_reply(R"({"games": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13]})"),
                   Expect::shown,
                   {},
                   [](Client& client) {
                       return client.find<QLabel>("status_line")->text() ==
                                  QStringLiteral(
                                      "Catalogue refreshed · 0 games · 13 entries could not be read") &&
                              client.app->library_view().filtered_games().empty();
                   }});
    out.push_back({"catalogue", "games that are no list", json_reply(R"({"games": {"a": 1}})"), Expect::error,
                   QStringLiteral("The server sent a catalogue this client cannot read.")});
    // A catalogue document of the wrong shape opens as unreadable.
    for (const auto& [name, body] : std::vector<std::pair<std::string, std::string>>{
             {"document that is a list", R"({"revision": 3, "document": [1, 2]})"},
             {"games that are text", R"({"revision": 3, "document": {"games": "none"}})"},
             {"record that is a list", R"([1, 2, 3])"}})
        out.push_back({"catalogue editor", name, json_reply(body), Expect::shown, {}, [](Client&) {
                           auto* editor = visible_window("catalog_editor");
                           auto* state = editor ? editor->findChild<CatalogEditor*>() : nullptr;
                           if (!state || state->status_text() != QString::fromUtf8(CatalogEditor::UNREADABLE))
                               return false;
                           // Publishing over it asks first, saying what it replaces; declined, nothing is
                           // sent.
                           boxes->answer_yes = false;
                           editor->findChild<QPushButton*>(QStringLiteral("catalog_publish"))->click();
                           boxes->answer_yes = true;
                           const QStringList asked = boxes->texts(dialogs::Kind::yes_no);
                           return asked.size() == 1 && asked.front().startsWith(QStringLiteral(
                                                           "The stored catalogue could not be read."));
                       }});
    // A megabyte user name is cut for display.
    out.push_back(
        {"me",
         "a megabyte name",
         json_reply(R"({"id": 99, "role": "member", "username": ")" + std::string(1 << 20, 'n') + "\"}"),
         Expect::shown,
         {},
         [](Client& client) {
             const QString shown = client.find<QLabel>("user_label")->text();
             return shown.size() < 100 && shown.startsWith(QStringLiteral("nnnn")) &&
                    shown.contains(QStringLiteral("…"));
         }});
    // Long replies: the screen holds what it shows, not the reply many times.
    {
        Json list = Json::array();
        for (int i = 0; i < 20000; ++i)
            list.push_back({{"id", i + 1},
                            {"subject", "Ticket " + std::to_string(i)},
                            {"kind", "bug"},
                            {"status", "new"}});
        out.push_back(
            {"tickets", "20,000 tickets", json_reply(list.dump()), Expect::shown, {}, [](Client& client) {
                 return client.find<QTreeWidget>("messages_table")->topLevelItemCount() == 20000;
             }});
    }
    {
        Json messages = Json::array();
        std::string body;
        while (body.size() < 8000) body += std::string(79, 'm') + "\n";
        for (int i = 0; i < 250; ++i)
            messages.push_back({{"username", "member"}, {"role", "member"}, {"body", body}});
        const Json ticket{
            {"id", 4242}, {"subject", "Long"}, {"kind", "bug"}, {"status", "new"}, {"messages", messages}};
        out.push_back({"conversation", "2 MB in short lines", json_reply(ticket.dump()), Expect::shown});
    }
    {
        Json list = Json::array();
        for (int i = 0; i < 20000; ++i)
            list.push_back({{"id", i + 100},
                            {"username", "user-" + std::to_string(i)},
                            {"role", "member"},
                            {"enabled", true}});
        out.push_back({"users", "20,000 accounts", json_reply(list.dump()), Expect::shown});
    }
    return out;
}

}  // namespace

class HostileTest : public QObject {
    Q_OBJECT
    std::unique_ptr<DemoLibrary> server_;
    std::unique_ptr<HostileProxy> proxy_;
    std::unique_ptr<Client> member_;
    std::unique_ptr<AdminClient> admin_;
    std::unique_ptr<DialogRecorder> boxes_;
    std::vector<Operation> operations_ = operations();
    std::vector<Row> rows_ = rows();

    const Operation& operation(const std::string& name) const {
        for (const Operation& op : operations_)
            if (op.name == name) return op;
        qFatal("no operation %s", name.c_str());
    }

    void close_windows() {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->isVisible() && widget != &member_->window && widget != &admin_->window)
                widget->close();
        flush();
    }

  private slots:
    void initTestCase() {
        server_ = std::make_unique<DemoLibrary>();
        proxy_ = std::make_unique<HostileProxy>(server_->origin);
        boxes_ = std::make_unique<DialogRecorder>();
        boxes = boxes_.get();
        member_ = std::make_unique<Client>();
        sign_in_at(*member_, proxy_->origin(), server_->member, DemoLibrary::MEMBER_PASSWORD);
        admin_ = std::make_unique<AdminClient>();
        sign_in_at(*admin_, proxy_->origin(), server_->admin, DemoLibrary::ADMIN_PASSWORD);
        flush();
    }

    void cleanupTestCase() {
        boxes = nullptr;
        boxes_.reset();
        admin_.reset();
        member_.reset();
        proxy_.reset();
        server_.reset();
    }

    void hostile_replies_data() {
        QTest::addColumn<int>("row");
        for (std::size_t i = 0; i < rows_.size(); ++i)
            QTest::newRow((rows_[i].operation + ": " + rows_[i].name).c_str()) << int(i);
    }

    void hostile_replies() {
        QFETCH(int, row);
        const Row& r = rows_[std::size_t(row)];
        const Operation& op = operation(r.operation);
        close_windows();
        proxy_->clear();
        boxes_->asked.clear();

        std::unique_ptr<Client> own;  // a sign-in of its own
        Client* client = op.admin ? admin_.get() : member_.get();
        if (op.fresh_sign_in) {
            own = std::make_unique<Client>();
            client = own.get();
            client->find<QLineEdit>("origin_entry")->setText(QString::fromStdString(proxy_->origin()));
            client->find<QLineEdit>("username_entry")->setText(server_->member);
            client->find<QLineEdit>("password_entry")->setText(QLatin1String(DemoLibrary::MEMBER_PASSWORD));
        } else {
            client->app->navigate(QStringLiteral("Library"));
        }
        flush();
        const int asked_before = proxy_->count(op.method, op.path);
        proxy_->answer(op.method, op.path, r.reply);
        const int threads = thread_count();
        const double before = status_mib("VmRSS:");
        reset_peak();

        if (op.fresh_sign_in)
            QTest::mouseClick(client->find<QPushButton>("signin_button"), Qt::LeftButton);
        else
            op.start(*client);
        QTRY_VERIFY2(proxy_->count(op.method, op.path) > asked_before, "the operation never asked");
        // The background call has posted what it made of the reply once its
        // thread is gone; a posted event runs after it, so once that ran the
        // reply was handled. It must run, and the window paint, in time.
        QTRY_VERIFY2(thread_count() <= threads, "the background call never ended");
        QElapsedTimer since_handled;
        since_handled.start();
        bool ran = false;
        qint64 ran_after = -1;
        client->app->post([&ran, &ran_after, &since_handled] {
            ran = true;
            ran_after = since_handled.elapsed();
        });
        PaintCount paints;
        client->window.installEventFilter(&paints);
        client->window.update();
        QTRY_VERIFY_WITH_TIMEOUT(ran && paints.paints > 0, RESPONSIVE_MS);
        client->window.removeEventFilter(&paints);
        flush();

        const QStringList errors = boxes_->texts(dialogs::Kind::error);
        if (r.expect == Expect::error) {
            QVERIFY2(!errors.isEmpty(), "no error box");
            if (!r.detail.isEmpty())
                QVERIFY2(errors.join("\n").contains(r.detail), qPrintable(errors.join(" | ")));
        }
        if (r.expect == Expect::shown) {
            QVERIFY2(errors.isEmpty(), qPrintable(errors.join(" | ")));
            QVERIFY2(!op.shown || op.shown(*client),
                     qPrintable(QStringLiteral("not shown; notice: ") + sign_in_notice(*client)));
        }
        if (r.check) QVERIFY2(r.check(*client), "the row's own check failed");

        const double grown = status_mib("VmHWM:") - before;
        const double wire = double(r.reply.body.size()) / 1048576.0;
        const double allowed = (MEMORY_FACTOR + 1) * wire + SCREEN_ALLOWANCE_MIB;
        QVERIFY2(SANITIZED || grown <= allowed,
                 qPrintable(QStringLiteral("grew %1 MiB for a reply of %2 MiB (allowed %3)")
                                .arg(grown, 0, 'f', 1)
                                .arg(wire, 0, 'f', 2)
                                .arg(allowed, 0, 'f', 1)));
        qInfo("%s: %s: reply %.2f MiB, grew %.1f MiB, posted event ran after %lld ms", r.operation.c_str(),
              r.name.c_str(), wire, grown, static_cast<long long>(ran_after));
        // A redirect is never followed.
        QCOMPARE(proxy_->count("GET", "/api/v2/redirected"), 0);
        QString label = QString::fromStdString(r.operation + "-" + r.name).toLower();
        label.replace(QRegularExpression(QStringLiteral("[^a-z0-9]+")), QStringLiteral("-"));
        save_screen(&client->window, QStringLiteral("hostile-") + label);
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->isVisible() && widget != &member_->window && widget != &admin_->window &&
                widget != &client->window)
                save_screen(widget,
                            QStringLiteral("hostile-") + label + QStringLiteral("-") + widget->objectName());
        // Closed, the screen gives its memory back.
        close_windows();
        own.reset();
        client = op.admin ? admin_.get() : member_.get();
        client->app->navigate(QStringLiteral("Library"));
        flush();
        QTRY_VERIFY2(
            status_mib("VmRSS:") - before <= allowed,
            qPrintable(QStringLiteral("kept %1 MiB after closing").arg(status_mib("VmRSS:") - before)));
        boxes_->asked.clear();
    }
};

QTEST_MAIN(HostileTest)
#include "hostile_test.moc"
