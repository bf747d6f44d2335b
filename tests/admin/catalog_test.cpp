// The catalogue editor and the game form: searching the draft, adding,
// editing, duplicating and removing entries through the form's fields with
// real keys and clicks, the per-system builds, and publishing to the
// reference server, where two editors never overwrite each other and a
// published entry reaches a member's library.
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocumentFragment>
#include <QTreeView>
#include <QWheelEvent>
#include <QtTest>

#include "admin/admin_tools.hpp"
#include "admin/catalog_editor.hpp"
#include "admin/catalog_model.hpp"
#include "admin/game_form.hpp"
#include "admin_support.hpp"
#include "client/long_text.hpp"
#include "package/entry_rules.hpp"
#include "transport/transport.hpp"

using namespace oxle;
using namespace oxle::test;

namespace {

// Build members that an entry may hold at its top level instead of inside "builds".
// form_edits_the_entry checks after each save that none is left there. Its first row starts with
// four of the five and expects them under builds.windows.
const char* const FLAT_KEYS[] = {"download", "sha256", "install_folder", "executable", "archive_type"};

// The visible windows of this name (forms can be open side by side).
QList<QWidget*> windows_named(const QString& name) {
    QList<QWidget*> found;
    // topLevelWidgets also lists hidden windows, among them a closed one that waits for deletion,
    // so visibility decides what counts as open.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == name && widget->isVisible()) found << widget;
    return found;
}

// The window of this name that was not open `before`, waited for.
QWidget* opened(const QString& name, const QList<QWidget*>& before) {
    // The body runs at least once, so a window that is already there is returned without waiting.
    // qWait runs the event loop between looks, which lets timers and server replies open the
    // window. After 30 seconds the result is nullptr. The caller must take `before` ahead of the
    // action that opens the window, or the new window counts as an old one.
    QDeadlineTimer deadline(30000);
    do {
        for (QWidget* widget : windows_named(name))
            if (!before.contains(widget)) return widget;
        QTest::qWait(10);
    } while (!deadline.hasExpired());
    return nullptr;
}

// Gives a window while exactly one of this name is visible. None and several both give nullptr, so
// a case that opens a second form has to wait for the first to go before it asks here.
QWidget* newest_window(const QString& name) {
    const QList<QWidget*> open = windows_named(name);
    return open.size() == 1 ? open.front() : nullptr;
}

// Answers every real box that opens: a question with Yes, any other box by
// closing it, keeping what each said, so an unexpected box fails the test
// instead of hanging it.
struct YesToTheBox {
    QStringList titles;
    QStringList texts;
    // The box already dealt with. The timer fires every 10 ms and can find the same box still
    // closing; comparing with this keeps it from being recorded and clicked twice. A QPointer
    // turns null when the box is deleted, so a later box at the same address still counts as new.
    QPointer<QMessageBox> answered;
    QTimer timer;
    YesToTheBox() {
        // The timer fires in whatever event loop is running, including the one a modal box runs
        // for itself, so the answer comes even while the test's own line is blocked inside the
        // click that opened the box.
        QObject::connect(&timer, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || box == answered) return;
            // Marked before the click below, because answering can process further events before
            // it returns.
            answered = box;
            titles << box->windowTitle();
            texts << box->text();
            // button() gives null for a box without a Yes button; such a box is rejected, and its
            // text stays in `texts` for the test to compare.
            if (QAbstractButton* yes = box->button(QMessageBox::Yes))
                QTest::mouseClick(yes, Qt::LeftButton);
            else
                box->reject();
        });
        timer.start(10);
    }
};

// QVERIFY2 leaves with a bare return, so the helpers that use it return void. A missing button is
// reported by its name and ends this helper, while the lines after the call in the test still run.
void click(QWidget* window, const char* name) {
    auto* button = window->findChild<QPushButton*>(QLatin1String(name));
    QVERIFY2(button, name);
    QTest::mouseClick(button, Qt::LeftButton);
}

