#pragma once
// Shared pieces of the client tests: the demo library server, a client on a
// temporary data folder, dialog answers and screen captures.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDir>
#include <QLayout>
#include <QMainWindow>
#include <QTemporaryDir>
#include <QTest>

#include "client/dialogs.hpp"
#include "client/main.hpp"
#include "jobs/jobs.hpp"
#include "state/state.hpp"
#include "support/server_process.hpp"

namespace oxle::test {

inline void save_screen(QWidget* widget, const QString& name) {
    QDir().mkpath(QStringLiteral(OXLE_SCREENS_DIR));
    // Let cleared screens go and the new one lay itself out before the picture.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    if (widget->layout()) widget->layout()->activate();
    widget->grab().save(QStringLiteral(OXLE_SCREENS_DIR "/") + name + QStringLiteral(".png"));
}

// Holds the job worker until opened, so what is queued behind it stays queued.
struct JobGate {
    explicit JobGate(JobQueue& queue) {
        auto opened = release.get_future().share();
        job = queue.add("test:gate", "Hold the queue", [opened](Job& job) {
            while (opened.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
                job.checkpoint();
        });
    }
    ~JobGate() { open(); }
    void open() {
        if (!is_open) release.set_value();
        is_open = true;
    }
    std::promise<void> release;
    std::shared_ptr<Job> job;
    bool is_open = false;
};

// The reference server with its demo library, started by the shared test
// support, with passwords and a join code the tests know.
class DemoLibrary {
  public:
    static constexpr const char* MEMBER_PASSWORD = "member-pass-123";
    static constexpr const char* ADMIN_PASSWORD = "admin-pass-456";
    static constexpr const char* JOIN_CODE = "JOIN-TEST-CODE";

    DemoLibrary()
        : server({{"OXLE_DEMO_MEMBER_PASSWORD", MEMBER_PASSWORD},
                  {"OXLE_DEMO_ADMIN_PASSWORD", ADMIN_PASSWORD},
                  {"OXLE_DEMO_JOIN_CODE", JOIN_CODE},
                  {"OXLE_PBKDF2_ITERATIONS", "1000"}}),
          origin(server.origin()),
          member(QString::fromStdString(server.member().first)),
          admin(QString::fromStdString(server.admin().first)) {}

    ReferenceServer server;
    std::string origin;
    QString member;
    QString admin;
};

// Answers every dialog and keeps what was asked.
struct DialogRecorder {
    std::vector<dialogs::Request> asked;
    bool answer_yes = true;
    DialogRecorder() {
        dialogs::set_hook([this](const dialogs::Request& request) {
            asked.push_back(request);
            return dialogs::Answer{answer_yes, {}};
        });
    }
    ~DialogRecorder() { dialogs::set_hook(nullptr); }
    QStringList texts(dialogs::Kind kind) const {
        QStringList out;
        for (const auto& request : asked)
            if (request.kind == kind) out << request.text;
        return out;
    }
};

// A client on a fresh data folder, its window shown offscreen.
struct Client {
    explicit Client(const std::string& origin = {}, std::shared_ptr<Desktop> desktop = nullptr,
                    const App::ScreenMaker& more_screens = nullptr) {
        StateOptions options;
        options.root = std::filesystem::path(data.path().toStdString()) / "OxleGameLibraryV2";
        options.legacy = std::filesystem::path(data.path().toStdString()) / "OxleGameLibrary";
        auto state = std::make_shared<State>(options);
        if (!origin.empty()) {
            state->settings["origin"] = origin;
            state->save();
        }
        app = std::make_unique<App>(&window, state, std::move(desktop), more_screens);
        window.show();
    }
    ~Client() { app.reset(); }

    template <class T>
    T* find(const QString& name) const {
        return window.findChild<T*>(name);
    }

    QTemporaryDir data;
    QMainWindow window;
    std::unique_ptr<App> app;
};

}  // namespace oxle::test
