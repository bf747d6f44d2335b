/*
 * Fills in the sign-in form, finds and clicks table rows, and runs a local HTTP relay whose
 * replies a test can replace. A request to the relay is first recorded, then answered from the
 * canned replies if its method and target match one, and otherwise sent on to the upstream origin.
 * The record and the canned replies are shared between the server's threads and the test, so one
 * mutex guards both. A test builds the relay, registers its answers, signs a client in at the
 * relay's origin and afterwards reads what was seen.
 */
#pragma once
// Helpers of the desk's tests: signing in at any origin, table rows, and a
// server on 127.0.0.1 in front of the reference server: it passes every
// request on unchanged, except those a test answers itself, and keeps the
// list of requests it saw, so a test can tell what the client sent (and what
// it did not send).
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QtTest>

#include "member_support.hpp"
#include "state/json.hpp"

namespace oxle::test {

inline void sign_in_at(Client& client, const std::string& origin, const QString& name, const char* password) {
    client.find<QLineEdit>("origin_entry")->setText(QString::fromStdString(origin));
    client.find<QLineEdit>("username_entry")->setText(name);
    client.find<QLineEdit>("password_entry")->setText(QLatin1String(password));
    QTest::mouseClick(client.find<QPushButton>("signin_button"), Qt::LeftButton);
    // The sidebar appears only after the sign-in reply, hence the long wait. A failed wait marks
    // the test as failed, but the macro returns from this helper alone.
    QTRY_VERIFY_WITH_TIMEOUT(client.find<QWidget>("sidebar") != nullptr, 30000);
}

// Compares the whole text of the first column and gives the first match, or nullptr when no row
// has it.
inline QTreeWidgetItem* row_named(QTreeWidget* table, const QString& first) {
    for (int i = 0; i < table->topLevelItemCount(); ++i)
        if (table->topLevelItem(i)->text(0) == first) return table->topLevelItem(i);
    return nullptr;
}

inline void click_row(QTreeWidget* table, QTreeWidgetItem* item) {
    table->scrollToItem(item);
    // visualItemRect gives viewport coordinates, so the click goes to the viewport and not to the
    // table. The scroll comes first because a row out of view cannot be hit.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualItemRect(item).center());
}

inline QStringList row_texts(QTreeWidgetItem* item) {
    QStringList out;
    for (int c = 0; c < item->columnCount(); ++c) out << item->text(c);
    return out;
}

class DeskProxy {
  public:
    struct Seen {
        std::string method;
        std::string target;  // path and query, as sent
        std::string body;
    };

    explicit DeskProxy(const std::string& upstream) : upstream_(upstream) {
        auto pass = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
        server_.Get(".*", pass);
        server_.Post(".*", pass);
        server_.Put(".*", pass);
        server_.Patch(".*", pass);
        server_.Delete(".*", pass);
        // Binding happens here and not in the thread, so the port is known before origin() can be
        // called.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // listen_after_bind blocks until the server stops, so it needs a thread of its own.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() only reaches a server that is already listening.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!server_.is_running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~DeskProxy() {
        // Stopping makes the listening call return; without it the join would wait forever.
        server_.stop();
        thread_.join();
    }
    DeskProxy(const DeskProxy&) = delete;
    DeskProxy& operator=(const DeskProxy&) = delete;

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Answers "METHOD target" itself from now on.
    void answer(const std::string& method, const std::string& target, int status, const Json& body) {
        std::lock_guard lock(mutex_);
        // The key holds the query too, so an answer for a bare path does not cover the same path
        // with "?before=801". A second answer for the same key replaces the first.
        canned_[method + " " + target] = {status, body.dump()};
    }

    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // The requests seen with this method whose target starts with `prefix`.
    std::vector<Seen> seen(const std::string& method, const std::string& prefix) const {
        std::vector<Seen> out;
        // This walks the copy that seen() returns, so moving entries out leaves the record whole.
        // seen() takes the lock itself; locking here as well would lock a non-recursive mutex
        // twice.
        for (Seen& one : seen())
            if (one.method == method && one.target.rfind(prefix, 0) == 0) out.push_back(std::move(one));
        return out;
    }

  private:
    void handle(const httplib::Request& req, httplib::Response& res) {
        const std::string target = req.target.empty() ? req.path : req.target;
        std::pair<int, std::string> reply;
        bool own = false;
        {
            // The lock covers just the record and the lookup. Forwarding can take as long as the
            // read timeout and must not hold up other requests or the test.
            std::lock_guard lock(mutex_);
            seen_.push_back({req.method, target, req.body});
            if (auto found = canned_.find(req.method + " " + target); found != canned_.end()) {
                reply = found->second;
                own = true;
            }
        }
        if (own) {
            res.status = reply.first;
            res.set_content(reply.second, "application/json");
            return;
        }
        httplib::Client client(upstream_);
        client.set_read_timeout(60, 0);
        httplib::Headers headers;
        for (const char* name : {"Authorization", "User-Agent", "Accept"})
            if (req.has_header(name)) headers.emplace(name, req.get_header_value(name));
        // The type travels as an argument of the calls with a body, so it is not among the copied
        // headers.
        const std::string type = req.get_header_value("Content-Type");
        auto result = [&] {
            if (req.method == "GET") return client.Get(target, headers);
            if (req.method == "POST") return client.Post(target, headers, req.body, type);
            if (req.method == "PUT") return client.Put(target, headers, req.body, type);
            if (req.method == "PATCH") return client.Patch(target, headers, req.body, type);
            return client.Delete(target, headers, req.body, type);
        }();
        // No result means that no reply came from upstream, which the client sees as a 502; an
        // error status from upstream is passed on as it is.
        if (!result) {
            res.status = 502;
            return;
        }
        res.status = result->status;
        res.body = result->body;
        for (const auto& [name, value] : result->headers)
            if (name == "Content-Type" || name == "Content-Disposition") res.set_header(name, value);
    }

    std::string upstream_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, std::pair<int, std::string>> canned_;
    std::vector<Seen> seen_;
};

}  // namespace oxle::test
