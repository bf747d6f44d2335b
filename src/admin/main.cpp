// Program entry: builds the window and the controller, runs the event loop.
#include <memory>

#include <QApplication>
#include <QMainWindow>

#include "admin/admin_desk.hpp"
#include "client/dialogs.hpp"
#include "client/main.hpp"

int main(int argc, char** argv) {
    // The program takes no command-line arguments: only the program name is
    // passed on, so no toolkit option typed after it has any effect.
    int qt_argc = argc > 0 ? 1 : 0;
    QApplication app(qt_argc, argv);
    oxle::dialogs::hook_from_environment();

    auto window = std::make_unique<QMainWindow>();
    std::unique_ptr<oxle::App> controller;
    try {
        controller = std::make_unique<oxle::App>(window.get(), nullptr, nullptr, oxle::add_admin_screens);
    } catch (const std::exception& failure) {
        oxle::dialogs::show_error(nullptr, QStringLiteral("Oxle Library startup"),
                                  QString::fromStdString(failure.what()));
        window.reset();
        return 1;
    } catch (...) {
        oxle::dialogs::show_error(nullptr, QStringLiteral("Oxle Library startup"),
                                  QStringLiteral("The client could not start."));
        window.reset();
        return 1;
    }
    window->show();
    const int code = app.exec();
    controller.reset();
    window.reset();
    return code;
}
