#pragma once
// Helpers of the administration's tests: a client that has the
// administration's screens, signed in as the demo administrator.
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "admin/admin_desk.hpp"
#include "member_support.hpp"

namespace oxle::test {

// A client with the administration's screens on a fresh data folder.
struct AdminClient : Client {
    AdminClient() : Client({}, nullptr, add_admin_screens) {}
};

inline void sign_in_as(Client& client, DemoLibrary& server, const QString& name, const char* password) {
    client.find<QLineEdit>("origin_entry")->setText(QString::fromStdString(server.origin));
    client.find<QLineEdit>("username_entry")->setText(name);
    client.find<QLineEdit>("password_entry")->setText(QLatin1String(password));
    QTest::mouseClick(client.find<QPushButton>("signin_button"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(client.find<QWidget>("sidebar") != nullptr, 30000);
}

inline void sign_in_admin(Client& client, DemoLibrary& server) {
    sign_in_as(client, server, server.admin, DemoLibrary::ADMIN_PASSWORD);
}

// Watches for real message boxes: answers a question with its own Yes (or
// No, with answer_yes false), and
// of the next other box notes the text and the window it belongs to, then
// closes it with a real Escape. Nothing goes through the dialog hook, so
// each box is the one the member would see.
struct BoxWatch {
    QString text;
    QString owner;  // object name of the box's window parent; "(none)" without one
    bool closed = false;
    bool answer_yes = true;
    int questions = 0;  // answered
    QPointer<QMessageBox> answered;
    QTimer timer;
    BoxWatch() {
        QObject::connect(&timer, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || box == answered) return;
            if (QAbstractButton* yes = box->button(QMessageBox::Yes)) {
                answered = box;
                ++questions;
                QTest::mouseClick(answer_yes ? yes : box->button(QMessageBox::No), Qt::LeftButton);
                return;
            }
            if (closed) return;
            text = box->text();
            owner =
                box->parentWidget() ? box->parentWidget()->window()->objectName() : QStringLiteral("(none)");
            closed = true;
            QTest::keyClick(box, Qt::Key_Escape);
        });
        timer.start(10);
    }
};

// The object name of the active window, or "(none)".
inline QString active_window_name() {
    QWidget* active = QApplication::activeWindow();
    return active ? active->objectName() : QStringLiteral("(none)");
}

}  // namespace oxle::test
