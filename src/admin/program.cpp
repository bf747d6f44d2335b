// The program: builds the window and the controller, runs the event loop.
#include "admin/program.hpp"

#include <filesystem>
#include <memory>
#include <optional>

#include <QApplication>
#include <QMainWindow>

#include "admin/admin_desk.hpp"
#include "client/dialogs.hpp"
#include "client/main.hpp"
#include "client/single_instance.hpp"
#include "state/state.hpp"

namespace oxle {
namespace {

// The data folder this start would use, or none when it cannot be told
// (App's own construction then reports why).
std::optional<std::filesystem::path> data_folder() {
    try {
        return data_root();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

int run_program(int argc, char** argv) {
    // The program takes no command-line arguments: only the program name is
    // passed on, so no toolkit option typed after it has any effect.
    int qt_argc = argc > 0 ? 1 : 0;
    QApplication app(qt_argc, argv);

    // One instance per data folder: a later start brings the running window
    // forward and ends before it reads or writes any of the folder's files.
    std::unique_ptr<SingleInstance> instance;
    if (const auto root = data_folder()) {
        instance = std::make_unique<SingleInstance>(*root);
        switch (instance->outcome()) {
            case SingleInstance::Outcome::handed_over:
                return 0;
            case SingleInstance::Outcome::unanswered:
                dialogs::show_error(
                    nullptr, QStringLiteral("Oxle Library startup"),
                    QStringLiteral("Oxle Library is already running for this data folder, but its window "
                                   "does not answer."));
                return 1;
            case SingleInstance::Outcome::first:
            case SingleInstance::Outcome::unguarded:
                break;
        }
    }

    auto window = std::make_unique<QMainWindow>();
    std::unique_ptr<App> controller;
    try {
        controller = std::make_unique<App>(window.get(), nullptr, nullptr, add_admin_screens);
    } catch (const std::exception& failure) {
        dialogs::show_error(nullptr, QStringLiteral("Oxle Library startup"),
                            QString::fromStdString(failure.what()));
        window.reset();
        return 1;
    } catch (...) {
        dialogs::show_error(nullptr, QStringLiteral("Oxle Library startup"),
                            QStringLiteral("The client could not start."));
        window.reset();
        return 1;
    }
    if (instance) instance->on_hand_over([&controller] { controller->restore_window(); });
    window->show();
    const int code = app.exec();
    if (instance) instance->on_hand_over(nullptr);
    controller.reset();
    window.reset();
    return code;
}

}  // namespace oxle
