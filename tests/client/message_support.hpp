#pragma once
// Shared pieces of the messages suites: a stand-in ticket server, the
// windows a client opened, typing into fields, and the fixture that signs the
// demo member in and reads what the reference server recorded.
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTreeWidget>

#include <httplib.h>

#include "client/messages.hpp"
#include "member_support.hpp"
#include "transport/transport.hpp"

namespace oxle::test {

namespace fs = std::filesystem;

inline constexpr int WAIT_MS = 30000;

// A stand-in server for the ticket calls: the first list request waits until
// released, later ones answer at once; creating a ticket is refused.
class HeldTickets {
  public:
    HeldTickets() {
        server.Get("/api/v2/tickets", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(mutex);
            const int number = ++lists;
            changed.notify_all();
            if (number == 1)
                changed.wait_for(lock, std::chrono::milliseconds(WAIT_MS), [this] { return released; });
            const Json list = Json::array({Json{{"id", number * 100},
                                                {"subject", "Reply " + std::to_string(number)},
                                                {"kind", "bug"},
                                                {"status", "new"}}});
            res.set_content(list.dump(), "application/json");
        });
        server.Post("/api/v2/tickets", [](const httplib::Request&, httplib::Response& res) {
            res.status = 503;
            res.set_content(R"({"detail":"Messages are paused for maintenance."})", "application/json");
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~HeldTickets() {
        release();
        server.stop();
        thread.join();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
    bool wait_lists(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(WAIT_MS), [&] { return lists >= count; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }

  private:
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::mutex mutex;
    std::condition_variable changed;
    int lists = 0;
    bool released = false;
};

// The visible window of this client with this object name, or null.
inline QWidget* window_of(Client& client, const QString& name) {
    for (QWidget* widget : client.window.findChildren<QWidget*>(name))
        if (widget->isWindow() && widget->isVisible()) return widget;
    return nullptr;
}

inline int windows_of(Client& client, const QString& name) {
    int count = 0;
    for (QWidget* widget : client.window.findChildren<QWidget*>(name))
        if (widget->isWindow() && widget->isVisible()) ++count;
    return count;
}

inline QStringList rows_of(QTreeWidget* table) {
    QStringList out;
    for (int i = 0; i < table->topLevelItemCount(); ++i) {
        const auto* item = table->topLevelItem(i);
        out << item->data(0, TICKET_ROW_ID).toString() + "|" + item->text(0) + "|" + item->text(1) + "|" +
                   item->text(2);
    }
    return out;
}

inline std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline void click(QWidget* widget) {
    QVERIFY(widget);
    QTest::mouseClick(widget, Qt::LeftButton);
}

// Types `text` key by key; a line break is the Return key.
inline void type_into(QWidget* field, const QString& text) {
    QVERIFY(field);
    field->setFocus();
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0) QTest::keyClick(field, Qt::Key_Return);
        QTest::keyClicks(field, lines[i]);
    }
}

// The demo server, a member's client signed in, and an administrator's
// connection for reading what the server recorded.
struct MessagesFixture {
    std::unique_ptr<DemoLibrary> server;
    std::unique_ptr<Client> client;
    std::unique_ptr<Transport> admin_net;
    std::shared_ptr<Transport> member_net;
    QTemporaryDir home;

    App& app() { return *client->app; }
    MessagesView& view() { return *app().find_screen<MessagesView>(); }
    fs::path draft() { return view().draft_path(); }
    Json saved_draft() { return read_json(draft(), Json()); }
    QWidget* compose() { return window_of(*client, QStringLiteral("compose_window")); }
    template <class T>
    T* in_compose(const char* name) {
        QWidget* window = compose();
        return window ? window->findChild<T*>(QLatin1String(name)) : nullptr;
    }

    // Every ticket on the server, newest first, as the administrator sees them.
    Json all_tickets() { return admin_net->api("/api/v2/admin/tickets").value_or(Json::array()); }
    Json ticket(std::int64_t id) {
        return admin_net->api("/api/v2/tickets/" + std::to_string(id)).value_or(Json());
    }
    // The newest ticket with this subject, or null.
    Json ticket_with_subject(const std::string& subject) {
        for (const Json& item : all_tickets())
            if (item.value("subject", std::string()) == subject)
                return ticket(item["id"].get<std::int64_t>());
        return Json();
    }
    // Shows the Messages section and waits for its list.
    void messages_section(Client& who) {
        who.app->navigate(QStringLiteral("Messages"));
        auto* table = who.find<QTreeWidget>("messages_table");
        QVERIFY(table);
        const auto expected = who.app->net->api("/api/v2/tickets").value_or(Json::array()).size();
        QTRY_COMPARE_WITH_TIMEOUT(std::size_t(table->topLevelItemCount()), expected, WAIT_MS);
    }

    void start() {
        QVERIFY(home.isValid());
        qputenv("XDG_DATA_HOME", home.path().toUtf8());
        server = std::make_unique<DemoLibrary>();
        client = std::make_unique<Client>(server->origin);
        sign_in_member(*client, *server);
        QVERIFY(app().find_screen<MessagesView>());
        member_net = app().net;
        admin_net = std::make_unique<Transport>(server->origin);
        admin_net->login(server->admin.toStdString(), DemoLibrary::ADMIN_PASSWORD);
    }
    // Closes every window, removes the draft and talks to the demo again.
    void reset() {
        for (QWidget* window : client->window.findChildren<QWidget*>())
            if (window->isWindow() && window->isVisible()) window->close();
        std::error_code ignored;
        fs::remove(draft(), ignored);
        app().set_net(member_net);
    }
    void stop() {
        member_net.reset();
        client.reset();
        admin_net.reset();
        server.reset();
    }
    void sign_in_as_admin(Client& admin) {
        admin.find<QLineEdit>("origin_entry")->setText(QString::fromStdString(server->origin));
        admin.find<QLineEdit>("username_entry")->setText(server->admin);
        admin.find<QLineEdit>("password_entry")->setText(QLatin1String(DemoLibrary::ADMIN_PASSWORD));
        QTest::mouseClick(admin.find<QPushButton>("signin_button"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(admin.find<QWidget>("sidebar") != nullptr, WAIT_MS);
    }
};

}  // namespace oxle::test
