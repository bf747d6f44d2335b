// The server files window, the upload it starts, the upload result and the
// pending uploads window, against the reference server.
#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QtTest>

#include "admin/admin_tools.hpp"
#include "admin_support.hpp"
#include "dialog_script.hpp"
#include "jobs/jobs.hpp"
#include "state/state.hpp"
#include "transport/transport.hpp"

using namespace oxle;
using namespace oxle::test;

namespace {

// Gives back null instead of failing the test itself when the tool button does not appear within
// 30 seconds. A QVERIFY in a helper would only leave the helper, so each caller checks the pointer
// and stops its own test. Going through "Administration" also changes the client's current view,
// which matters to a test that looks at another view afterwards.
QWidget* open_files(AdminClient& admin) {
    admin.app->navigate(QStringLiteral("Administration"));
    // qWaitFor keeps the event loop running between looks, so a screen that is still being built
    // can finish. The button is looked up again after the wait rather than kept from inside it.
    if (!QTest::qWaitFor([&] { return admin.find<QPushButton>(QStringLiteral("tool_files")) != nullptr; },
                         30000))
        return nullptr;
    QTest::mouseClick(admin.find<QPushButton>(QStringLiteral("tool_files")), Qt::LeftButton);
    return open_window(QStringLiteral("files_window"));
}

// A missing button fails the test and names the button, but the check returns from this helper
// only: the caller's next lines still run.
void click(QWidget* window, const char* name) {
    auto* button = window->findChild<QPushButton*>(QLatin1String(name));
    QVERIFY2(button != nullptr, name);
    QTest::mouseClick(button, Qt::LeftButton);
}

// Copies the texts out, so a list taken before an action can be compared with the table after it,
// even if the rows were replaced in between.
QStringList column(QTreeWidget* table, int index) {
    QStringList out;
    for (int row = 0; row < table->topLevelItemCount(); ++row) out << table->topLevelItem(row)->text(index);
    return out;
}

void click_row(QTreeWidget* table, int row, bool twice = false) {
    // Lays the rows out first: a fresh listing has no geometry yet.
    table->scrollToItem(table->topLevelItem(row));
    // The rectangle is in viewport coordinates, which is why the presses go to the viewport and
    // not to the table. The row must exist, as topLevelItem gives null for one out of range.
    const QRect place = table->visualItemRect(table->topLevelItem(row));
    QVERIFY(place.isValid());
    // A double click is a click and then the second press, as the system
    // delivers it.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, place.center());
    if (twice) QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, place.center());
}

// One background round trip of the client: what was sent before it has
// been answered once it returns.
void round_trip(App& app) {
    // The empty work goes through the client's background call and the flag is set by its
    // completion callback, while the wait keeps events running. Tests use this before checking
    // that nothing changed; without it such a check could pass only because a reply was still on
    // its way.
    bool passed = false;
    app.async_call([] {}, [&passed] { passed = true; });
    QTRY_VERIFY_WITH_TIMEOUT(passed, 30000);
}

}  // namespace

// Each test builds its own server, signed-in administrator and dialog script, so exact counts of
// pending uploads and error boxes do not depend on the order of the tests. The script is created
// after the sign-in and so records only what the test itself causes; declared after the client, it
// is destroyed first and takes its hook away. The clipboard is shared by the whole process, so a
// test sets or overwrites it before relying on its text.
class FilesTest : public QObject {
    Q_OBJECT

