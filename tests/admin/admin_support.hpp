#pragma once
// Helpers of the administration's tests: a client that has the
// administration's screens, signed in as the demo administrator.
#include <QLineEdit>
#include <QPushButton>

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

}  // namespace oxle::test
