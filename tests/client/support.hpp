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
#include <QLabel>
#include <QLayout>
#include <QMainWindow>
#include <QTemporaryDir>
#include <QTest>

#include "client/dialogs.hpp"
#include "client/main.hpp"
#include "jobs/jobs.hpp"
#include "state/state.hpp"
#include "support/server_process.hpp"
#include "support/waiting.hpp"

namespace oxle::test {

// The shared hang deadline in QtTest's milliseconds.
inline constexpr int HANG_MS = int(std::chrono::duration_cast<std::chrono::milliseconds>(HANG).count());

}  // namespace oxle::test

// What the screen tests wait for mostly crosses a background call, a worker
// or the reference server, which the sanitizer build on a loaded machine
// slows far beyond QtTest's five seconds. Every QTRY here therefore waits up
// to the hang deadline: it still ends a hang, and reaching it is a failure.
#undef QTRY_VERIFY
#undef QTRY_VERIFY2
#undef QTRY_COMPARE
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, ::oxle::test::HANG_MS)
#define QTRY_VERIFY2(expr, messageExpression) \
    QTRY_VERIFY2_WITH_TIMEOUT(expr, messageExpression, ::oxle::test::HANG_MS)
#define QTRY_COMPARE(expr, expected) QTRY_COMPARE_WITH_TIMEOUT(expr, expected, ::oxle::test::HANG_MS)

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

// What the sign-in screen says: the reason a sign-in did not finish.
inline QString sign_in_notice(const Client& client) {
    const auto* notice = client.find<QLabel>(QStringLiteral("notice"));
    return notice ? notice->text() : QStringLiteral("(no sign-in notice)");
}

}  // namespace oxle::test
