// The accounts window: the refusal for one's own account without a request,
// the question before every change, the change sent as a JSON boolean and the
// reopened list, through a pass-through server in front of the reference
// server's demo library that shows what went over the wire.
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QtTest>

#include "admin/admin_desk.hpp"
#include "admin_support.hpp"
#include "desk_support.hpp"

using namespace oxle;
using namespace oxle::test;

// The test slots share one demo library but each builds its own client. A change to an account
// therefore outlives the test that made it, and the one test that changes a member ends with that
// member enabled again.
class AccountsTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() { server = std::make_unique<DemoLibrary>(); }
    void cleanupTestCase() { server.reset(); }

    void own_account_refused_without_a_request() {
        // The client signs in at the proxy's origin, not the library's, so its requests can be
        // looked up in the proxy's record afterwards.
        DeskProxy proxy(server->origin);
        DialogRecorder dialogs;
        AdminClient admin;
        sign_in_at(admin, proxy.origin(), server->admin, DemoLibrary::ADMIN_PASSWORD);
        admin.app->navigate(QStringLiteral("Administration"));
        QTest::mouseClick(admin.find<QPushButton>("admin_users"), Qt::LeftButton);
        // QTRY_VERIFY keeps events running until the window is there; the pointer is fetched only
        // after that, since it would be null before.
        QTRY_VERIFY(open_window(QStringLiteral("accounts_window")) != nullptr);
        QWidget* window = open_window(QStringLiteral("accounts_window"));
        auto* table = window->findChild<QTreeWidget*>(QStringLiteral("accounts_table"));
        QTreeWidgetItem* own = row_named(table, server->admin);
        // A failed QVERIFY returns from the slot, so the lines below never use a null row.
        QVERIFY(own != nullptr);
        QCOMPARE(row_texts(own),
                 (QStringList{server->admin, QStringLiteral("admin"), QStringLiteral("True")}));

        auto* toggle = window->findChild<QPushButton*>(QStringLiteral("accounts_toggle"));
        QTest::mouseClick(toggle, Qt::LeftButton);  // nothing selected: nothing happens
        QVERIFY(dialogs.asked.empty());
        click_row(table, own);
        // Shows that the click really selected the row, so the refusal below comes from the
        // account being one's own and not from an empty selection.
        QCOMPARE(table->selectedItems().value(0), own);
        QTest::mouseClick(toggle, Qt::LeftButton);
        // Comparing the whole list also fails on a second error box, not just on a wrong text.
        QCOMPARE(dialogs.texts(dialogs::Kind::error),
                 QStringList{QStringLiteral("Use another administrator account to disable this account.")});
        QVERIFY(dialogs.texts(dialogs::Kind::yes_no).isEmpty());
        // Gives events already queued a turn before the proxy's record is read.
        QTest::qWait(0);
        QVERIFY(proxy.seen("PATCH", "/api/v2/admin/users").empty());
        QCOMPARE(open_windows(QStringLiteral("accounts_window")), 1);
    }

    // The refusal's real box belongs to the accounts window, which stays
    // the active one.
    void own_account_refusal_box_belongs_to_the_accounts_window() {
        // No DialogRecorder here: BoxWatch can only find a real message box, through the active
        // modal widget. The wire is not checked, so the client signs in at the library directly.
        AdminClient admin;
        sign_in_admin(admin, *server);
        admin.app->navigate(QStringLiteral("Administration"));
        QTest::mouseClick(admin.find<QPushButton>("admin_users"), Qt::LeftButton);
        QTRY_VERIFY(open_window(QStringLiteral("accounts_window")) != nullptr);
        QWidget* window = open_window(QStringLiteral("accounts_window"));
        auto* table = window->findChild<QTreeWidget*>(QStringLiteral("accounts_table"));
        click_row(table, row_named(table, server->admin));
        // The window must be active before the box opens, so that the last check shows activation
        // staying with it or coming back to it.
        QTRY_COMPARE(active_window_name(), QStringLiteral("accounts_window"));
        // Started before the click, because a modal box with its own event loop holds the click
        // until something closes it. The watch's timer does that with Escape.
        BoxWatch watch;
        QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("accounts_toggle")), Qt::LeftButton);
        // Set only for a box without a Yes button; a question would be answered and counted
        // instead, and this wait would time out.
        QTRY_VERIFY(watch.closed);
        QCOMPARE(watch.text, QStringLiteral("Use another administrator account to disable this account."));
        QCOMPARE(watch.owner, QStringLiteral("accounts_window"));
        QVERIFY(window->isVisible());
        QTRY_COMPARE(active_window_name(), QStringLiteral("accounts_window"));
    }

    // Goes through No, Yes and Yes on the same member, checking the question, the request and the
    // list after each answer.
    void disabling_another_asks_sends_false_and_reopens() {
        DeskProxy proxy(server->origin);
        DialogRecorder dialogs;
        auto& process = server->server.process();
        // The member's session is opened before any change, and the 200 below proves that it
        // works. Without that, the 401 after disabling could have another cause.
        const std::string member_token =
            process.login(server->member.toStdString(), DemoLibrary::MEMBER_PASSWORD);
        QCOMPARE(process.call("GET", "/api/v2/tickets", member_token).status, 200);

        AdminClient admin;
        sign_in_at(admin, proxy.origin(), server->admin, DemoLibrary::ADMIN_PASSWORD);
        admin.app->navigate(QStringLiteral("Administration"));
        QTest::mouseClick(admin.find<QPushButton>("admin_users"), Qt::LeftButton);
        QTRY_VERIFY(open_window(QStringLiteral("accounts_window")) != nullptr);
        QPointer<QWidget> first = open_window(QStringLiteral("accounts_window"));
        QCOMPARE(first->windowTitle(), QStringLiteral("Accounts"));
        QCOMPARE(first->size(), QSize(660, 460));
        save_screen(first, QStringLiteral("admin_accounts"));

        // One round: the answer given, the question with %1 for the member's name, whether a PATCH
        // must go out, and the enabled column afterwards. For a sent change, shown_after also
        // gives the boolean expected in the body.
        struct Step {
            bool answer;
            const char* question;
            bool sent;
            const char* shown_after;
        };
        // Each step starts from the state the previous one left, so the order matters: No leaves
        // "True", the first Yes turns it to "False", and only then can the question read "Enable".
        const Step steps[] = {{false, "Disable %1?", false, "True"},
                              {true, "Disable %1?", true, "False"},
                              {true, "Enable %1?", true, "True"}};
        // Running total, because the proxy's record is not cleared between steps: 0, 1 and 2 after
        // the three steps.
        std::size_t patches = 0;
        for (const Step& step : steps) {
            // Emptied for each step, so the count of one below covers this click alone.
            dialogs.asked.clear();
            dialogs.answer_yes = step.answer;
            // Looked up afresh each time, since an accepted change destroys the window along with
            // its table and rows. The QPointer turns null when that happens, which the checks
            // below rely on.
            QPointer<QWidget> window = open_window(QStringLiteral("accounts_window"));
            auto* table = window->findChild<QTreeWidget*>(QStringLiteral("accounts_table"));
            QTreeWidgetItem* row = row_named(table, server->member);
            QVERIFY(row != nullptr);
            // Read before the click, because the row may be gone once the change is accepted.
            const qlonglong id = row->data(0, ADMIN_ROW_ID).toLongLong();
            click_row(table, row);
            QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("accounts_toggle")),
                              Qt::LeftButton);
            QCOMPARE(dialogs.asked.size(), std::size_t(1));
            QCOMPARE(dialogs.asked[0].kind, dialogs::Kind::yes_no);
            QCOMPARE(dialogs.asked[0].title, QStringLiteral("Change access"));
            QCOMPARE(dialogs.asked[0].text, QString::fromLatin1(step.question).arg(server->member));
            if (step.sent) {
                ++patches;
                // The old window must be gone first; otherwise the next wait could be met by the
                // old window instead of the reopened one.
                QTRY_VERIFY(window.isNull());
                QTRY_VERIFY(open_window(QStringLiteral("accounts_window")) != nullptr);
                const auto sent = proxy.seen("PATCH", "/api/v2/admin/users/");
                QCOMPARE(sent.size(), patches);
                // The newest request must carry the id stored on the clicked row, which ties the
                // change to that member.
                QCOMPARE(QString::fromStdString(sent.back().target),
                         QStringLiteral("/api/v2/admin/users/%1").arg(id));
                const Json body = parse_json_limited(sent.back().body);
                // The type is checked apart from the value, so a 0 or the text "false" would fail
                // here.
                QVERIFY(body["enabled"].is_boolean());
                QCOMPARE(body["enabled"].get<bool>(), std::string(step.shown_after) == "True");
            } else {
                // After No, the total must stand still and the very same window must survive, so
                // the list was not reopened.
                QTest::qWait(0);
                QCOMPARE(proxy.seen("PATCH", "/api/v2/admin/users/").size(), patches);
                QVERIFY(!window.isNull());
            }
            QCOMPARE(open_windows(QStringLiteral("accounts_window")), 1);
            // Taken from the window open now, as the earlier table pointer may dangle after a
            // reopening. Column 2 holds the enabled state, after name and role.
            auto* fresh = open_window(QStringLiteral("accounts_window"))
                              ->findChild<QTreeWidget*>(QStringLiteral("accounts_table"));
            QCOMPARE(row_named(fresh, server->member)->text(2), QString::fromLatin1(step.shown_after));
            if (std::string(step.shown_after) == "False") {
                save_screen(open_window(QStringLiteral("accounts_window")),
                            QStringLiteral("admin_accounts_disabled"));
                // Disabling ended the member's session at once.
                QCOMPARE(process.call("GET", "/api/v2/tickets", member_token).status, 401);
            }
        }
        QVERIFY(dialogs.texts(dialogs::Kind::error).isEmpty());
    }

    void access_question_in_a_real_box_shows_names_as_typed() {
        DeskProxy proxy(server->origin);
        AdminClient admin;
        sign_in_at(admin, proxy.origin(), server->admin, DemoLibrary::ADMIN_PASSWORD);
        // Holds tags and an ampersand, so a box that treated its text as markup would show bold
        // type instead of the characters.
        const QString odd = QStringLiteral("<b>Ann</b> & co");
        // Set before the window is opened, so that the list is built from this canned reply. The
        // odd account is disabled in it, which is why the question below reads "Enable".
        proxy.answer("GET", "/api/v2/admin/users", 200,
                     Json::array({Json{{"id", admin.app->user["id"]},
                                       {"username", server->admin.toStdString()},
                                       {"role", "admin"},
                                       {"enabled", true}},
                                  Json{{"id", 9999},
                                       {"username", odd.toStdString()},
                                       {"role", "member"},
                                       {"enabled", false}}}));
        admin.app->navigate(QStringLiteral("Administration"));
        QTest::mouseClick(admin.find<QPushButton>("admin_users"), Qt::LeftButton);
        QTRY_VERIFY(open_window(QStringLiteral("accounts_window")) != nullptr);
        QPointer<QWidget> window = open_window(QStringLiteral("accounts_window"));
        auto* table = window->findChild<QTreeWidget*>(QStringLiteral("accounts_table"));
        QTreeWidgetItem* row = row_named(table, odd);
        QVERIFY(row != nullptr);
        QCOMPARE(row_texts(row), (QStringList{odd, QStringLiteral("member"), QStringLiteral("False")}));
        click_row(table, row);

        // The real box: plain text, "No" clicked, nothing sent, the window stays.
        QString title, text;
        // Starts at a value other than the expected PlainText, so the comparison fails if the
        // lambda never reads the box.
        Qt::TextFormat format = Qt::AutoText;
        // Queued before the click, because the click does not return while the question is open;
        // the lambda runs inside the box's event loop. Its captured locals are still alive then,
        // as this slot is waiting in the click.
        QTimer::singleShot(0, [&] {
            QTRY_VERIFY(qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr);
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            title = box->windowTitle();
            text = box->text();
            format = box->textFormat();
            save_screen(box, QStringLiteral("admin_accounts_question"));
            QTest::mouseClick(box->button(QMessageBox::No), Qt::LeftButton);
        });
        QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("accounts_toggle")), Qt::LeftButton);
        // The click has returned, so the box is closed and the lambda has filled in these values.
        QCOMPARE(title, QStringLiteral("Change access"));
        QCOMPARE(text, QStringLiteral("Enable ") + odd + QStringLiteral("?"));
        QCOMPARE(format, Qt::PlainText);
        QVERIFY(!window.isNull());
        QTest::qWait(0);
        QVERIFY(proxy.seen("PATCH", "/api/v2/admin/users").empty());
    }

  private:
    // Held by pointer so that the library starts in initTestCase and stops in cleanupTestCase,
    // rather than living as long as the test object.
    std::unique_ptr<DemoLibrary> server;
};

// Creates the application object that the widgets need, then runs the slots. The .moc include
// after it is needed because a Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(AccountsTest)
#include "accounts_test.moc"
