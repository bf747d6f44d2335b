// "Check files": the check job and its result box.
#include "client/file_check.hpp"

#include "client/details.hpp"
#include "client/dialogs.hpp"
#include "client/entry_text.hpp"
#include "client/main.hpp"
#include "install/check_files.hpp"
#include "install/library.hpp"
#include "jobs/jobs.hpp"

namespace oxle {

namespace {

QString box_title(const Json& game) {
    return QStringLiteral("Check files · ") + QString::fromStdString(display_name(game));
}

}  // namespace

// Installs the callback behind the details window's button. It captures this, so the object must
// live as long as that window can call it.
FileCheck::FileCheck(App& app) : app_(app) {
    app.details_window().details_check_files = [this](const Json& game, QWidget* window) {
        check(game, window);
    };
}

void FileCheck::check(const Json& game, QWidget* window) {
    if (!has_file_record(*app_.library, game)) {
        dialogs::show_info(window ? window : app_.root.data(), box_title(game),
                           QString::fromLatin1(NO_FILE_RECORD));
        return;
    }
    // The job keeps this library and this entry; its result goes to the
    // interface thread through the event queue, and only to this sign-in.
    std::shared_ptr<Library> work = app_.library;
    std::shared_ptr<EventQueue> events = app_.events;
    App* app = &app_;
    const std::uint64_t epoch = app_.auth_epoch;
    const auto queued =
        app_.add_job("check:" + text_of(json_member(game, "id")), "Check files · " + display_name(game),
                     [work, events, app, epoch, game](Job& job) {
                         auto deliver = [&](std::function<void()> action) {
                             events->put(Event{[app, epoch, action] {
                                                   if (app->auth_epoch == epoch) action();
                                               },
                                               {}});
                         };
                         try {
                             const CheckResult result = check_installation(*work, game, job);
                             deliver([app, game, result] { show_check_result(*app, game, result); });
                         } catch (const Cancelled&) {
                             throw;
                         } catch (const std::exception& failure) {
                             const std::string message = failure.what();
                             deliver([app, message] { app->report_error(message); });
                             throw;
                         }
                     });
    if (!queued) return;
    if (window) window->close();
    app_.navigate(QStringLiteral("Downloads"));
}

void show_check_result(App& app, const Json& game, const CheckResult& result) {
    // The result comes from the poll loop: every box here opens without a
    // loop of its own, and Repair continues from the answer.
    const QString message = QString::fromStdString(result.message());
    if (result.intact()) {
        dialogs::open_info(app.root, box_title(game), message);
        return;
    }
    if (app.offline) {
        // Repair downloads the build again, which needs the server.
        dialogs::open_info(
            app.root, box_title(game),
            message + QStringLiteral("\n\nRepair needs the library server: sign in to repair them."));
        return;
    }
    const QString offer =
        QStringLiteral("\n\nRepair reinstalls this build; the current folder is kept beside it as a backup.");
    QPointer<App> alive(&app);
    const std::uint64_t epoch = app.auth_epoch;
    dialogs::open_action(app.root, box_title(game), message + offer, QStringLiteral("Repair"),
                         [alive, epoch, game](bool repair) {
                             if (!repair || !alive || alive->auth_epoch != epoch) return;
                             alive->guarded([&] { alive->queue_game(game); });
                         });
}

}  // namespace oxle
