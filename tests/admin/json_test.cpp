// The JSON editor and the backups window against the reference server: the
// document as indented text, refusals before anything is sent, the exported
// draft, publishing with revisions, and restoring a backup.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <QApplication>
#include <QFile>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTreeWidget>
#include <QtTest>

#include "admin/admin_tools.hpp"
#include "admin/backups_window.hpp"
#include "admin/json_editor.hpp"
#include "admin/large_text_edit.hpp"
#include "admin_support.hpp"
#include "dialog_script.hpp"
#include "install/library.hpp"
#include "package/zip_maker.hpp"
#include "state/state.hpp"
#include "transport/transport.hpp"

using namespace oxle;
using namespace oxle::test;

namespace {

// A request that fails yields an empty object, so callers always have an object to index or
// compare and need no error branch of their own.
Json fetch_document(App& app, const std::string& name) {
    return app.net->api("/api/v2/admin/documents/" + name).value_or(Json::object());
}

// Presses one of the Administration section's tool buttons and returns the
// window it opens.
QWidget* open_tool(AdminClient& admin, const char* button, const QString& window) {
    // Returns null when the button does not appear within 30 seconds. The result of the second
    // wait is dropped on purpose: the lookup after it gives null just as well if the window never
    // came, so callers only have to check the pointer.
    admin.app->navigate(QStringLiteral("Administration"));
    if (!QTest::qWaitFor([&] { return admin.find<QPushButton>(QLatin1String(button)) != nullptr; }, 30000))
        return nullptr;
    QTest::mouseClick(admin.find<QPushButton>(QLatin1String(button)), Qt::LeftButton);
    (void)QTest::qWaitFor([&] { return open_window(window) != nullptr; }, 30000);
    return open_window(window);
}

// Looks at direct children only and goes by dynamic_cast, which needs no Qt meta-object on the
// class. The window keeps ownership, so the pointer is good only as long as the window is.
JsonEditor* editor_of(QWidget* window) {
    for (QObject* child : window->children())
        if (auto* editor = dynamic_cast<JsonEditor*>(child)) return editor;
    return nullptr;
}

// A missing button is recorded as a failure under its name, but QVERIFY2 returns from this helper
// alone; the calling test runs on to its next check.
void click(QWidget* window, const char* name) {
    auto* button = window->findChild<QPushButton*>(QLatin1String(name));
    QVERIFY2(button != nullptr, name);
    QTest::mouseClick(button, Qt::LeftButton);
}

// Types a new first member into the editor's object, as an administrator
// would: to the end of the first line ("{"), then the member.
void type_first_member(LargeTextEdit* text, const QString& member) {
    // The trailing comma keeps the text valid JSON only if the object already has a member after
    // the new one. With "{" on line one and "a" on line two, typing "note" leaves "{", then the
    // note member with its comma, then "a". The member has to be ASCII, since it goes through
    // keyClicks.
    text->setFocus();
    QTest::keyClick(text, Qt::Key_Home, Qt::ControlModifier);
    QTest::keyClick(text, Qt::Key_End);
    QTest::keyClick(text, Qt::Key_Return);
    QTest::keyClicks(text, member + QStringLiteral(","));
}

// Types `typed` as key presses; characters beyond ASCII arrive as key
// events that carry only their text, as an input method sends them.
void type_text(QWidget* widget, const QString& typed) {
    // Walks UTF-16 units, so é and ☕ are one event each, while a character above U+FFFF would
    // arrive as two halves.
    for (const QChar c : typed) {
        if (c.unicode() < 0x80 && c != QLatin1Char('\n')) {
            QTest::keyClicks(widget, QString(c));
        } else if (c == QLatin1Char('\n')) {
            QTest::keyClick(widget, Qt::Key_Return);
        } else {
            // Key code 0 names no key, so the widget can only take the character from the event's
            // text. sendEvent delivers at once and takes no ownership, which is why both events
            // can live on the stack.
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
            QApplication::sendEvent(widget, &press);
            QApplication::sendEvent(widget, &release);
        }
    }
}

// Edits by select-all, Delete and typing rather than by a setter, so the editor receives the same
// key events as from a person at the keyboard.
void replace_all(LargeTextEdit* text, const QString& typed) {
    text->setFocus();
    QTest::keyClick(text, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(text, Qt::Key_Delete);
    type_text(text, typed);
}

// Binary mode keeps line ends byte for byte, which the exact comparisons of exported files rely
// on. A file that cannot be opened reads as an empty string, so it fails against any expected text
// that is not empty.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

// Qt Test runs each private slot as a test of its own. Those that need a server build a fresh one
// with a fresh client, so revisions and drafts do not carry over. Tests with a DialogScript read
// the recorded dialogs and set the answers in advance; the two with a BoxWatch look at real boxes,
// their owner and which window is active afterwards.
class JsonTest : public QObject {
    Q_OBJECT

  private slots:
    // Expected times are written out per zone instead of being computed, so they do not depend on
    // the zone of the machine that runs the test.
    void backup_times_are_local() {
        struct Case {
            const char* zone;
            std::int64_t seconds;
            const char* shown;
        };
        // POSIX zone strings count westward: "XYZ-5:30" lies 5:30 ahead of UTC and "ABC+3" three
        // hours behind it. Second 0 therefore shows as 05:30 on January 1 in the first and as
        // 21:00 on December 31 in the second, which also covers a change of date.
        const Case cases[] = {{"UTC0", 0, "1970-01-01 00:00:00"},
                              {"XYZ-5:30", 0, "1970-01-01 05:30:00"},
                              {"ABC+3", 0, "1969-12-31 21:00:00"},
                              {"UTC0", 1740837909, "2025-03-01 14:05:09"}};
        const QByteArray before = qgetenv("TZ");
        for (const Case& c : cases) {
            // Changing the variable is not enough by itself; tzset makes the C library read it
            // again before the time is converted.
            qputenv("TZ", c.zone);
            tzset();
            QCOMPARE(local_time_text(c.seconds), QString::fromLatin1(c.shown));
        }
        // qgetenv gives an empty array for a variable that was not set. Writing that back would
        // leave TZ set but empty, which is not the same as the system's default zone, so it is
        // removed instead.
        if (before.isEmpty())
            qunsetenv("TZ");
        else
            qputenv("TZ", before);
        tzset();
    }

    void editor_shows_the_stored_document_and_refuses_bad_text() {
        DemoLibrary server;
        AdminClient admin;
        sign_in_admin(admin, server);
        DialogScript dialogs;

        // Members in an order no sorting gives, and text beyond ASCII.
        Json stored = fetch_document(*admin.app, "dependencies");
        Json document = stored["document"];
        document["zeta"] = "Café ☕ – ünïcode";
        document["alpha"] = Json{{"b", 1}, {"a", Json::array({true, nullptr, 2.5})}};
        // The PUT carries the revision just fetched, as the server refuses a change based on an
        // older one.
        admin.app->net->api("/api/v2/admin/documents/dependencies", "PUT",
                            Json{{"revision", stored["revision"]}, {"document", document}});
        // Read again after the PUT because the revision has moved on. This record is the reference
        // for the shown text and, at the end, for the server being unchanged.
        const Json record = fetch_document(*admin.app, "dependencies");

        QWidget* window = open_tool(admin, "tool_dependencies", QStringLiteral("json_editor"));
        QVERIFY(window != nullptr);
        QCOMPARE(window->windowTitle(), QStringLiteral("Dependencies manifest editor"));
        auto* text = window->findChild<LargeTextEdit*>(QStringLiteral("json_text"));
        QVERIFY(text != nullptr);
        const QString shown = text->toPlainText();
        QCOMPARE(shown, QString::fromStdString(record["document"].dump(2, ' ', false)));
        QVERIFY(shown.contains(QStringLiteral("\"zeta\": \"Café ☕ – ünïcode\"")));
        // "zeta" was added before "alpha", and "b" before "a" inside it, so a sorted display
        // anywhere on the way would turn these checks around.
        QVERIFY(shown.indexOf(QStringLiteral("\"zeta\"")) < shown.indexOf(QStringLiteral("\"alpha\"")));
        QVERIFY(shown.contains(QStringLiteral("\n  \"alpha\": {\n    \"b\": 1,")));
        QCOMPARE(text->font().family(), editor_font().family());
        QCOMPARE(text->font().pointSize(), 11);
        // What matters is that columns line up: narrow and wide characters
        // take one advance. (Qt reports fixedPitch() false for some
        // monospaced families, Noto Sans Mono among them.)
        const QFontMetricsF metrics(text->font());
        const qreal advance = metrics.horizontalAdvance(QLatin1Char('M'));
        for (const QChar glyph : QStringLiteral("il.:|WMm0{\"")) {
            QCOMPARE(metrics.horizontalAdvance(glyph), advance);
        }
        // Whole runs are measured besides single characters, so a difference that only appears
        // when text is laid out together is caught too.
        QCOMPARE(metrics.horizontalAdvance(QStringLiteral("iiiiiiiiii")),
                 metrics.horizontalAdvance(QStringLiteral("WWWWWWWWWW")));
        // One view line per text line, and a line wider than the view
        // scrolls sideways instead of wrapping.
        QCOMPARE(text->lineCount(), int(shown.count(QLatin1Char('\n'))) + 1);
        save_screen(window, QStringLiteral("json_editor"));
        // Taken before the long member is typed, so the later check measures growth and does not
        // depend on how wide the stored document already was.
        const int sideways = text->horizontalScrollBar()->maximum();
        type_first_member(text, QStringLiteral("\"wide\": \"%1\"").arg(QString(400, QLatin1Char('w'))));
        // One line more than before: the Return typed ahead of the member adds it, and the 400
        // letters stay on that single line.
        QCOMPARE(text->lineCount(), int(shown.count(QLatin1Char('\n'))) + 2);
        QVERIFY(text->horizontalScrollBar()->maximum() > sideways + 1000);

        struct Refusal {
            const char* typed;
            const char* message;  // the error box's text starts with it
        };
        // The first two parse but are not objects; the last two do not parse, one for a missing
        // value and one for the trailing comma that JSON does not allow. They lead to different
        // messages.
        const Refusal refusals[] = {{"[1, 2, {\"a\": 3}]", "The document must be a JSON object."},
                                    {"\"just text\"", "The document must be a JSON object."},
                                    {"{\"a\": }", "[json.exception.parse_error"},
                                    {"{\"a\": 1,}", "[json.exception.parse_error"}};
        for (const Refusal& refusal : refusals) {
            // Emptied for each case so that the counts below belong to this click alone.
            dialogs.asked.clear();
            replace_all(text, QString::fromUtf8(refusal.typed));
            click(window, "json_publish");
            // No question was asked, so the text is checked before the administrator is asked to
            // confirm.
            QCOMPARE(dialogs.count(dialogs::Kind::yes_no), 0);
            QCOMPARE(dialogs.count(dialogs::Kind::error), 1);
            QVERIFY2(dialogs.texts(dialogs::Kind::error).front().startsWith(QLatin1String(refusal.message)),
                     refusal.typed);
            QCOMPARE(text->toPlainText(), QString::fromUtf8(refusal.typed));
        }
        // The editor still holds the revision it opened with, and the server's whole record,
        // revision included, is as it was before the four attempts.
        QCOMPARE(dumped(editor_of(window)->record()["revision"]), dumped(record["revision"]));
        QCOMPARE(dumped(fetch_document(*admin.app, "dependencies")), dumped(record));
    }

    void export_writes_the_text_exactly() {
        DemoLibrary server;
        AdminClient admin;
        sign_in_admin(admin, server);
        DialogScript dialogs;
        QWidget* window = open_tool(admin, "tool_runtimes", QStringLiteral("json_editor"));
        QVERIFY(window != nullptr);
        QCOMPARE(window->windowTitle(), QStringLiteral("Runtimes manifest editor"));
        auto* text = window->findChild<LargeTextEdit*>(QStringLiteral("json_text"));
        const Json before = fetch_document(*admin.app, "runtimes");

        QTemporaryDir folder;
        const std::filesystem::path chosen =
            std::filesystem::path(folder.path().toStdString()) / "draft.json";
        // A file already at the chosen path gives the cancelled export something it could wrongly
        // touch, and the later export something to overwrite.
        std::ofstream(chosen) << "an older draft, longer than the new one\n\n\n";

        // Cancelled: nothing written.
        click(window, "json_export");
        // The dialog did open once, with a suggested name built from the document's name, so the
        // untouched file below comes from the cancel and not from a click that did nothing.
        QCOMPARE(dialogs.count(dialogs::Kind::save_file), 1);
        QCOMPARE(dialogs.last(dialogs::Kind::save_file).initial, QStringLiteral("runtimes-draft.json"));
        QCOMPARE(file_text(chosen), std::string("an older draft, longer than the new one\n\n\n"));

        // Not JSON at all, several lines, text beyond ASCII: written as it stands.
        replace_all(text, QStringLiteral("{\"runtimes\": {\n  \"java17\": \"ünfinished"));
        QTest::keyClick(text, Qt::Key_Return);
        type_text(text, QStringLiteral("  ☕"));
        const std::string expected = "{\"runtimes\": {\n  \"java17\": \"ünfinished\n  ☕";
        // Confirms that the typed keys arrived as intended first; a wrong file after this point is
        // the export's doing.
        QCOMPARE(text->toPlainText().toStdString(), expected);
        dialogs.file = QString::fromStdString(chosen.string());
        click(window, "json_export");
        QCOMPARE(file_text(chosen), expected);

        // A name without an extension gets ".json".
        dialogs.file = QString::fromStdString((chosen.parent_path() / "plain").string());
        click(window, "json_export");
        QCOMPARE(file_text(chosen.parent_path() / "plain.json"), expected);
        QVERIFY(!std::filesystem::exists(chosen.parent_path() / "plain"));

        // A name beyond ASCII is that very file.
        const QString wide = folder.path() + QStringLiteral("/Entwürfe ☕ 日本");
        dialogs.file = wide;
        click(window, "json_export");
        // Read through QFile, which takes the same QString the dialog returned, so the test makes
        // no conversion of the name itself.
        QFile written(wide + QStringLiteral(".json"));
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll().toStdString(), expected);

        QCOMPARE(dialogs.count(dialogs::Kind::error), 0);
        // Exporting stays on this machine: the server's record, revision included, is the same as
        // before the four clicks.
        QCOMPARE(dumped(fetch_document(*admin.app, "runtimes")), dumped(before));
    }

    // Each refusal's real box belongs to the editor, which stays open and
    // active: text that is no object, text that does not parse, and a
    // publish the server refuses because the document changed meanwhile.
    void refusal_boxes_belong_to_the_editor() {
        DemoLibrary server;
        AdminClient admin;
        sign_in_admin(admin, server);
        QWidget* window = open_tool(admin, "tool_dependencies", QStringLiteral("json_editor"));
        QVERIFY(window != nullptr);
        auto* text = window->findChild<LargeTextEdit*>(QStringLiteral("json_text"));
        // This has to come after the window is open. Storing the same document again changes
        // nothing in it but moves its revision on, so the editor is left holding an old revision
        // while its content still matches.
        const Json stored = fetch_document(*admin.app, "dependencies");
        admin.app->net->api("/api/v2/admin/documents/dependencies", "PUT",
                            Json{{"revision", stored["revision"]}, {"document", stored["document"]}});
        struct Refusal {
            const char* typed;
            const char* message;  // the box's text starts with it
        };
        // The first two are stopped by the editor itself. The third is a valid object, so it gets
        // as far as the server and is refused there for its revision.
        const Refusal refusals[] = {{"[1]", "The document must be a JSON object."},
                                    {"{\"a\": }", "[json.exception.parse_error"},
                                    {"{\"a\": 1}", "This document was changed since you opened it"}};
        for (const Refusal& refusal : refusals) {
            replace_all(text, QString::fromUtf8(refusal.typed));
            // Window activation arrives through the event loop, so the test waits for the editor
            // to be active before the box opens and again after it has closed.
            QTRY_COMPARE(active_window_name(), QStringLiteral("json_editor"));
            // A new watch for each case, so that its closed flag, text and owner cannot be left
            // over from the box before.
            BoxWatch watch;
            click(window, "json_publish");
            QTRY_VERIFY(watch.closed);
            QVERIFY2(watch.text.startsWith(QLatin1String(refusal.message)), qPrintable(watch.text));
            QCOMPARE(watch.owner, QStringLiteral("json_editor"));
            QTRY_VERIFY(!QApplication::activeModalWidget());
            QVERIFY(window->isVisible());
            QTRY_COMPARE(active_window_name(), QStringLiteral("json_editor"));
            QCOMPARE(text->toPlainText(), QString::fromUtf8(refusal.typed));
        }
    }

    // Escape closes an untouched editor at once; with unpublished text it
    // asks first, and "No" keeps the window and the text.
    void closing_with_unpublished_text_asks_first() {
        DemoLibrary server;
        AdminClient admin;
        sign_in_admin(admin, server);
        // A QPointer turns null when the window is deleted. Closing may hide or delete it, and the
        // checks accept either as closed.
        QPointer<QWidget> window = open_tool(admin, "tool_dependencies", QStringLiteral("json_editor"));
        QVERIFY(window);
        QTRY_COMPARE(active_window_name(), QStringLiteral("json_editor"));
        {
            // The inner scope ends this watch before the second editor opens, so its count of zero
            // speaks for the untouched close alone.
            BoxWatch watch;
            QTest::keyClick(window->findChild<LargeTextEdit*>(QStringLiteral("json_text")), Qt::Key_Escape);
            QTRY_VERIFY(window.isNull() || !window->isVisible());
            QCOMPARE(watch.questions, 0);
        }
        window = open_tool(admin, "tool_dependencies", QStringLiteral("json_editor"));
        QVERIFY(window);
        auto* text = window->findChild<LargeTextEdit*>(QStringLiteral("json_text"));
        type_first_member(text, QStringLiteral("\"kept\": true"));
        const QString typed = text->toPlainText();
        QTRY_COMPARE(active_window_name(), QStringLiteral("json_editor"));
        BoxWatch watch;
        watch.answer_yes = false;
        QTest::keyClick(text, Qt::Key_Escape);
        // Waits for the question to be counted and then for the box to be gone; only then does a
        // visible window show that "No" kept it.
        QTRY_COMPARE(watch.questions, 1);
        QTRY_VERIFY(!QApplication::activeModalWidget());
        QVERIFY(window && window->isVisible());
        QCOMPARE(text->toPlainText(), typed);
        watch.answer_yes = true;
        // Closed directly this time instead of with Escape, which shows that the question belongs
        // to closing the window and not to the key. The count goes from one to two.
        window->close();
        QTRY_COMPARE(watch.questions, 2);
        QTRY_VERIFY(window.isNull() || !window->isVisible());
    }

    // The revision is the thread through this test: first when opened, first + 1 and first + 2
    // after the two publishes, first + 3 after the restore. The editor stays at first + 2, and
    // that gap is what gets its last publish refused.
    void publishing_twice_then_a_restore_makes_the_editor_stale() {
        DemoLibrary server;
        AdminClient admin;
        sign_in_admin(admin, server);
        DialogScript dialogs;
        Packages& packages = admin.app->library->packages;
        // Reading the manifest here fills the cache on purpose. Without it, the later manifest
        // checks could pass by a first fetch and would not show that publishing and restoring
        // replace a kept copy.
        QVERIFY(!packages.manifest("runtimes").contains("note"));  // now kept by the cache

        QWidget* window = open_tool(admin, "tool_runtimes", QStringLiteral("json_editor"));
        QVERIFY(window != nullptr);
        auto* text = window->findChild<LargeTextEdit*>(QStringLiteral("json_text"));
        JsonEditor* editor = editor_of(window);
        const Json opened = editor->record();
        const std::int64_t first = opened["revision"].get<std::int64_t>();

        // "No" publishes nothing.
        type_first_member(text, QStringLiteral("\"note\": \"first\""));
        dialogs.answer_yes = false;
        click(window, "json_publish");
        // Compares the full list of questions, so a second question would fail as well as a wrong
        // wording.
        QCOMPARE(dialogs.texts(dialogs::Kind::yes_no),
                 QStringList{QStringLiteral(
                     "Publish runtimes to the live library? New operations will use these settings.")});
        QCOMPARE(dialogs.last(dialogs::Kind::yes_no).title, QStringLiteral("Publish manifest"));
        QCOMPARE(dumped(fetch_document(*admin.app, "runtimes")["revision"]), dumped(opened["revision"]));

        // Two publishes in a row, each with the revision the last one returned.
        dialogs.answer_yes = true;
        click(window, "json_publish");
        // Publishing finishes in the background, so the test waits for the editor's own record to
        // take the new revision. The next publish depends on it.
        QTRY_COMPARE_WITH_TIMEOUT(editor->record()["revision"].get<std::int64_t>(), first + 1, 30000);
        QCOMPARE(admin.app->status, QStringLiteral("Runtimes manifest published; backup saved."));
        QCOMPARE(dumped(packages.manifest("runtimes")["note"]), dumped(Json("first")));
        type_first_member(text, QStringLiteral("\"second\": 2"));
        click(window, "json_publish");
        QTRY_COMPARE_WITH_TIMEOUT(editor->record()["revision"].get<std::int64_t>(), first + 2, 30000);
        const Json published = fetch_document(*admin.app, "runtimes");
        QCOMPARE(dumped(published["document"]["second"]), dumped(Json(2)));
        // "second" was typed above "note" and is still the first member after the round trip, so
        // the server keeps the order of members.
        QCOMPARE(published["document"].begin().key(), std::string("second"));
        QCOMPARE(dumped(packages.manifest("runtimes")["second"]), dumped(Json(2)));
        QCOMPARE(dialogs.count(dialogs::Kind::error), 0);

        // The backups, newest first: the version before the second publish on top.
        click(window, "json_backups");
        QTRY_VERIFY_WITH_TIMEOUT(open_window(QStringLiteral("backups_window")) != nullptr, 30000);
        QWidget* backups = open_window(QStringLiteral("backups_window"));
        QCOMPARE(backups->windowTitle(), QStringLiteral("Runtimes backups"));
        auto* table = backups->findChild<QTreeWidget*>(QStringLiteral("backups_table"));
        const Json listed =
            admin.app->net->api("/api/v2/admin/documents/runtimes/backups").value_or(Json::array());
        QCOMPARE(table->topLevelItemCount(), int(listed.size()));
        QVERIFY(listed.size() >= 2);
        // The rows are compared with local_time_text, the function checked by the first test; the
        // pattern tests the form independently of it.
        const QRegularExpression shape(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"));
        for (int row = 0; row < table->topLevelItemCount(); ++row) {
            QTreeWidgetItem* item = table->topLevelItem(row);
            QVERIFY(shape.match(item->text(0)).hasMatch());
            QCOMPARE(item->text(0), local_time_text(listed[row]["created"].get<std::int64_t>()));
            QCOMPARE(item->text(1), QString::number(listed[row]["bytes"].get<std::int64_t>()));
        }
        save_screen(backups, QStringLiteral("json_backups"));

        // Nothing selected: nothing asked. "No": nothing sent.
        dialogs.asked.clear();
        click(backups, "backups_restore");
        QCOMPARE(dialogs.count(dialogs::Kind::yes_no), 0);
        // The click is aimed at coordinates inside the viewport, so the row has to be scrolled
        // into view before its rectangle is taken.
        table->scrollToItem(table->topLevelItem(0));
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                          table->visualItemRect(table->topLevelItem(0)).center());
        QCOMPARE(table->selectedItems().size(), 1);
        QCOMPARE(table->selectedItems().front(), table->topLevelItem(0));
        dialogs.answer_yes = false;
        click(backups, "backups_restore");
        QCOMPARE(dialogs.last(dialogs::Kind::yes_no).title, QStringLiteral("Restore backup"));
        QCOMPARE(dialogs.last(dialogs::Kind::yes_no).text,
                 QStringLiteral("Restore this document? The current version is backed up first. Reopen any "
                                "other editor drafts afterwards."));
        QCOMPARE(dumped(fetch_document(*admin.app, "runtimes")), dumped(published));

        dialogs.answer_yes = true;
        click(backups, "backups_restore");
        // The window closing marks the end of a successful restore, so the server is read only
        // after that. The row selected earlier was still selected for this click.
        QTRY_VERIFY_WITH_TIMEOUT(open_window(QStringLiteral("backups_window")) == nullptr, 30000);
        const Json restored = fetch_document(*admin.app, "runtimes");
        // A restore counts as a new revision instead of going back to an old number. The top
        // backup was made before the second publish, so "note" is there and "second" is not.
        QCOMPARE(restored["revision"].get<std::int64_t>(), first + 3);
        QCOMPARE(dumped(restored["document"]["note"]), dumped(Json("first")));
        QVERIFY(!restored["document"].contains("second"));
        QVERIFY(!packages.manifest("runtimes").contains("second"));

        // The editor opened before the restore is stale: refused with the
        // server's message, its text and revision kept.
        type_first_member(text, QStringLiteral("\"third\": 3"));
        const QString edited = text->toPlainText();
        dialogs.asked.clear();
        click(window, "json_publish");
        // The refusal comes from the server and so arrives later, unlike the editor's own checks,
        // which the tests read straight after the click.
        QTRY_COMPARE_WITH_TIMEOUT(dialogs.count(dialogs::Kind::error), 1, 30000);
        QVERIFY2(dialogs.texts(dialogs::Kind::error)
                     .front()
                     .startsWith(QStringLiteral("This document was changed since you opened it")),
                 qPrintable(dialogs.texts(dialogs::Kind::error).front()));
        QCOMPARE(text->toPlainText(), edited);
        QCOMPARE(editor->record()["revision"].get<std::int64_t>(), first + 2);
        QCOMPARE(dumped(fetch_document(*admin.app, "runtimes")), dumped(restored));
    }

    // Follows a publish through to its use: the running client has the old runtime manifest
    // cached, publishes one that points to another package, and must install from the new one
    // without a restart.
    void a_published_runtime_manifest_serves_the_next_minecraft_install() {
        DemoLibrary server;
        AdminClient admin;
        QTemporaryDir games;
        admin.app->state->settings["install_dir"] = games.path().toStdString();
        sign_in_admin(admin, server);
        DialogScript dialogs;
        Packages& packages = admin.app->library->packages;
        const Json demo = packages.manifest("runtimes");  // now kept by the cache

        // Another Java package in the library, told apart by one file.
        const std::string relative = "dependencies/runtimes/java17-republished.zip";
        const std::filesystem::path zip = server.server.data() / "library" / relative;
        write_zip(zip, {file("bin/java", "#!/bin/sh\necho \"republished java\"\nexit 0\n", 0100755),
                        file("release", "JAVA_VERSION=\"17-republished\"\n"),
                        file("republished.txt", "from the published manifest\n")});
        // Hash and size are taken from the archive as it lies on disk, so the published entry
        // describes exactly the bytes the server will hand out.
        std::ifstream in(zip, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        Json changed = fetch_document(*admin.app, "runtimes")["document"];
        changed["runtimes"]["java17"]["package"] =
            Json{{"url", asset(QString::fromStdString(relative)).toStdString()},
                 {"sha256", sha256_hex(bytes)},
                 {"size", bytes.size()}};

        QWidget* window = open_tool(admin, "tool_runtimes", QStringLiteral("json_editor"));
        QVERIFY(window != nullptr);
        auto* text = window->findChild<LargeTextEdit*>(QStringLiteral("json_text"));
        // Dumped without indentation, so the whole document is typed as one line with no Return
        // presses.
        replace_all(text, QString::fromStdString(changed.dump()));
        click(window, "json_publish");
        QTRY_COMPARE_WITH_TIMEOUT(admin.app->status,
                                  QStringLiteral("Runtimes manifest published; backup saved."), 30000);
        QCOMPARE(dialogs.count(dialogs::Kind::error), 0);

        QVERIFY(install_demo(*admin.app, demo_entry(*admin.app, "tutorial-island")));
        const std::filesystem::path runtime = admin.app->library->packages.base("runtimes") / "java17";
        // Only the new archive contains this file, so finding it proves which package was unpacked
        // into java17.
        QVERIFY(std::filesystem::exists(runtime / "republished.txt"));
        QVERIFY(demo != packages.manifest("runtimes"));
    }

    void json_publish_of_the_catalogue_leaves_the_library_as_loaded() {
        DemoLibrary server;
        AdminClient admin;
        sign_in_admin(admin, server);
        DialogScript dialogs;
        // A copy, not a reference, so it still holds the list from before the publish when the two
        // are compared.
        const Json games = admin.app->games;
        admin.app->navigate(QStringLiteral("Administration"));
        QTRY_VERIFY_WITH_TIMEOUT(admin.find<QWidget>(QStringLiteral("admin_toolbar")) != nullptr, 30000);
        QVERIFY(admin.app->find_screen<AdminDesk>()->admin_tools != nullptr);
        // Opens the editor through the tools object instead of a button, which is why the toolbar
        // has to be waited for and the object checked first.
        admin.app->find_screen<AdminDesk>()->admin_tools->json_editor("catalog");
        QTRY_VERIFY_WITH_TIMEOUT(open_window(QStringLiteral("json_editor")) != nullptr, 30000);
        QWidget* window = open_window(QStringLiteral("json_editor"));
        QCOMPARE(window->windowTitle(), QStringLiteral("Catalog manifest editor"));
        auto* text = window->findChild<LargeTextEdit*>(QStringLiteral("json_text"));
        // A new first entry, typed just after the opening of "games".
        const std::string opening = "\"games\": [";
        // The offset is counted in UTF-8 bytes and handed to the cursor as such. The opening is 10
        // bytes long, so if it is found at 20 the cursor goes to 30, just behind the bracket.
        const std::size_t at = text->utf8().find(opening);
        QVERIFY(at != std::string::npos);
        text->setCursorPosition(qsizetype(at + opening.size()));
        text->setFocus();
        // The trailing comma joins the new entry to the one that follows, so the stored list must
        // not be empty.
        QTest::keyClicks(text, QStringLiteral("{\"id\": \"json-entry\", \"name\": \"Typed as JSON\"},"));
        click(window, "json_publish");
        QTRY_COMPARE_WITH_TIMEOUT(admin.app->status,
                                  QStringLiteral("Catalog manifest published; backup saved."), 30000);
        QCOMPARE(dumped(fetch_document(*admin.app, "catalog")["document"]["games"][0]["id"]),
                 dumped(Json("json-entry")));
        // One more background round trip, then the games are still the ones loaded.
        bool passed = false;
        admin.app->async_call([] {}, [&passed] { passed = true; });
        QTRY_VERIFY_WITH_TIMEOUT(passed, 30000);
        QCOMPARE(dumped(admin.app->games), dumped(games));
        // A reload (what this publish leaves to the administrator) shows it.
        admin.app->refresh_catalog();
        // Exactly one more game than at sign-in, the typed entry; the reload runs in the
        // background, hence the wait.
        QTRY_VERIFY_WITH_TIMEOUT(admin.app->games.size() == games.size() + 1, 30000);
    }
};

// Supplies main with a QApplication and runs the slots in turn. The class is defined in a source
// file, so its generated moc code has to be included after it.
QTEST_MAIN(JsonTest)
#include "json_test.moc"
