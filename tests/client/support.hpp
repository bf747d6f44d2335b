#pragma once
// Shared pieces of the client tests: a reference server process, a client on
// a temporary data folder, dialog answers and screen captures.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDeadlineTimer>
#include <QDir>
#include <QLayout>
#include <QMainWindow>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "client/dialogs.hpp"
#include "client/main.hpp"
#include "jobs/jobs.hpp"
#include "state/state.hpp"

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
struct Gate {
    explicit Gate(JobQueue& queue) {
        auto opened = release.get_future().share();
        job = queue.add("test:gate", "Hold the queue", [opened](Job& job) {
            while (opened.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
                job.checkpoint();
        });
    }
    ~Gate() { open(); }
    void open() {
        if (!is_open) release.set_value();
        is_open = true;
    }
    std::promise<void> release;
    std::shared_ptr<Job> job;
    bool is_open = false;
};

// The reference server with its demo library, on a port the OS chose.
class ReferenceServer {
  public:
    static constexpr const char* MEMBER_PASSWORD = "member-pass-123";
    static constexpr const char* ADMIN_PASSWORD = "admin-pass-456";
    static constexpr const char* JOIN_CODE = "JOIN-TEST-CODE";

    ReferenceServer() {
        const QString program = qEnvironmentVariable("OXLE_SERVER_BIN");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("OXLE_DEMO_MEMBER_PASSWORD"), QLatin1String(MEMBER_PASSWORD));
        env.insert(QStringLiteral("OXLE_DEMO_ADMIN_PASSWORD"), QLatin1String(ADMIN_PASSWORD));
        env.insert(QStringLiteral("OXLE_DEMO_JOIN_CODE"), QLatin1String(JOIN_CODE));
        env.insert(QStringLiteral("OXLE_PBKDF2_ITERATIONS"), QStringLiteral("1000"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(program, {QStringLiteral("--data"), data.path(), QStringLiteral("--demo"),
                                QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")});
        QDeadlineTimer deadline(60000);
        QByteArray seen;
        while (!deadline.hasExpired()) {
            if (process.canReadLine()) {
                const QString line = QString::fromUtf8(process.readLine()).trimmed();
                if (line.startsWith(QStringLiteral("demo member: "))) member = line.section(' ', 2, 2);
                if (line.startsWith(QStringLiteral("demo administrator: "))) admin = line.section(' ', 2, 2);
                if (line.startsWith(QStringLiteral("listening on "))) {
                    origin = line.mid(13).toStdString();
                    return;
                }
                continue;
            }
            if (process.state() == QProcess::NotRunning) break;
            process.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
        }
        throw std::runtime_error("The reference server did not start.");
    }
    ~ReferenceServer() {
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(10000);
        }
    }

    QTemporaryDir data;
    QProcess process;
    std::string origin;
    QString member = QStringLiteral("player");
    QString admin = QStringLiteral("curator");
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
    explicit Client(const std::string& origin = {}, std::shared_ptr<Desktop> desktop = nullptr) {
        StateOptions options;
        options.root = std::filesystem::path(data.path().toStdString()) / "OxleGameLibraryV2";
        options.legacy = std::filesystem::path(data.path().toStdString()) / "OxleGameLibrary";
        auto state = std::make_shared<State>(options);
        if (!origin.empty()) {
            state->settings["origin"] = origin;
            state->save();
        }
        app = std::make_unique<App>(&window, state, std::move(desktop));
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
