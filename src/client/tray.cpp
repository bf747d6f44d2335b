// The tray icon and its menu.
#include "client/tray.hpp"
#include "client/native_path.hpp"

#include <stdexcept>

#include <QAction>
#include <QImageReader>
#include <QPixmap>

#include "client/main.hpp"
#include "state/state.hpp"

namespace oxle {

// Puts the application in the system tray and turns clicks on the icon or its menu into calls on
// App. The constructor checks the tray and the image before it creates anything, so a throw leaves
// no menu behind. Actions go through App::post and run later from the event queue, not inside the
// menu's signal.
TrayIcon::TrayIcon(App& app) : app_(app) {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) throw std::runtime_error("No system tray.");
    QImageReader reader(path_text(assets_folder() / "oxle-tray.png"));
    const QImage image = reader.read();
    if (image.isNull()) throw std::runtime_error("The tray image cannot be read.");

    menu_ = new QMenu();
    menu_->setObjectName(QStringLiteral("tray_menu"));
    auto entry = [this](const QString& text, std::function<void()> work) {
        QAction* action = menu_->addAction(text);
        connect(action, &QAction::triggered, this, [this, work] { app_.post(work); });
        return action;
    };
    QAction* open = entry(QStringLiteral("Open library"), [this] { app_.restore_window(); });
    menu_->setDefaultAction(open);
    entry(QStringLiteral("Downloads"), [this] {
        app_.restore_window();
        // Without a signed-in user only the window is restored.
        if (!app_.user.is_null()) app_.navigate(QStringLiteral("Downloads"));
    });
    entry(QStringLiteral("Pause / resume jobs"), [this] { app_.toggle_all_jobs(); });
    entry(QStringLiteral("Exit"), [this] { app_.exit_app(); });

    icon_ = new QSystemTrayIcon(QIcon(QPixmap::fromImage(image)), this);
    icon_->setObjectName(QStringLiteral("OxleLibraryV2"));
    icon_->setToolTip(QStringLiteral("Oxle Library"));
    icon_->setContextMenu(menu_);
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            app_.post([this] { app_.restore_window(); });
    });
}

// The menu has no parent and setContextMenu does not take ownership, so it is deleted here; the
// icon is a child of this object and goes with it.
TrayIcon::~TrayIcon() {
    stop();
    delete menu_;
}

void TrayIcon::show() {
    icon_->show();
}

void TrayIcon::stop() {
    if (icon_) icon_->hide();
}

}  // namespace oxle