  private slots:
    void browse_enter_folders_and_copy_paths() {
        DemoLibrary server;
        AdminClient admin;
        sign_in_admin(admin, server);
        DialogScript dialogs;
        QWidget* window = open_files(admin);
        QVERIFY(window != nullptr);
        QCOMPARE(window->windowTitle(), QStringLiteral("Server files & verified uploads"));
        auto* prefix = window->findChild<QComboBox*>(QStringLiteral("files_prefix"));
        auto* table = window->findChild<QTreeWidget*>(QStringLiteral("files_table"));
        QCOMPARE(prefix->currentText(), QStringLiteral("downloads"));
        QStringList offered;
        for (int i = 0; i < prefix->count(); ++i) offered << prefix->itemText(i);
        QCOMPARE(offered,
                 (QStringList{"downloads", "downloads/windows", "downloads/linux", "downloads/macos",
                              "covers", "dependencies", "dependencies/minecraft", "dependencies/microsoft"}));
        QCOMPARE(table->headerItem()->text(0), QStringLiteral("Path"));
        QCOMPARE(table->headerItem()->text(1), QStringLiteral("Kind"));
        QCOMPARE(table->headerItem()->text(2), QStringLiteral("Bytes"));

        // The first folder is listed at once, as the server lists it.
        const Json listed =
            admin.app->net->api("/api/v2/admin/files?prefix=downloads").value_or(Json::object());
        // The reply fetched directly is the yardstick for the table. An empty one would let the
        // row loop below pass without comparing anything.
        QVERIFY(!listed["files"].empty());
        // The window fills its table after it opens, so the row count is waited for before any row
        // is read.
        QTRY_COMPARE_WITH_TIMEOUT(table->topLevelItemCount(), int(listed["files"].size()), 30000);
        int folder = -1;
        for (int row = 0; row < table->topLevelItemCount(); ++row) {
            // Rows are matched by index, so the table has to keep the server's order as well as
            // its contents.
            const Json& item = listed["files"][row];
            QCOMPARE(table->topLevelItem(row)->text(0), QString::fromStdString(item["path"]));
            QCOMPARE(table->topLevelItem(row)->text(1),
                     item["directory"] == Json(true) ? QStringLiteral("Folder") : QStringLiteral("File"));
            // dump() writes the JSON number as it stands: 2048 must show as "2048", with no unit
            // and no digit grouping.
            QCOMPARE(table->topLevelItem(row)->text(2), QString::fromStdString(item["bytes"].dump()));
            if (folder < 0 && item["directory"] == Json(true)) folder = row;
        }
        QVERIFY(folder >= 0);
        save_screen(window, QStringLiteral("files_window"));

        // A double click on a folder lists it and puts its path in the box.
        const QString inner = table->topLevelItem(folder)->text(0);
        // The folder's path was copied out beforehand, because the new listing replaces the row it
        // came from.
        click_row(table, folder, true);
        QTRY_COMPARE_WITH_TIMEOUT(prefix->currentText(), inner, 30000);
        // The box can change before the rows do, so the rows are waited for separately. The slash
        // tells the listings apart: with "downloads/windows" as the folder, its own row in the old
        // listing does not match, while "downloads/windows/x.zip" does.
        QTRY_VERIFY_WITH_TIMEOUT(table->topLevelItemCount() > 0 &&
                                     table->topLevelItem(0)->text(0).startsWith(inner + QLatin1Char('/')),
                                 30000);
        // A double click on a file does nothing.
        int file = -1;
        for (int row = 0; row < table->topLevelItemCount(); ++row)
            if (table->topLevelItem(row)->text(1) == QLatin1String("File")) file = row;
        QVERIFY(file >= 0);
        // Kept as the reference for two later checks: that the double click on a file changed
        // nothing, and that choosing another folder in the box did not list it yet.
        const QStringList inside = column(table, 0);
        click_row(table, file, true);
        round_trip(*admin.app);
        QCOMPARE(prefix->currentText(), inner);
        QCOMPARE(column(table, 0), inside);

        // Copying: nothing without a selection, the path with one.
        QApplication::clipboard()->setText(QStringLiteral("before"));
        // The clicks above left a row selected. With the selection gone, the marker text put on
        // the clipboard must survive the copy button.
        table->clearSelection();
        click(window, "files_copy");
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
        click_row(table, file);
        click(window, "files_copy");
        QCOMPARE(QApplication::clipboard()->text(), inside[file]);
        QCOMPARE(admin.app->status,
                 QStringLiteral("Library path copied. Paste it into the catalogue editor."));

        // Choosing "covers" from the list lists nothing until "Browse".
        prefix->setFocus();
        // Steps with the arrow key as a user would. The bound on the steps ends the loop even if
        // "covers" is never reached, and the comparison after it then reports the failure.
        for (int step = 0; step < prefix->count() && prefix->currentText() != QLatin1String("covers"); ++step)
            QTest::keyClick(prefix, Qt::Key_Down);
        QCOMPARE(prefix->currentText(), QStringLiteral("covers"));
        round_trip(*admin.app);
        QCOMPARE(column(table, 0), inside);
        click(window, "files_browse");
        QTRY_VERIFY_WITH_TIMEOUT(table->topLevelItemCount() > 0 &&
                                     table->topLevelItem(0)->text(0).startsWith(QLatin1String("covers/")),
                                 30000);

        // A folder that does not exist lists as empty.
        prefix->lineEdit()->selectAll();
        // The typed text replaces the selection made just before; without that it would be mixed
        // into the "covers" already in the box.
        QTest::keyClicks(prefix->lineEdit(), QStringLiteral("downloads/nothing-here"));
        click(window, "files_browse");
        QTRY_COMPARE_WITH_TIMEOUT(table->topLevelItemCount(), 0, 30000);
        QCOMPARE(dialogs.count(dialogs::Kind::error), 0);
    }

