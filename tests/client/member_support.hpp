#pragma once
// Helpers of the member screens' tests: signing the demo member in, finding
// demo entries and the windows the screens open.
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>

#include "install/library.hpp"
#include "jobs/jobs.hpp"
#include "package/catalog.hpp"
#include "support.hpp"

namespace oxle::test {

// A JSON value as text, so comparisons print what differs.
inline QString dumped(const Json& value) {
    return QString::fromStdString(value.dump());
}

inline void sign_in_member(Client& client, DemoLibrary& server) {
    client.find<QLineEdit>("origin_entry")->setText(QString::fromStdString(server.origin));
    client.find<QLineEdit>("username_entry")->setText(server.member);
    client.find<QLineEdit>("password_entry")->setText(QLatin1String(DemoLibrary::MEMBER_PASSWORD));
    QTest::mouseClick(client.find<QPushButton>("signin_button"), Qt::LeftButton);
    QTRY_VERIFY2_WITH_TIMEOUT(client.find<QWidget>("sidebar") != nullptr, qPrintable(sign_in_notice(client)),
                              HANG_MS);
}

inline Json demo_entry(const App& app, const std::string& id) {
    for (const Json& game : app.games)
        if (game.value("id", std::string()) == id) return game;
    throw std::runtime_error("no demo game " + id);
}

// The visible top-level window with this object name, or null.
inline QWidget* open_window(const QString& name) {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == name && widget->isVisible()) return widget;
    return nullptr;
}

inline int open_windows(const QString& name) {
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == name && widget->isVisible()) ++count;
    return count;
}

// The job of this key queued last, or null.
inline std::shared_ptr<Job> job_with_key(const App& app, const std::string& key) {
    std::shared_ptr<Job> found;
    for (const auto& job : app.jobs->list())
        if (job->key == key) found = job;
    return found;
}

// Installs a demo entry through the queue, as "Queue install" does.
inline bool install_demo(App& app, const Json& game) {
    if (app.library->installed(game)) return true;
    app.queue_game(game);
    auto job = job_with_key(app, game.value("id", std::string()));
    if (!job) return false;
    QDeadlineTimer deadline(HANG_MS);
    while (!job->finished() && !deadline.hasExpired()) QTest::qWait(20);
    return job->current_state() == "complete" && app.library->installed(game);
}

// An entry whose one build is a `size`-byte file of random bytes written into
// the server's library, large enough to watch arrive at a low speed limit.
inline Json big_download_entry(DemoLibrary& server, const std::string& id, std::size_t size) {
    std::string bytes(size, '\0');
    std::mt19937 random(7);
    for (char& c : bytes) c = static_cast<char>(random());
    const std::filesystem::path file =
        std::filesystem::path(server.server.data()) / "library" / "downloads" / "test" / (id + ".bin");
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    Json build{{"download", "/api/v2/files?path=downloads%2Ftest%2F" + id + ".bin"},
               {"sha256", sha256_hex(bytes)},
               {"size", bytes.size()},
               {"archive_type", "none"},
               {"executable", id + ".bin"}};
    Json game{{"id", id}, {"name", id}, {"type", "hosted"}, {"version", "1"}};
    game["builds"][CURRENT_OS] = build;
    return game;
}

}  // namespace oxle::test