// Replaces a field's text by typing, as an administrator would.
void type_into(QWidget* window, const char* name, const QString& text) {
    auto* line = window->findChild<QLineEdit*>(QLatin1String(name));
    QVERIFY2(line, name);
    line->setFocus();
    // Ctrl+A and Backspace clear the old text through the same key handling a person would use.
    // With an empty `text` no further key follows and the field stays cleared, which the edits
    // ending in "=" rely on.
    QTest::keyClick(line, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(line, Qt::Key_Backspace);
    QTest::keyClicks(line, text);
    // Shows that the field took each key: a length limit or a validator that dropped a character
    // would fail here and not later in a stored entry.
    QCOMPARE(line->text(), text);
}

// A missing field gives a marker such as "<no field game_id>" in place of a null dereference, so
// the caller's comparison fails and its message names the field.
QString field(QWidget* window, const char* name) {
    auto* line = window->findChild<QLineEdit*>(QLatin1String(name));
    return line ? line->text() : QStringLiteral("<no field %1>").arg(QLatin1String(name));
}

// Moves a read-only choice to `wanted` with the arrow keys.
void choose(QWidget* window, const char* name, const QString& wanted) {
    auto* box = window->findChild<QComboBox*>(QLatin1String(name));
    QVERIFY2(box, name);
    // findText gives -1 for an absent text, which the next check turns into a failure before a key
    // is sent.
    const int target = box->findText(wanted);
    QVERIFY(target >= 0);
    // One arrow key moves one row: from row 0 to row 2 takes two Down keys. The step count is
    // bounded by the number of rows, so a box that ignores its keys ends in the failed comparison
    // below, not in an endless loop. A box that already shows `wanted` gets no key.
    for (int step = 0; step < box->count() && box->currentIndex() != target; ++step)
        QTest::keyClick(box, box->currentIndex() < target ? Qt::Key_Down : Qt::Key_Up);
    QCOMPARE(box->currentText(), wanted);
}

// Wraps a games array in the shape the editor loads: a revision beside a document whose "games"
// member is the array. The revision is what the publishing cases compare to tell whether a publish
// went through.
Json record_of(const Json& games, std::int64_t revision = 1) {
    return Json{{"revision", revision}, {"document", {{"games", games}}}};
}

// An editor window on a record made here, in a client that needs no server.
struct Editor {
    explicit Editor(const Json& games) : Editor(record_of(games), nullptr) {}
    // An editor on the server's catalogue, opened as the tool row opens it.
    explicit Editor(AdminClient& signed_in) : Editor(Json(), &signed_in) {}
    // Both public constructors end here. A null record means the editor is loaded through `shared`
    // from its server; any other record is opened directly in a client made for this object.
    Editor(const Json& record, AdminClient* shared) {
        if (!shared) own = std::make_unique<AdminClient>();
        client = shared ? shared : own.get();
        tools = std::make_shared<AdminTools>(*client->app);
        // Taken before the tool is started, so that a second editor on the same client gets its
        // own window and not the first one's.
        const auto before = windows_named(QStringLiteral("catalog_editor"));
        if (record.is_null())
            tools->catalog();
        else
            tools->catalog_window(record);
        window = opened(QStringLiteral("catalog_editor"), before);
        // If no window came in time, `window` and `editor` stay null. Cases that can meet this
        // check `editor.editor` first.
        if (window) editor = window->findChild<CatalogEditor*>();
    }
    // Closes the window at the end of a case, however the case ended. `window` is null when the
    // widget was deleted or when the case closed it itself and cleared the pointer; then there is
    // nothing to do.
    ~Editor() {
        if (!window) return;
        // The cleanup discards whatever a case left unpublished.
        if (dialogs::hook()) {
            // The case has its own dialog hook in place, so a question about unpublished changes
            // goes to that hook, which must not be replaced or removed here.
            window->close();
            return;
        }
        // Without a hook the question would be a real box that nobody clicks. This one answers yes
        // to each request for the length of the close and is taken away again, so that the next
        // case starts with real boxes.
        dialogs::set_hook([](const dialogs::Request&) { return dialogs::Answer{true, {}}; });
        window->close();
        dialogs::set_hook(nullptr);
    }
    QTreeView* table() const { return window->findChild<QTreeView*>(QStringLiteral("catalog_table")); }
    // Clicks the listed row `row` of the table.
    void select(int row) const {
        QTreeView* view = table();
        const QModelIndex index = view->model()->index(row, 0);
        // Scrolling comes first because visualRect is relative to the viewport: for a row out of
        // view its centre would lie outside the area that takes the click. `row` counts listed
        // rows, which differ from catalogue positions while a search is active.
        view->scrollTo(index);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(index).center());
    }
    // Translates the listed rows into positions in the games array. With "MINE" typed on the
    // sample, listed rows 0 and 1 give 1 and 3.
    std::vector<int> positions() const {
        std::vector<int> out;
        for (int row = 0; row < editor->model().listed(); ++row) out.push_back(editor->model().position(row));
        return out;
    }
    const Json& games() const { return editor->draft()["games"]; }
    // Opens the form with `button` on `row` (or without a row) and returns it.
    QWidget* form(const char* button, int row = -1) const {
        // The forms open now are noted before the click, so the new one is found even when others
        // stay open beside it. A row of -1 leaves the current selection as it is.
        const auto before = windows_named(QStringLiteral("game_form"));
        if (row >= 0) select(row);
        click(window, button);
        return opened(QStringLiteral("game_form"), before);
    }
    // Publishes with the question answered by a DialogRecorder, and waits
    // for the reply: a new revision, or an error box.
    void publish(DialogRecorder& dialogs) const {
        // A copy of the old revision, since the editor replaces its record when the publish
        // succeeds. The error count is noted as well because the recorder keeps errors from
        // earlier steps, so only a growing count belongs to this publish. The recorder must answer
        // yes: after a "no" neither value changes and the wait below fails after 30 seconds.
        const Json revision = editor->record()["revision"];
        const auto errors = dialogs.texts(dialogs::Kind::error).size();
        click(window, "catalog_publish");
        QTRY_VERIFY_WITH_TIMEOUT(
            editor->record()["revision"] != revision || dialogs.texts(dialogs::Kind::error).size() > errors,
            30000);
    }
    // Adds an entry through the form with only an id and a name.
    void add(const QString& id, const QString& name) const {
        QWidget* made = form("catalog_add");
        QVERIFY(made);
        type_into(made, "game_id", id);
        type_into(made, "game_name", name);
        // The form is deleted once its save has been accepted, and the pointer then becomes null.
        // A refused save leaves the form open and the wait below fails, so a caller's id must be
        // unused. `made` must not be touched after the click.
        QPointer<QWidget> open(made);
        click(made, "game_save");
        QTRY_VERIFY(open.isNull());
    }

    // The client made for a record without a server; empty when a signed-in client is shared. It
    // is declared before `tools` because members are destroyed in reverse order, and `tools` was
    // built on this client's app.
    std::unique_ptr<AdminClient> own;
    AdminClient* client = nullptr;
    std::shared_ptr<AdminTools> tools;
    // Becomes null by itself when the window is deleted. Cases that close the window on purpose
    // also set it to null, which tells the destructor to leave it alone.
    QPointer<QWidget> window;
    // A plain pointer to a child of `window`, so it may not be used once the window has gone.
    CatalogEditor* editor = nullptr;
};

// The revision of the catalogue the server now holds.
Json fetch_catalog_revision(App& app) {
    return app.net->api("/api/v2/admin/documents/catalog").value_or(Json::object())["revision"];
}

// Four entries whose order and values the cases count on: "mc" and "tycoon" share "Mine" in their
// names, "gross" has no type, an ß in its name and a number as its version, and "mc" has no
// version. Adding or moving an entry changes the expected positions and the sizes 3, 4 and 5
// checked below.
Json sample_games() {
    return Json::parse(R"([
      {"id": "alpha", "name": "Alpha Quest", "type": "hosted", "version": "1.0"},
      {"id": "mc", "name": "Minecraft Classic", "type": "minecraft"},
      {"id": "gross", "name": "Große Fahrt", "version": 3},
      {"id": "tycoon", "name": "Mine Tycoon", "type": "steam", "version": "2.1", "steam_app_id": 4100}
    ])");
}

}  // namespace

// Each private slot is a case run by Qt Test, and a slot ending in _data supplies the rows for the
// case of the same name. The cases share no members: each builds its own editor, and its own
// server where it publishes, so they can run alone or in another order.
class CatalogTest : public QObject {
    Q_OBJECT

  private slots:
    // Runs before each case and each data row. A modal box left open by the one before would block
    // the clicks of the next, so it is caught here, where the cause is still near.
    void init() { QVERIFY(!QApplication::activeModalWidget()); }