    void an_upload_runs_through_the_queue_to_its_result() {
        DemoLibrary server;
        AdminClient admin;
        sign_in_admin(admin, server);
        DialogScript dialogs;
        QTemporaryDir local;
        const std::string bytes = "a game package of a few bytes\n";
        const std::filesystem::path source =
            std::filesystem::path(local.path().toStdString()) / "Game-1.2.zip";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the client reads it. Binary mode keeps the newline as one byte, so the
        // hash and the published bytes can be compared exactly.
        std::ofstream(source, std::ios::binary) << bytes;

        QWidget* window = open_files(admin);
        QVERIFY(window != nullptr);
        auto* prefix = window->findChild<QComboBox*>(QStringLiteral("files_prefix"));
        prefix->lineEdit()->selectAll();
        // Typed with a trailing slash here and without one at the second start further down. Both
        // must lead to the same target, downloads/windows/Game-1.2.zip, with no doubled slash.
        QTest::keyClicks(prefix->lineEdit(), QStringLiteral("downloads/windows/"));

        // Cancelling the file dialog or the target prompt starts nothing.
        click(window, "files_upload");
        // The script has no file yet, so it cancels the file dialog, but the request is recorded
        // all the same. No text prompt may follow a cancelled file dialog.
        QCOMPARE(dialogs.last(dialogs::Kind::open_file).title,
                 QStringLiteral("Choose a game ZIP, runtime or cover"));
        QCOMPARE(dialogs.count(dialogs::Kind::text), 0);
        dialogs.file = QString::fromStdString(source.string());
        dialogs.cancel_text = true;
        click(window, "files_upload");
        const dialogs::Request prompt = dialogs.last(dialogs::Kind::text);
        QCOMPARE(prompt.title, QStringLiteral("Upload target"));
        QCOMPARE(prompt.text, QStringLiteral("Library path (existing files are never overwritten):"));
        QCOMPARE(prompt.initial, QStringLiteral("downloads/windows/Game-1.2.zip"));
        dialogs.cancel_text = false;
        // An empty string held in the optional is not the same as none: the script accepts the
        // prompt with empty text, where none would return the pre-filled path. This makes a third
        // way to start nothing, next to the two cancels.
        dialogs.typed = QString();
        click(window, "files_upload");
        QVERIFY(job_with_key(*admin.app, "upload:downloads/windows/Game-1.2.zip") == nullptr);
        QVERIFY(open_window(QStringLiteral("files_window")) != nullptr);

        // Held behind another job, the upload waits in the Downloads view;
        // a second start for the same target adds nothing.
        dialogs.typed.reset();
        // The gate has to be in place before the click, otherwise the small upload could be
        // finished before its waiting state is looked at.
        JobGate gate(*admin.app->jobs);
        click(window, "files_upload");
        QTRY_VERIFY_WITH_TIMEOUT(open_window(QStringLiteral("files_window")) == nullptr, 30000);
        QCOMPARE(admin.app->view, QStringLiteral("Downloads"));
        const std::string key = "upload:downloads/windows/Game-1.2.zip";
        auto job = job_with_key(*admin.app, key);
        QVERIFY(job != nullptr);
        QCOMPARE(job->title, std::string("Upload · Game-1.2.zip"));
        const auto jobs_before = admin.app->jobs->list().size();
        QWidget* again = open_files(admin);
        QVERIFY(again != nullptr);
        again->findChild<QComboBox*>(QStringLiteral("files_prefix"))->lineEdit()->selectAll();
        QTest::keyClicks(again->findChild<QComboBox*>(QStringLiteral("files_prefix"))->lineEdit(),
                         QStringLiteral("downloads/windows"));
        click(again, "files_upload");
        QCOMPARE(admin.app->jobs->list().size(), jobs_before);
        // The same job object must still be found under the key. The unchanged count alone would
        // also hold if the first job had been replaced by a second.
        QCOMPARE(job_with_key(*admin.app, key), job);
        admin.app->poll();
        save_screen(&admin.window, QStringLiteral("files_upload_in_downloads"));

        gate.open();
        // Waits for any state other than queued instead of a running one, since a file of a few
        // bytes may already be complete at the first look.
        QTRY_VERIFY_WITH_TIMEOUT(job->current_state() != "queued", 30000);
        // Opening the files window a second time moved the client to "Administration", so it has
        // to go back before the picture is taken.
        admin.app->navigate(QStringLiteral("Downloads"));
        admin.app->poll();
        save_screen(&admin.window, QStringLiteral("files_upload_running"));
        QTRY_VERIFY_WITH_TIMEOUT(open_window(QStringLiteral("upload_result")) != nullptr, 60000);
        QCOMPARE(job->current_state(), std::string("complete"));
        QWidget* result = open_window(QStringLiteral("upload_result"));
        QCOMPARE(result->windowTitle(), QStringLiteral("Upload verified and published"));
        // Computed here from the local bytes, so the hash shown is checked against the source and
        // not against the server's own word.
        const QString hash = QString::fromStdString(sha256_hex(bytes));
        QCOMPARE(result->findChild<QLineEdit*>(QStringLiteral("result_path"))->text(),
                 QStringLiteral("downloads/windows/Game-1.2.zip"));
        QCOMPARE(result->findChild<QLineEdit*>(QStringLiteral("result_sha256"))->text(), hash);
        QVERIFY(result->findChild<QLineEdit*>(QStringLiteral("result_path"))->isReadOnly());
        save_screen(result, QStringLiteral("upload_result"));
        click(result, "result_path_copy");
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("downloads/windows/Game-1.2.zip"));
        click(result, "result_sha256_copy");
        QCOMPARE(QApplication::clipboard()->text(), hash);

