// The administration tools' frame: library path normalisation and the tool
// row an administrator finds in the Administration section.
#include <QPushButton>
#include <QtTest>

#include "admin/admin_tools.hpp"
#include "admin_support.hpp"
#include "client/shell.hpp"

using namespace oxle;
using namespace oxle::test;

// Checks the path conversion as a table of function cases, then the tool row through two real
// sign-ins, with the ordinary member as the counterexample: the section must be missing for them
// and present for the administrator.
class ToolsTest : public QObject {
    Q_OBJECT

  private slots:
    // Each row pairs a typed path with what asset() must return. A converted path loses outer
    // blanks and leading slashes and goes percent-encoded into the files address: / becomes %2F,
    // an inner blank becomes + and é becomes its two UTF-8 bytes, %C3%A9.
    void asset_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored");
        QTest::newRow("blanks around") << "  downloads/windows/Game.zip \t"
                                       << "/api/v2/files?path=downloads%2Fwindows%2FGame.zip";
        QTest::newRow("leading slashes, inner blank") << "//covers/a b.png"
                                                      << "/api/v2/files?path=covers%2Fa+b.png";
        QTest::newRow("dependencies") << "dependencies/vc_redist.x64.exe"
                                      << "/api/v2/files?path=dependencies%2Fvc_redist.x64.exe";
        QTest::newRow("non-ASCII and reserved") << "covers/é&=?.png"
                                                << "/api/v2/files?path=covers%2F%C3%A9%26%3D%3F.png";
        // The folder name is matched with its case, so Downloads/ is not converted; only the outer
        // blanks go.
        QTest::newRow("capital letter") << " Downloads/x.zip "
                                        << "Downloads/x.zip";
        QTest::newRow("https URL") << "https://example.org/downloads/x.zip"
                                   << "https://example.org/downloads/x.zip";
        QTest::newRow("already converted") << "/api/v2/files?path=covers%2Fa+b.png"
                                           << "/api/v2/files?path=covers%2Fa+b.png";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("only blanks") << "   "
                                     << "";
    }
    void asset() {
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        QCOMPARE(oxle::asset(typed), stored);
        // Converting a stored value again must change nothing; otherwise its % signs would be
        // encoded a second time, %2F becoming %252F.
        QCOMPARE(oxle::asset(oxle::asset(typed)), stored);
    }

    void administrator_finds_the_tool_row_member_no_section() {
        DemoLibrary server;
        {
            // The member's client has its own scope, so it is gone before the administrator's
            // client starts.
            AdminClient member;
            sign_in_member(member, server);
            QVERIFY(!member.app->shell_view().section_names().contains(QStringLiteral("Administration")));
        }
        AdminClient admin;
        sign_in_admin(admin, server);
        QVERIFY(admin.app->shell_view().section_names().contains(QStringLiteral("Administration")));
        admin.app->navigate(QStringLiteral("Administration"));
        const QStringList expected{QStringLiteral("Catalogue editor"), QStringLiteral("Files & uploads"),
                                   QStringLiteral("Dependencies"), QStringLiteral("Java runtimes"),
                                   QStringLiteral("Server status")};
        QTRY_VERIFY(admin.find<QWidget>("admin_toolbar") != nullptr);
        QStringList shown;
        for (auto* button : admin.find<QWidget>("admin_toolbar")->findChildren<QPushButton*>()) {
            // What the button draws: "&&" shows as "&", a single "&" would
            // mark a shortcut and vanish.
            QString drawn = button->text();
            // drawn is a copy because remove() edits in place. "Files && uploads" loses its pair
            // and passes; "Files & uploads" would keep the & and fail.
            QVERIFY2(!drawn.remove(QStringLiteral("&&")).contains(QLatin1Char('&')),
                     qPrintable(button->text()));
            QCOMPARE(QString(button->text()).replace(QStringLiteral("&&"), QStringLiteral("&")),
                     button->accessibleName());
            shown << button->accessibleName();
        }
        // Comparing whole lists makes a missing, extra or reordered button fail.
        QCOMPARE(shown, expected);
    }
};

QTEST_MAIN(ToolsTest)
#include "tools_test.moc"
