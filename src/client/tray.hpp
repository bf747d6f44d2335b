#pragma once
// The system-tray icon: its image, its menu and what each entry asks of the
// interface. The icon lives on the interface thread (the toolkit keeps it
// there); each menu entry puts its work on the frame's event queue.
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

namespace oxle {

class App;

class TrayIcon : public QObject {
    Q_OBJECT
  public:
    // Throws std::runtime_error when the desktop offers no tray or the icon
    // image cannot be read.
    explicit TrayIcon(App& app);
    ~TrayIcon() override;

    void show();
    // Takes the icon out of the tray.
    void stop();
    bool visible() const { return icon_ && icon_->isVisible(); }

    QSystemTrayIcon* icon() const { return icon_; }
    QMenu* menu() const { return menu_; }

  private:
    App& app_;
    QPointer<QSystemTrayIcon> icon_;
    QPointer<QMenu> menu_;
};

}  // namespace oxle