        // Published into the library, and no longer pending.
        std::ifstream published(server.server.data() / "library" / "downloads" / "windows" / "Game-1.2.zip",
                                std::ios::binary);
        // Reads the file from the server's data folder, so publication is proved on disk, byte for
        // byte, and not just by the result window.
        QCOMPARE(std::string(std::istreambuf_iterator<char>(published), {}), bytes);
        QCOMPARE(admin.app->net->api("/api/v2/admin/uploads").value_or(Json::array()).size(), std::size_t(0));
        QCOMPARE(dialogs.count(dialogs::Kind::error), 0);
    }

    void pending_uploads_and_their_discard() {
        DemoLibrary server;
        AdminClient admin;
        sign_in_admin(admin, server);
        DialogScript dialogs;
        // An upload left after one byte of four.
        auto& net = *admin.app->net;
        const Json created =
            net.api("/api/v2/admin/uploads", "POST",
                    Json{{"path", "downloads/left-behind.bin"}, {"size", 4}, {"sha256", sha256_hex("abcd")}})
                .value_or(Json::object());
        const std::string id = created["id"].get<std::string>();
        // Sends one byte at offset 0 of an upload declared as four bytes long. It therefore stays
        // unfinished, and its row must read "1 / 4".
        net._open(net.origin + "/api/v2/admin/uploads/" + id + "/chunk?offset=0", "PUT", std::nullopt,
                  std::chrono::seconds(30), std::string_view("a"));

        QWidget* files = open_files(admin);
        QVERIFY(files != nullptr);
        click(files, "files_pending");
        QTRY_VERIFY_WITH_TIMEOUT(open_window(QStringLiteral("pending_uploads")) != nullptr, 30000);
        QWidget* window = open_window(QStringLiteral("pending_uploads"));
        QCOMPARE(window->windowTitle(), QStringLiteral("Your pending uploads"));
        auto* table = window->findChild<QTreeWidget*>(QStringLiteral("pending_table"));
        QCOMPARE(table->topLevelItemCount(), 1);
        QCOMPARE(table->headerItem()->text(0), QStringLiteral("Path"));
        QCOMPARE(table->headerItem()->text(1), QStringLiteral("State"));
        QCOMPARE(table->headerItem()->text(2), QStringLiteral("Bytes"));
        QCOMPARE(table->topLevelItem(0)->text(0), QStringLiteral("downloads/left-behind.bin"));
        QCOMPARE(table->topLevelItem(0)->text(2), QStringLiteral("1 / 4"));
        save_screen(window, QStringLiteral("pending_uploads"));

        // Nothing selected: nothing asked. "No": nothing sent.
        click(window, "pending_discard");
        QCOMPARE(dialogs.count(dialogs::Kind::yes_no), 0);
        click_row(table, 0);
        dialogs.answer_yes = false;
        click(window, "pending_discard");
        QCOMPARE(dialogs.last(dialogs::Kind::yes_no).title, QStringLiteral("Discard upload"));
        QCOMPARE(dialogs.last(dialogs::Kind::yes_no).text,
                 QStringLiteral("Discard this pending upload? Published files are kept."));
        // Asks the server directly, because an unchanged table would not show whether the upload
        // was still there.
        QCOMPARE(net.api("/api/v2/admin/uploads").value_or(Json::array()).size(), std::size_t(1));

        // "Yes": discarded, and the window comes back with a fresh list.
        dialogs.answer_yes = true;
        click(window, "pending_discard");
        QPointer<QWidget> old(window);
        // The old window has to go first, or the next wait could find it again and read its one
        // stale row. The QPointer turns null when the widget is deleted, so the condition covers
        // both a hidden window and a destroyed one.
        QTRY_VERIFY_WITH_TIMEOUT(old.isNull() || !old->isVisible(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(open_window(QStringLiteral("pending_uploads")) != nullptr, 30000);
        QCOMPARE(open_window(QStringLiteral("pending_uploads"))
                     ->findChild<QTreeWidget*>(QStringLiteral("pending_table"))
                     ->topLevelItemCount(),
                 0);
        QCOMPARE(net.api("/api/v2/admin/uploads").value_or(Json::array()).size(), std::size_t(0));
        QCOMPARE(dialogs.count(dialogs::Kind::error), 0);
    }

    // A discard the server refuses is shown even when its window was closed
    // while the request ran.
    void refused_discard_is_shown_after_the_window_closed() {
        DemoLibrary server;
        AdminClient admin;
        sign_in_admin(admin, server);
        DialogScript dialogs;
        auto& net = *admin.app->net;
        const Json created =
            net.api("/api/v2/admin/uploads", "POST",
                    Json{{"path", "downloads/gone-first.bin"}, {"size", 4}, {"sha256", sha256_hex("abcd")}})
                .value_or(Json::object());
        const std::string id = created["id"].get<std::string>();
        QWidget* files = open_files(admin);
        QVERIFY(files != nullptr);
        click(files, "files_pending");
        QTRY_VERIFY_WITH_TIMEOUT(open_window(QStringLiteral("pending_uploads")) != nullptr, 30000);
        QWidget* window = open_window(QStringLiteral("pending_uploads"));
        auto* table = window->findChild<QTreeWidget*>(QStringLiteral("pending_table"));
        // The window must have listed the upload before it is deleted behind its back; the stale
        // row is what makes the discard reach the server and be refused.
        QCOMPARE(table->topLevelItemCount(), 1);
        net.api("/api/v2/admin/uploads/" + id, "DELETE");  // gone before the window's discard
        click_row(table, 0);
        // The script answers yes by default, so the question does not hold the discard back.
        click(window, "pending_discard");
        window->close();  // before the refusal is taken
        QTRY_COMPARE_WITH_TIMEOUT(dialogs.count(dialogs::Kind::error), 1, 30000);
        // Only asks for some text, so the wording of the refusal may change without breaking the
        // test.
        QVERIFY(!dialogs.texts(dialogs::Kind::error).front().isEmpty());
        // Unlike a successful discard, a refused one must not bring the closed window back.
        QCOMPARE(open_window(QStringLiteral("pending_uploads")), nullptr);
    }
};

// Supplies main() with a QApplication, which the widgets and the clipboard need, and runs the
// private slots as tests. The moc include after it is needed because the Q_OBJECT class is defined
// in a source file and not in a header.
QTEST_MAIN(FilesTest)
#include "files_test.moc"