    void search_lists_matches_with_their_positions_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<std::vector<int>>("positions");
        QTest::newRow("nothing typed") << "" << std::vector<int>{0, 1, 2, 3};
        QTest::newRow("capitals find Mine") << "MINE" << std::vector<int>{1, 3};
        // The name is "Große Fahrt". Full case folding turns ß into "ss", so both sides become
        // "grosse"; plain lowercasing would leave the ß and find nothing.
        QTest::newRow("full folding: SS finds ß") << "GROSSE" << std::vector<int>{2};
        // The id "tycoon" and the name "Mine Tycoon" are searched as one text, "tycoon mine
        // tycoon". Neither of them holds "tycoon mine" alone.
        QTest::newRow("id and name joined by a blank") << "tycoon mine" << std::vector<int>{3};
        QTest::newRow("no match") << "zzz" << std::vector<int>{};
    }
    void search_lists_matches_with_their_positions() {
        QFETCH(QString, typed);
        QFETCH(std::vector<int>, positions);
        Editor editor(sample_games());
        QVERIFY(editor.editor);
        auto* search = editor.window->findChild<QLineEdit*>(QStringLiteral("catalog_search"));
        search->setFocus();
        QTest::keyClicks(search, typed);
        QCOMPARE(editor.positions(), positions);
        // With no match there is no last row to compare.
        if (positions.empty()) return;
        // The row shows the entry's own values, with the defaults of absent ones.
        const Json& entry = editor.games()[std::size_t(positions.back())];
        // The last listed row belongs to the last expected position: for "MINE" that is listed row
        // 1 and catalogue position 3, "tycoon". A table that showed row 1 of the catalogue instead
        // would show "mc" and fail.
        const QModelIndex last = editor.table()->model()->index(int(positions.size()) - 1, 0);
        QCOMPARE(last.data().toString(), QString::fromStdString(entry["id"].get<std::string>()));
        QCOMPARE(last.siblingAtColumn(2).data().toString(),
                 QString::fromStdString(json_text(entry, "type", "hosted")));
        QCOMPARE(last.siblingAtColumn(3).data().toString(),
                 QString::fromStdString(json_text(entry, "version")));
        if (typed == QLatin1String("MINE"))
            save_screen(editor.window, QStringLiteral("catalog_editor_search"));
    }

    void editor_shows_the_columns_and_status() {
        Editor editor(sample_games());
        QTreeView* table = editor.table();
        QStringList headings;
        for (int column = 0; column < table->model()->columnCount(); ++column)
            headings << table->model()->headerData(column, Qt::Horizontal).toString();
        QCOMPARE(headings, (QStringList{"Id", "Name", "Type", "Version"}));
        QCOMPARE(table->columnWidth(1), 380);
        QCOMPARE(editor.editor->status_text(), QStringLiteral("No unpublished changes."));
        QCOMPARE(editor.window->windowTitle(), QStringLiteral("Catalogue editor · live server draft"));
        save_screen(editor.window, QStringLiteral("catalog_editor"));
        // A double click opens the form on that entry.
        const QModelIndex second = table->model()->index(1, 0);
        // The single click comes first, as in a real double click, so the row is already current
        // when the double click arrives.
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(second).center());
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(second).center());
        QTRY_VERIFY(newest_window(QStringLiteral("game_form")) != nullptr);
        QWidget* form = newest_window(QStringLiteral("game_form"));
        QCOMPARE(field(form, "game_id"), QStringLiteral("mc"));
        QCOMPARE(form->findChild<QComboBox*>(QStringLiteral("game_type"))->currentText(),
                 QStringLiteral("minecraft"));
        // Nothing was typed, so the form closes without a question. The wait that follows matters:
        // newest_window gives nothing while two forms are visible.
        form->close();
        // Return on the selected row does the same.
        QTRY_VERIFY(newest_window(QStringLiteral("game_form")) == nullptr);
        editor.select(3);
        QTest::keyClick(table, Qt::Key_Return);
        QTRY_VERIFY(newest_window(QStringLiteral("game_form")) != nullptr);
        QCOMPARE(field(newest_window(QStringLiteral("game_form")), "game_id"), QStringLiteral("tycoon"));
        newest_window(QStringLiteral("game_form"))->close();
    }

    void duplicate_is_stored_once_and_refused_the_second_time() {
        // Declared before the editor and so destroyed after it: the recorder is still there to
        // answer when the editor's destructor closes a window with unpublished changes. The other
        // cases with a recorder keep the same order.
        DialogRecorder dialogs;
        Editor editor(sample_games());
        // Duplicating fills a form with a suggested id and name and leaves the draft alone; the
        // fifth entry appears after the save, at the end, which is position 4.
        QWidget* form = editor.form("catalog_duplicate", 0);
        QVERIFY(form);
        QCOMPARE(field(form, "game_id"), QStringLiteral("alpha-copy"));
        QCOMPARE(field(form, "game_name"), QStringLiteral("Alpha Quest (copy)"));
        QPointer<QWidget> first(form);
        click(form, "game_save");
        QTRY_VERIFY(first.isNull());
        QCOMPARE(editor.games().size(), std::size_t(5));
        QCOMPARE(editor.games()[4]["id"], Json("alpha-copy"));
        QCOMPARE(editor.editor->status_text(), QStringLiteral("Unpublished changes · publish when ready."));

        // The copy saved above does not change the suggestion: the form offers "alpha-copy" again,
        // and the save is refused because that id is now taken.
        form = editor.form("catalog_duplicate", 0);
        QVERIFY(form);
        click(form, "game_save");
        QCOMPARE(dialogs.texts(dialogs::Kind::error), QStringList{"Another game already uses that ID."});
        QVERIFY(form->isVisible());  // stays open with what was entered
        QCOMPARE(field(form, "game_id"), QStringLiteral("alpha-copy"));
        QCOMPARE(editor.games().size(), std::size_t(5));
        form->close();
    }

    // A refused save's real box belongs to the form, which stays open and
    // active above the main window.
    void refusal_boxes_belong_to_the_form() {
        // There is no DialogRecorder here, because a recorded dialog has no window whose owner
        // could be checked.
        Editor editor(sample_games());
        struct Refusal {
            const char* id;
            const char* name;
            const char* text;
        };
        // The first pair leaves both fields empty, the second takes the id of the entry at
        // position 0. The two refusals have different texts, so each check is seen to work.
        const Refusal refusals[] = {{"", "", "Game ID and name are required."},
                                    {"alpha", "Another Alpha", "Another game already uses that ID."}};
        for (const Refusal& refusal : refusals) {
            QWidget* form = editor.form("catalog_add");
            QVERIFY(form);
            type_into(form, "game_id", QString::fromUtf8(refusal.id));
            type_into(form, "game_name", QString::fromUtf8(refusal.name));
            // The form is made active first, so that finding it active again after the box shows
            // where the focus returned to.
            form->activateWindow();
            QTRY_COMPARE(active_window_name(), QStringLiteral("game_form"));
            // The watch has to exist before the click, because the box can open and be closed
            // before the click returns.
            BoxWatch watch;
            click(form, "game_save");
            QTRY_VERIFY(watch.closed);
            QCOMPARE(watch.text, QString::fromUtf8(refusal.text));
            QCOMPARE(watch.owner, QStringLiteral("game_form"));
            QTRY_VERIFY(!QApplication::activeModalWidget());
            QVERIFY(form->isVisible());
            QTRY_COMPARE(active_window_name(), QStringLiteral("game_form"));
            QCOMPARE(editor.games().size(), std::size_t(4));
            // The second form holds typed text, so this close asks; `watch` is still in scope and
            // answers Yes unless told otherwise.
            form->close();
        }
    }

    // With unsaved changes, Escape and a close alike ask first: "No" keeps
    // the window with its changes, "Yes" closes it. Without changes the
    // window closes at once.
    void closing_with_unsaved_changes_asks_first() {
        Editor editor(sample_games());
        // The key goes to the widget with the focus, where a real key press would arrive, so
        // Escape has to find its way from an input field up to the window. Without a focus widget
        // the window gets it directly.
        const auto escape = [](QWidget* window) {
            QTest::keyClick(window->focusWidget() ? window->focusWidget() : window, Qt::Key_Escape);
        };
        const auto close = [](QWidget* window) { window->close(); };
        // The two lambdas have different types; wrapping both in std::function lets one list hold
        // them, and the whole form check runs once by Escape and once by a close.
        for (const auto& shut :
             {std::function<void(QWidget*)>(escape), std::function<void(QWidget*)>(close)}) {
            // The game form: untouched, then typed into.
            QPointer<QWidget> form = editor.form("catalog_edit", 0);
            QVERIFY(form);
            QTRY_COMPARE(active_window_name(), QStringLiteral("game_form"));
            {
                // A watch in its own block starts with a count of zero and is gone before the next
                // form opens. Zero questions shows that an untouched form closes at once.
                BoxWatch watch;
                shut(form);
                QTRY_VERIFY(form.isNull() || !form->isVisible());
                QCOMPARE(watch.questions, 0);
            }
            form = editor.form("catalog_edit", 0);
            QVERIFY(form);
            QTRY_COMPARE(active_window_name(), QStringLiteral("game_form"));
            type_into(form, "game_name", QStringLiteral("Alpha Quest, renamed"));
            {
                // One watch covers both answers, so its count rises from 1 after the "No" to 2
                // after the "Yes". The changed name must still be in the field between the two, or
                // the second question would have nothing to protect.
                BoxWatch watch;
                watch.answer_yes = false;
                shut(form);
                QTRY_COMPARE(watch.questions, 1);
                QTRY_VERIFY(!QApplication::activeModalWidget());
                QVERIFY(form && form->isVisible());
                QCOMPARE(field(form, "game_name"), QStringLiteral("Alpha Quest, renamed"));
                QTRY_COMPARE(active_window_name(), QStringLiteral("game_form"));
                watch.answer_yes = true;
                shut(form);
                QTRY_COMPARE(watch.questions, 2);
                QTRY_VERIFY(form.isNull() || !form->isVisible());
            }
            // Neither way of closing stored the typed name. The second pass of the loop depends on
            // this as well, since it opens the same entry.
            QCOMPARE(editor.games()[0]["name"], Json("Alpha Quest"));
        }

        // The editor itself, once its draft holds an unpublished change.
        QPointer<QWidget> window = editor.window;
        editor.add(QStringLiteral("added"), QStringLiteral("Added"));
        window->activateWindow();
        QTRY_COMPARE(active_window_name(), QStringLiteral("catalog_editor"));
        BoxWatch watch;
        watch.answer_yes = false;
        escape(window);
        QTRY_COMPARE(watch.questions, 1);
        QTRY_VERIFY(!QApplication::activeModalWidget());
        QVERIFY(window && window->isVisible());
        QCOMPARE(editor.games().size(), std::size_t(5));
        QTRY_COMPARE(active_window_name(), QStringLiteral("catalog_editor"));
        watch.answer_yes = true;
        window->close();
        QTRY_COMPARE(watch.questions, 2);
        QTRY_VERIFY(window.isNull() || !window->isVisible());
        // The window is closed already. Clearing the pointer keeps the destructor from closing it
        // again where it is hidden but not yet deleted.
        editor.window = nullptr;
    }

    // A sign-out closes an editor with unpublished changes as its close
    // button does: it asks, and a "no" keeps the editor and the member in.
    void sign_out_asks_before_closing_unsaved_work() {
        Editor editor(sample_games());
        QPointer<QWidget> window = editor.window;
        editor.add(QStringLiteral("added"), QStringLiteral("Added"));
        {
            BoxWatch watch;
            watch.answer_yes = false;
            // The "no" is given to the editor's question, and the draft must still hold its five
            // entries afterwards: the sign-out was given up before anything was discarded.
            editor.client->app->sign_out(true);
            QTRY_COMPARE(watch.questions, 1);
            QTRY_VERIFY(!QApplication::activeModalWidget());
            QVERIFY(window && window->isVisible());
            QCOMPARE(editor.games().size(), std::size_t(5));
        }
        // A new watch counts from zero and answers Yes, so the same call now asks once and closes
        // the editor.
        BoxWatch watch;
        editor.client->app->sign_out(true);
        QTRY_COMPARE(watch.questions, 1);
        QTRY_VERIFY(window.isNull() || !window->isVisible());
        editor.window = nullptr;
    }

    // Markup in every field the table shows stays text in its tooltip: what
    // the tooltip renders is the text itself, and no image is loaded.
    void tooltips_show_markup_as_text() {
        // One text for each column, in the order id, name, type, version. The last holds an entity
        // and two blanks in a row: the first must not be decoded to "&", and the second must not
        // collapse to one blank as HTML would do.
        const QString markup[] = {
            QStringLiteral("<b>bold</b> id"), QStringLiteral("<font color=red>Red</font>"),
            QStringLiteral("<img src=\"/etc/hostname\">"), QStringLiteral("1 &amp; <i>2</i>  two blanks")};
        Json game{{"id", markup[0].toStdString()},
                  {"name", markup[1].toStdString()},
                  {"type", markup[2].toStdString()},
                  {"version", markup[3].toStdString()}};
        Editor editor(Json::array({game}));
        QVERIFY(editor.editor);
        QAbstractItemModel* model = editor.table()->model();
        QCOMPARE(model->columnCount(), 4);
        for (int column = 0; column < 4; ++column) {
            const QModelIndex index = model->index(0, column);
            QCOMPARE(model->data(index, Qt::DisplayRole).toString(), markup[column]);
            const QString tip = model->data(index, Qt::ToolTipRole).toString();
            // Raw tags in the tooltip would be rendered as markup, so their opening characters
            // must have been escaped.
            QVERIFY2(!tip.contains(QLatin1String("<img")) && !tip.contains(QLatin1String("<b>")),
                     qPrintable(tip));
            // A tooltip renders what Qt takes for rich text as HTML: this one
            // renders to the field's text, character for character.
            QVERIFY(Qt::mightBeRichText(tip));
            QCOMPARE(QTextDocumentFragment::fromHtml(tip).toPlainText(), markup[column]);
        }
    }

    void add_with_only_id_and_name_stores_the_defaults() {
        DialogRecorder dialogs;
        Editor editor(sample_games());
        QWidget* form = editor.form("catalog_add");
        QVERIFY(form);
        QCOMPARE(field(form, "game_version"), QStringLiteral("1.0"));
        save_screen(form, QStringLiteral("game_form_new"));
        // Without a name nothing is stored and the form stays.
        type_into(form, "game_id", QStringLiteral("  fresh "));
        click(form, "game_save");
        QCOMPARE(dialogs.texts(dialogs::Kind::error), QStringList{"Game ID and name are required."});
        QVERIFY(form->isVisible());
        type_into(form, "game_name", QStringLiteral("Fresh Game"));
        QPointer<QWidget> open(form);
        // Return in a line of the form saves as the button does. The form was refused once before,
        // so this also shows that a corrected form can be saved.
        QTest::keyClick(form->findChild<QLineEdit*>(QStringLiteral("game_name")), Qt::Key_Return);
        QTRY_VERIFY(open.isNull());
        // "builds" is an empty object although the form shows an archive type by default: a build
        // without a download is not stored. Runtime and Steam id, left empty, do not appear at
        // all, while cover, description and the two lists are stored empty.
        const Json expected = Json::parse(R"({"id": "fresh", "name": "Fresh Game", "type": "hosted",
            "version": "1.0", "builds": {}, "cover": "", "description": "", "categories": [],
            "dependencies": []})");
        QCOMPARE(dumped(editor.games().back()), dumped(expected));
    }

    void form_edits_the_entry_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("edit");  // system:field=value;... applied in order
        QTest::addColumn<QString>("expected");
        // The edit is empty, so opening and saving alone moves the build members into
        // builds.windows. The relative download becomes an API address with each "/" written as
        // %2F, while "size" stays at the top level.
        QTest::newRow("flat form becomes a windows build")
            << R"({"id": "old", "name": "Old", "download": "downloads/windows/Old.zip", "sha256": "ab",
                  "executable": "Old.exe", "archive_type": "zip", "size": 5})"
            << ""
            << R"({"id": "old", "name": "Old", "size": 5, "type": "hosted", "cover": "", "description": "",
                  "categories": [], "dependencies": [], "builds": {"windows": {
                  "download": "/api/v2/files?path=downloads%2Fwindows%2FOld.zip", "sha256": "ab",
                  "executable": "Old.exe", "archive_type": "zip"}}})";
        // The Linux build is typed and then hidden by showing Windows again; both must be stored,
        // so the form has to keep a system's fields when another is chosen. "w.zip" stays as it
        // is, and the Windows build gains the default archive type.
        QTest::newRow("linux build typed, then windows shown again")
            << R"({"id": "g", "name": "G", "builds": {"windows": {"download": "w.zip"}}})"
            << "linux:build_download=downloads/linux/Game.zip;windows:"
            << R"({"id": "g", "name": "G", "builds": {"windows": {"download": "w.zip", "archive_type": "zip"},
                  "linux": {"download": "/api/v2/files?path=downloads%2Flinux%2FGame.zip", "archive_type": "zip"}},
                  "type": "hosted", "cover": "", "description": "", "categories": [], "dependencies": []})";
        // Clearing the download does not delete the build, and the hash typed beside it is dropped
        // too: the stored build comes back whole, with "cd", "none" and its arm64 variant.
        QTest::newRow("a cleared download keeps the build")
            << R"({"id": "g", "name": "G", "builds": {"linux": {"download": "l.zip", "sha256": "cd",
                  "archive_type": "none", "arm64": {"download": "a.zip"}}}})"
            << "linux:build_download=;build_sha256=changed"
            << R"({"id": "g", "name": "G", "builds": {"linux": {"download": "l.zip", "sha256": "cd",
                  "archive_type": "none", "arm64": {"download": "a.zip"}}}, "type": "hosted", "cover": "",
                  "description": "", "categories": [], "dependencies": []})";
        // With the download still there, clearing one field removes that member alone. The install
        // folder is trimmed from " Games/G " to "Games/G", and "size" and "arm64", which have no
        // field here, are carried over.
        QTest::newRow("a cleared sha256 is removed, variants kept")
            << R"({"id": "g", "name": "G", "builds": {"windows": {"download": "w.zip", "sha256": "cd",
                  "size": 9, "arm64": {"download": "a.zip"}}}})"
            << "windows:build_sha256=;build_install_folder= Games/G "
            << R"({"id": "g", "name": "G", "builds": {"windows": {"download": "w.zip", "size": 9,
                  "arm64": {"download": "a.zip"}, "install_folder": "Games/G", "archive_type": "zip"}},
                  "type": "hosted", "cover": "", "description": "", "categories": [], "dependencies": []})";
        // Numbers come back as text, 2 as "2" and 4100 as "4100". The categories "Puzzle, ,Co-op "
        // lose their blank part and become two, a runtime of blanks stores no member, and the
        // changelog and tutorial worlds pass through untouched.
        QTest::newRow("members not on the form survive")
            << R"({"id": "g", "name": "G", "version": 2, "steam_app_id": 4100, "categories": "Puzzle",
                  "changelog": [{"version": "2", "changes": ["Winter map"]}], "tutorial_worlds": ["a"],
                  "dependencies": ["vc", "dx"], "description": "Line one\nline two"})"
            << "windows:game_name=G renamed;game_cover= covers/g.png ;game_categories=Puzzle, ,Co-op ;"
               "game_runtime=  "
            << R"({"id": "g", "name": "G renamed", "version": "2", "steam_app_id": "4100",
                  "categories": ["Puzzle", "Co-op"], "changelog": [{"version": "2", "changes": ["Winter map"]}],
                  "tutorial_worlds": ["a"], "dependencies": ["vc", "dx"], "description": "Line one\nline two",
                  "type": "hosted", "cover": "/api/v2/files?path=covers%2Fg.png", "builds": {}})";
    }
    void form_edits_the_entry() {
        QFETCH(QString, entry);
        QFETCH(QString, edit);
        QFETCH(QString, expected);
        Editor editor(Json::array({Json::parse(entry.toStdString())}));
        QWidget* form = editor.form("catalog_edit", 0);
        QVERIFY(form);
        // Each step may name a system, a field or both. "linux:build_download=a.zip" chooses linux
        // and then types, "build_sha256=x" types into the system shown, and "windows:" merely
        // chooses.
        for (const QString& step : edit.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            QString assignment = step;
            const int colon = step.indexOf(QLatin1Char(':'));
            // A colon names a system when no "=" comes before it. Otherwise it belongs to the
            // value, so a step such as "game_cover=a:b" is not cut in two.
            if (colon > 0 && !step.left(colon).contains(QLatin1Char('='))) {
                choose(form, "build_os", step.left(colon));
                assignment = step.mid(colon + 1);
            }
            if (assignment.isEmpty()) continue;
            const int equals = assignment.indexOf(QLatin1Char('='));
            // The temporary bytes behind constData live until the end of this statement, long
            // enough for the call. Nothing after the "=" means the field is to be cleared.
            type_into(form, assignment.left(equals).toLatin1().constData(), assignment.mid(equals + 1));
        }
        QPointer<QWidget> open(form);
        click(form, "game_save");
        QTRY_VERIFY(open.isNull());
        QCOMPARE(editor.games().size(), std::size_t(1));
        QCOMPARE(dumped(editor.games()[0]), dumped(Json::parse(expected.toStdString())));
        for (const char* key : FLAT_KEYS) QVERIFY(!json_has(editor.games()[0], key));
    }

    void form_shows_every_field_and_the_build_defaults() {
        Json entry = Json::parse(R"({"id": "g", "name": "G", "version": 7, "type": "steam",
            "categories": ["A", "B"], "dependencies": ["x"], "runtime": "java-17", "steam_app_id": 12,
            "description": "Text", "builds": {"linux": {"download": "l.zip", "executable": "run.sh"}}})");
        entry["cover"] = "https://x/c.png";
        Editor editor(Json::array({entry}));
        QWidget* form = editor.form("catalog_edit", 0);
        QVERIFY(form);
        // The number 7 is shown as "7" and the list as "A, B". The build fields first belong to a
        // system this entry has no build for, hence the empty download and the default "zip"; the
        // Linux values appear after the choice below.
        const std::pair<const char*, const char*> shown[] = {{"game_id", "g"},
                                                             {"game_name", "G"},
                                                             {"game_version", "7"},
                                                             {"game_categories", "A, B"},
                                                             {"game_cover", "https://x/c.png"},
                                                             {"game_dependencies", "x"},
                                                             {"game_runtime", "java-17"},
                                                             {"game_steam_app_id", "12"},
                                                             {"build_download", ""},
                                                             {"build_archive_type", "zip"}};
        for (const auto& [name, text] : shown) QCOMPARE(field(form, name), QString::fromUtf8(text));
        QCOMPARE(form->findChild<QPlainTextEdit*>(QStringLiteral("game_description"))->toPlainText(),
                 QStringLiteral("Text"));
        choose(form, "build_os", QStringLiteral("linux"));
        QCOMPARE(field(form, "build_download"), QStringLiteral("l.zip"));
        QCOMPARE(field(form, "build_executable"), QStringLiteral("run.sh"));
        QCOMPARE(field(form, "build_sha256"), QString());
        save_screen(form, QStringLiteral("game_form_edit"));
        // Cancel closes without storing.
        type_into(form, "game_name", QStringLiteral("Not kept"));
        QPointer<QWidget> open(form);
        // Nothing in this case answers a question, so it counts on Cancel closing the form at once
        // in spite of the typed name.
        click(form, "game_cancel");
        QTRY_VERIFY(open.isNull());
        QCOMPARE(editor.games()[0]["name"], Json("G"));
        QCOMPARE(editor.editor->status_text(), QStringLiteral("No unpublished changes."));
    }

    // Qt reports 120 for one step of a usual wheel, negative when turning down. So -360 is three
    // units down and 240 two units up, while -15, an eighth of a step, is raised to a whole unit
    // instead of being lost.
    void wheel_scrolls_the_form_data() {
        QTest::addColumn<int>("delta");
        QTest::addColumn<int>("units");  // positive: down
        QTest::newRow("one step down") << -120 << 1;
        QTest::newRow("three steps down") << -360 << 3;
        QTest::newRow("a small touchpad delta, still one unit") << -15 << 1;
        QTest::newRow("two steps up") << 240 << -2;
    }
    void wheel_scrolls_the_form() {
        QFETCH(int, delta);
        QFETCH(int, units);
        Editor editor(sample_games());
        QWidget* form = editor.form("catalog_add");
        QVERIFY(form);
        form->resize(830, 400);  // so the fields overflow
        QScrollBar* bar =
            form->findChild<QScrollArea*>(QStringLiteral("game_form_scroll"))->verticalScrollBar();
        // The layout settles in the event loop, so the range is waited for. Starting at 5 units,
        // the rows end between 3 and 8; a range of more than 10 keeps the bar's ends from clipping
        // a result and hiding a wrong step.
        QTRY_VERIFY(bar->maximum() > 10 * GameForm::SCROLL_UNIT);
        bar->setValue(5 * GameForm::SCROLL_UNIT);
        // Over a read-only choice, which would otherwise take the wheel itself.
        auto* over = form->findChild<QComboBox*>(QStringLiteral("game_type"));
        const QString before = over->currentText();
        const QPointF at(over->rect().center());
        // The pixel delta is left empty and the angle delta carries the movement, as from an
        // ordinary wheel.
        QWheelEvent wheel(at, over->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        // Sent straight to the choice, the event is handled before the call returns, so the bar
        // can be compared without waiting.
        QApplication::sendEvent(over, &wheel);
        QCOMPARE(bar->value(), (5 + units) * GameForm::SCROLL_UNIT);
        QCOMPARE(over->currentText(), before);
        form->close();
    }

    void remove_asks_and_forms_keep_their_entry() {
        DialogRecorder dialogs;
        Editor editor(sample_games());
        // Opened before the removal on purpose: its entry moves from position 3 to 2 while the
        // form is open.
        QWidget* form = editor.form("catalog_edit", 3);  // "tycoon", at position 3
        QVERIFY(form);
        dialogs.answer_yes = false;
        editor.select(0);
        click(editor.window, "catalog_remove");
        QCOMPARE(dialogs.texts(dialogs::Kind::yes_no),
                 QStringList{
                     "Remove this entry from the draft? Uploaded files and player installations are kept."});
        QCOMPARE(editor.games().size(), std::size_t(4));
        dialogs.answer_yes = true;
        // The "no" left row 0 selected, so the same click asks again about "alpha", and this time
        // the entry goes.
        click(editor.window, "catalog_remove");
        QCOMPARE(editor.games().size(), std::size_t(3));
        QCOMPARE(editor.games()[0]["id"], Json("mc"));
        QCOMPARE(editor.editor->status_text(), QStringLiteral("Unpublished changes · publish when ready."));
        // The open form still stores into its own entry, now at position 2.
        type_into(form, "game_name", QStringLiteral("Mine Tycoon Deluxe"));
        // A form that had kept the number 3 would now point past the end of three entries. The new
        // name must land at position 2, and the neighbour at position 1 must keep its own.
        click(form, "game_save");
        QCOMPARE(editor.games().size(), std::size_t(3));
        QCOMPARE(editor.games()[2]["name"], Json("Mine Tycoon Deluxe"));
        QCOMPARE(editor.games()[1]["name"], Json("Große Fahrt"));
        // Without a selection the buttons do nothing.
        editor.table()->clearSelection();
        // The number of requests so far. The three buttons may add none, neither a question nor an
        // error.
        const int asked = int(dialogs.asked.size());
        for (const char* button : {"catalog_edit", "catalog_duplicate", "catalog_remove"})
            click(editor.window, button);
        QCOMPARE(int(dialogs.asked.size()), asked);
        QVERIFY(!newest_window(QStringLiteral("game_form")));
    }

    void two_editors_the_second_refused_and_two_publishes_in_a_row() {
        DialogRecorder dialogs;
        DemoLibrary server;
        AdminClient admin;
        sign_in_admin(admin, server);
        // Both editors are loaded before the first publish and so hold the same revision, which
        // makes the second one outdated later on.
        Editor first(admin);
        Editor second(admin);
        QVERIFY(first.editor && second.editor);
        const Json loaded = first.editor->record()["revision"];
        QCOMPARE(second.editor->record()["revision"], loaded);
        // The server's own number of entries, measured and not assumed, so later sizes are stated
        // relative to it.
        const std::size_t demo = first.games().size();
        QVERIFY(demo > 0);

        first.add(QStringLiteral("first-add"), QStringLiteral("First Add"));
        first.publish(dialogs);
        QCOMPARE(dialogs.texts(dialogs::Kind::yes_no),
                 QStringList{"Publish this catalogue to everyone? A backup is retained automatically."});
        QCOMPARE(dialogs.texts(dialogs::Kind::error), QStringList());
        QCOMPARE(first.editor->status_text(), QStringLiteral("Published successfully · backup saved."));
        const Json published = first.editor->record()["revision"];
        QVERIFY(published != loaded);
        // The member catalogue of this client follows the publish.
        QTRY_VERIFY_WITH_TIMEOUT(admin.app->games.size() == demo + 1, 30000);
        QCOMPARE(admin.app->games.back()["id"], Json("first-add"));

        // The same window publishes again with the revision it got back.
        first.add(QStringLiteral("second-add"), QStringLiteral("Second Add"));
        QCOMPARE(first.editor->status_text(), QStringLiteral("Unpublished changes · publish when ready."));
        first.publish(dialogs);
        QCOMPARE(dialogs.texts(dialogs::Kind::error), QStringList());
        QVERIFY(first.editor->record()["revision"] != published);
        // publish waits for a changed revision or an error. As no error follows, the server gave a
        // new revision even to the same content.
        first.publish(dialogs);  // unchanged, still accepted
        QCOMPARE(dialogs.texts(dialogs::Kind::error), QStringList());

        // The window opened before those publishes is refused and keeps its edits.
        second.add(QStringLiteral("late-add"), QStringLiteral("Late Add"));
        second.publish(dialogs);
        const QStringList errors = dialogs.texts(dialogs::Kind::error);
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.front().startsWith(QLatin1String("This document was changed since you opened it")),
                 qPrintable(errors.front()));
        // A refusal leaves the old revision in place, and the draft holds the demo entries plus
        // "late-add" but not the two added by the first editor: nothing was merged or reloaded
        // behind the user's back.
        QCOMPARE(second.editor->record()["revision"], loaded);
        QCOMPARE(second.games().size(), demo + 1);
        QCOMPARE(second.games().back()["id"], Json("late-add"));
        QCOMPARE(second.editor->status_text(), QStringLiteral("Unpublished changes · publish when ready."));
        QVERIFY(second.window->isVisible());
    }

    // Closing the editor while Publish runs neither hides a refusal nor skips
    // the library's reload after a publish that went through.
    void publish_result_arrives_after_the_editor_closed() {
        DemoLibrary server;
        AdminClient admin;
        sign_in_admin(admin, server);
        const std::size_t demo = admin.app->games.size();
        // Held by pointer so that it can be destroyed at a chosen moment in the middle of the
        // case. It keeps the revision from before the publish below, which is why its own publish
        // is refused.
        auto stale = std::make_unique<Editor>(admin);  // opened before the publish below
        {
            Editor editor(admin);
            editor.add(QStringLiteral("closed-add"), QStringLiteral("Closed Add"));
            BoxWatch yes;  // answers the question with its Yes
            click(editor.window, "catalog_publish");
            QTRY_COMPARE(yes.questions, 1);
            // The question has been answered, so the publish is under way. The library must still
            // grow by one entry although the window that started it has closed.
            editor.window->close();  // before the reply is taken
            editor.window = nullptr;
            QTRY_VERIFY_WITH_TIMEOUT(admin.app->games.size() == demo + 1, 30000);
            QCOMPARE(admin.app->games.back()["id"], Json("closed-add"));
            QVERIFY(!yes.closed);  // no box but the question
        }
        stale->add(QStringLiteral("late-add"), QStringLiteral("Late Add"));
        BoxWatch watch;
        click(stale->window, "catalog_publish");
        QTRY_COMPARE(watch.questions, 1);
        // The destructor sets its own hook while it closes the window and removes it again. The
        // refusal handled afterwards is therefore a real box, which `watch` can see.
        stale.reset();  // closed before the refusal is taken
        QTRY_VERIFY(watch.closed);
        QVERIFY2(watch.text.startsWith(QLatin1String("This document was changed since you opened it")),
                 qPrintable(watch.text));
        // The editor that would have owned the box is gone, so the box belongs to the main window
        // instead.
        QCOMPARE(watch.owner, QStringLiteral("oxle_root"));
        QCOMPARE(admin.app->games.size(), demo + 1);
    }

    void published_entry_reaches_a_member() {
        // Held in an optional so that it can be ended halfway: it records dialogs while the entry
        // is made and must be gone before the publish question, which is to be a real box.
        std::optional<DialogRecorder> answers(std::in_place);
        DemoLibrary server;
        AdminClient admin;
        sign_in_admin(admin, server);
        admin.app->navigate(QStringLiteral("Administration"));
        QTRY_VERIFY(admin.find<QPushButton>("tool_catalog") != nullptr);
        // Opened with a click on the tool's button in the Administration view, not through the
        // Editor helper, so the way from the page to the published entry is covered as a whole.
        QTest::mouseClick(admin.find<QPushButton>("tool_catalog"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(newest_window(QStringLiteral("catalog_editor")) != nullptr, 30000);
        QWidget* window = newest_window(QStringLiteral("catalog_editor"));
        auto* editor = window->findChild<CatalogEditor*>();

        QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("catalog_add")), Qt::LeftButton);
        QTRY_VERIFY(newest_window(QStringLiteral("game_form")) != nullptr);
        QWidget* form = newest_window(QStringLiteral("game_form"));
        type_into(form, "game_id", QStringLiteral("lantern-bay"));
        type_into(form, "game_name", QStringLiteral("Lantern Bay"));
        type_into(form, "game_categories", QStringLiteral("Puzzle, Cozy"));
        // The build is given for the system the test runs on, because the member's client below
        // runs on that same system.
        choose(form, "build_os", QString::fromStdString(CURRENT_OS));
        type_into(form, "build_download", QStringLiteral("downloads/lantern/Lantern Bay.zip"));
        type_into(form, "build_executable", QStringLiteral("harbor"));
        QPointer<QWidget> open(form);
        click(form, "game_save");
        QTRY_VERIFY(open.isNull());

        // The publish question is a real box; the answer comes from a click on it.
        answers.reset();
        YesToTheBox yes;
        click(window, "catalog_publish");
        // A second box, such as an error, ends the wait as well, and its text is printed with the
        // status, so a refused publish is explained without waiting out the 30 seconds.
        QTRY_VERIFY2_WITH_TIMEOUT(
            editor->status_text() == QString::fromUtf8(CatalogEditor::PUBLISHED) || yes.texts.size() > 1,
            qPrintable(yes.texts.join(QLatin1String(" | ")) + QLatin1String(" / ") + editor->status_text()),
            30000);
        QCOMPARE(yes.titles, QStringList{"Publish catalogue"});
        QCOMPARE(yes.texts,
                 QStringList{"Publish this catalogue to everyone? A backup is retained automatically."});
        save_screen(window, QStringLiteral("catalog_editor_published"));

        // A separate client signed in as a member reads the entry from the server, so nothing kept
        // in the administrator's client can make the checks pass.
        AdminClient member;
        sign_in_member(member, server);
        const Json entry = demo_entry(*member.app, "lantern-bay");
        QCOMPARE(entry["name"], Json("Lantern Bay"));
        QCOMPARE(entry["categories"], Json::array({"Puzzle", "Cozy"}));
        // The typed path "downloads/lantern/Lantern Bay.zip" is stored as an API address: each "/"
        // becomes %2F and the blank becomes "+".
        QCOMPARE(entry["builds"][CURRENT_OS]["download"],
                 Json("/api/v2/files?path=downloads%2Flantern%2FLantern+Bay.zip"));
        bool listed = false;
        // Being in the catalogue is not enough: the entry also has to be in the filtered list of
        // the member's client.
        for (const Json* game : member.app->filtered_games())
            listed = listed || (*game)["id"] == "lantern-bay";
        QVERIFY(listed);
    }

    void editor_lists_problems_and_publishes_nothing_while_one_remains() {
        DialogRecorder dialogs;
        DemoLibrary server;
        AdminClient admin;
        sign_in_admin(admin, server);
        Editor editor(admin);
        QVERIFY(editor.editor);
        auto* problems = editor.window->findChild<QListWidget*>(QStringLiteral("catalog_problems"));
        QVERIFY(problems);
        QVERIFY(problems->isHidden());  // the demo catalogue is fine
        const Json loaded = editor.editor->record()["revision"];
        // Problem lines count entries from 1 and a new entry goes to the end, so its number is the
        // present size plus one.
        const std::size_t position = editor.games().size() + 1;

        // An entry typed with a hash too short and a download that leaves the API.
        QWidget* form = editor.form("catalog_add");
        QVERIFY(form);
        type_into(form, "game_id", QStringLiteral("harbour"));
        type_into(form, "game_name", QStringLiteral("Harbour"));
        choose(form, "build_os", QStringLiteral("linux"));
        // The address begins like one of the API's own, but its \"..\" segments climb out of it,
        // so checking the beginning alone would let it pass.
        type_into(form, "build_download", QStringLiteral("/api/v2/../../etc/passwd"));
        type_into(form, "build_sha256", QStringLiteral("abc123"));
        // The form lists them as they are typed, field by field.
        auto* form_problems = form->findChild<QListWidget*>(QStringLiteral("game_form_problems"));
        QVERIFY(form_problems);
        QTRY_COMPARE(form_problems->count(), 2);
        QVERIFY(form_problems->isVisible());
        QVERIFY2(form_problems->item(0)->text().startsWith(QLatin1String("builds.linux.download: ")),
                 qPrintable(form_problems->item(0)->text()));
        QCOMPARE(form_problems->item(1)->text(),
                 QStringLiteral("builds.linux.sha256: The SHA-256 must be 64 hexadecimal digits."));
        save_screen(form, QStringLiteral("game_form_problems"));
        QPointer<QWidget> open(form);
        click(form, "game_save");
        QTRY_VERIFY(open.isNull());  // the draft may hold them; publishing may not

        const QString entry = QStringLiteral("Entry %1 (\"harbour\"), ").arg(position);
        QCOMPARE(
            editor.editor->problem_lines(),
            (QStringList{entry + QStringLiteral("builds.linux.download: The address holds a \".\" or "
                                                "\"..\" segment."),
                         entry + QStringLiteral("builds.linux.sha256: The SHA-256 must be 64 hexadecimal "
                                                "digits.")}));
        QVERIFY(problems->isVisible());
        auto* heading = editor.window->findChild<QLabel*>(QStringLiteral("catalog_problems_heading"));
        QVERIFY(
            heading->text().startsWith(QLatin1String("The draft has 2 problems to mend before publishing")));
        save_screen(editor.window, QStringLiteral("catalog_editor_problems"));

        // Publish asks nothing and sends nothing.
        click(editor.window, "catalog_publish");
        // The problems are checked before the question, so there is one error and no yes-or-no
        // request.
        QCOMPARE(dialogs.texts(dialogs::Kind::yes_no), QStringList());
        QCOMPARE(
            dialogs.texts(dialogs::Kind::error),
            QStringList{"The draft has 2 problems to mend before publishing; each is listed in the editor "
                        "with its entry and field."});
        // Asked from the server itself: the unchanged revision there shows that nothing was sent,
        // which the editor's own record could not prove.
        QCOMPARE(fetch_catalog_revision(*admin.app), loaded);
        QCOMPARE(editor.editor->record()["revision"], loaded);

        // Return on a problem opens its entry; mended, the list goes and the publish goes through.
        const auto before = windows_named(QStringLiteral("game_form"));
        problems->setFocus();
        // Row 1 is the hash problem. Both lines belong to the same entry, so the form that opens
        // must be the one for "harbour".
        problems->setCurrentRow(1);
        QTest::keyClick(problems, Qt::Key_Return);
        form = opened(QStringLiteral("game_form"), before);
        QVERIFY(form);
        QCOMPARE(field(form, "game_id"), QStringLiteral("harbour"));
        // The build fields need the system chosen again, since this is a new form and not the one
        // the entry was typed in.
        choose(form, "build_os", QStringLiteral("linux"));
        type_into(form, "build_download", QStringLiteral("downloads/linux/Harbour.zip"));
        // Sixty-four times "c", a valid hexadecimal digit, gives a hash of the right length and
        // alphabet; the address is mended one line earlier, and both problems must go.
        type_into(form, "build_sha256", QString(64, QLatin1Char('c')));
        QTRY_COMPARE(form->findChild<QListWidget*>(QStringLiteral("game_form_problems"))->count(), 0);
        open = form;
        click(form, "game_save");
        QTRY_VERIFY(open.isNull());
        QCOMPARE(editor.editor->problem_lines(), QStringList());
        QVERIFY(problems->isHidden());
        editor.publish(dialogs);
        // One question in the whole case: the refused attempt added none.
        QCOMPARE(dialogs.texts(dialogs::Kind::yes_no).size(), 1);
        QCOMPARE(editor.editor->status_text(), QStringLiteral("Published successfully · backup saved."));
        QVERIFY(fetch_catalog_revision(*admin.app) != loaded);
    }

    void form_opens_a_megabyte_description_on_one_line_and_keeps_it() {
        // 1,048,576 characters without a line break. A blank at 9, 19, 29 and so on makes words of
        // nine letters, so there are places where the shown text can be broken.
        std::string line(1 << 20, 'w');
        for (std::size_t at = 9; at < line.size(); at += 10) line[at] = ' ';
        Json games = sample_games();
        games[0]["description"] = line;
        Editor editor(games);
        QWidget* form = editor.form("catalog_edit", 0);
        QVERIFY(form);
        auto* description = form->findChild<QPlainTextEdit*>(QStringLiteral("game_description"));
        int longest = 0;
        // A block's length includes its separator, hence the 1 taken off. The longest shown line
        // must stay within DISPLAY_LINE although the loaded text is a single line.
        for (QTextBlock block = description->document()->begin(); block.isValid(); block = block.next())
            longest = std::max(longest, block.length() - 1);
        QVERIFY2(longest <= DISPLAY_LINE, qPrintable(QString::number(longest)));
        // The count is that of the loaded text, 1 << 20 characters, without the breaks made for
        // showing it.
        QCOMPARE(form->findChild<QLabel*>(QStringLiteral("game_description_count"))->text(),
                 QStringLiteral("1048576 / 65536 characters"));
        save_screen(form, QStringLiteral("game_form_long_description"));
        // Saved unedited, the description is the one loaded, not the one shown.
        type_into(form, "game_version", QStringLiteral("2.0"));
        QPointer<QWidget> open(form);
        click(form, "game_save");
        QTRY_VERIFY(open.isNull());
        // If the form had stored what the field shows, the text would come back with line breaks
        // in it. The version was edited so that the save has a real change to store beside it.
        QCOMPARE(editor.games()[0]["description"], Json(line));
        QCOMPARE(editor.games()[0]["version"], Json("2.0"));
    }

    void form_counts_long_text_and_cuts_nothing() {
        // A name past Qt's 32,767-character cut, as a catalogue may hold it.
        Json games = sample_games();
        games[0]["name"] = std::string(40000, 'n');
        // Exactly at the limit, so the description is no problem, and the name is the one listed
        // below.
        games[0]["description"] = std::string(MAX_DESCRIPTION_CHARACTERS, 'd');
        Editor editor(games);
        QCOMPARE(editor.editor->problem_lines(),
                 QStringList{"Entry 1 (\"alpha\"), name: The text is longer than 200 characters."});
        QWidget* form = editor.form("catalog_edit", 0);
        QVERIFY(form);
        QCOMPARE(field(form, "game_name").size(), 40000);
        auto* name_count = form->findChild<QLabel*>(QStringLiteral("game_name_count"));
        auto* description_count = form->findChild<QLabel*>(QStringLiteral("game_description_count"));
        QVERIFY(name_count && description_count);
        QCOMPARE(name_count->text(), QStringLiteral("40000 / 200 characters"));
        QCOMPARE(description_count->text(), QStringLiteral("65536 / 65536 characters"));

        // Typed: the counter follows each key, and one key over the limit is listed.
        type_into(form, "game_name", QString(200, QLatin1Char('x')));
        QTRY_COMPARE(name_count->text(), QStringLiteral("200 / 200 characters"));
        auto* description = form->findChild<QPlainTextEdit*>(QStringLiteral("game_description"));
        description->setFocus();
        // The cursor goes to the end so that the key is added there and replaces nothing: 65536
        // characters become 65537.
        description->moveCursor(QTextCursor::End);
        QTest::keyClicks(description, QStringLiteral("!"));
        QTRY_COMPARE(description_count->text(), QStringLiteral("65537 / 65536 characters"));
        auto* problems = form->findChild<QListWidget*>(QStringLiteral("game_form_problems"));
        QTRY_COMPARE(problems->count(), 1);
        QCOMPARE(problems->item(0)->text(),
                 QStringLiteral("description: The text is longer than 65536 characters."));
        // Characters, not bytes or UTF-16 units: 200 letters outside the BMP fit the name.
        QString wide;
        // Each of these is one character, but two UTF-16 units and four UTF-8 bytes. Two hundred
        // make a QString of size 400, so a counter built on size() would show twice the limit.
        for (int at = 0; at < 200; ++at) wide += QString::fromUcs4(U"\U0001F3B2", 1);
        auto* name = form->findChild<QLineEdit*>(QStringLiteral("game_name"));
        // Set at once, because keyClicks takes a text one QChar at a time and would split each
        // pair.
        name->setText(wide);
        QTRY_COMPARE(name_count->text(), QStringLiteral("200 / 200 characters"));
        // A pasted text longer than Qt's cut stays whole.
        QApplication::clipboard()->setText(QString(33000, QLatin1Char('p')));
        auto* runtime = form->findChild<QLineEdit*>(QStringLiteral("game_runtime"));
        runtime->setFocus();
        QTest::keyClick(runtime, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(runtime->text().size(), 33000);
        save_screen(form, QStringLiteral("game_form_counters"));
        // The typed changes are not in the draft: closing asks, and is told to discard them.
        dialogs::set_hook([](const dialogs::Request&) { return dialogs::Answer{true, {}}; });
        form->close();
        // Removed again so that the editor's destructor finds no hook and uses its own, and so
        // that later cases get real boxes.
        dialogs::set_hook(nullptr);
    }
};

// Supplies a main function with a QApplication, which the widgets need. The moc output is included
// after it because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(CatalogTest)
#include "catalog_test.moc"
