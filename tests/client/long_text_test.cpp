// Long text from a server never holds the interface thread on layout: lines
// are broken for display so a plain text box lays out only what is visible,
// labels show a cut, and the whole text stays a click away, exactly as sent.
// Each window opens with megabytes on one line; the checks are structural
// (no shown line past the display limit), with one generous bound on a
// posted event being handled after the window opened.
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>

#include "client/details.hpp"
#include "client/long_text.hpp"
#include "support.hpp"

using namespace oxle;
using namespace oxle::test;

namespace {

// Hidden windows are passed over, so one that was closed but not yet destroyed does not count as
// open. If several visible windows share the name, the last one in the list is returned; if none
// does, the result is null.
QWidget* window_named(const QString& name) {
    QWidget* found = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == name && widget->isVisible()) found = widget;
    return found;
}

// Keeps the test functions apart, since window_named searches the whole application and would
// otherwise find a window left by an earlier test. A widget that deletes itself on close does so
// through a posted DeferredDelete event, so those events are delivered here, after the loop, while
// no pointer from the list is still in use.
void close_all() {
    const QStringList names{"details_window", "whole_text_window", "changelog_window", "ticket_window"};
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (names.contains(widget->objectName())) widget->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Words of letters and blanks, one line: what a hostile server sends.
QString one_line(qsizetype size, QChar fill = QLatin1Char('w')) {
    QString text(size, fill);
    // Each group is nine letters and a blank: a size of 25 puts blanks at 9 and 19 and ends in
    // five letters. A size that is a multiple of ten ends in a blank, which matters to the tests
    // that compare copied text.
    for (qsizetype at = 9; at < size; at += 10) text[at] = QLatin1Char(' ');
    return text;
}

// The longest block a plain text box holds, in code units.
int longest_block(QPlainTextEdit* box) {
    int longest = 0;
    // QTextBlock::length counts the block's closing separator too, hence the minus one. An empty
    // box has one block of length 1 and gives 0.
    for (QTextBlock block = box->document()->begin(); block.isValid(); block = block.next())
        longest = std::max(longest, block.length() - 1);
    return longest;
}

// A posted event is handled within a generous bound once a window is open.
bool answers_posted_events() {
    bool handled = false;
    // The zero timer can fire only when the event loop runs, and qWaitFor runs that same loop
    // along with the layout and paint work of the new window. Work that keeps the thread busy
    // therefore delays the flag as well.
    QTimer::singleShot(0, qApp, [&handled] { handled = true; });
    return QTest::qWaitFor([&handled] { return handled; }, 5000);
}

}  // namespace

// One client serves every test function. Each opens its window through app(), finds the widgets by
// object name and leaves the closing to cleanup(), which Qt Test runs after each function and
// after each data row.
class LongTextTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Client> client;
    App& app() { return *client->app; }

  private slots:
    void initTestCase() { client = std::make_unique<Client>(); }
    void cleanup() { close_all(); }
    void cleanupTestCase() { client.reset(); }

    void long_lines_are_broken_for_display_only_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("short lines stay") << QStringLiteral("one\ntwo three\n\nfour");
        // The boundary case: a line of exactly DISPLAY_LINE units is allowed and must come back
        // unchanged.
        QTest::newRow("a line at the limit stays") << QString(DISPLAY_LINE, QLatin1Char('a'));
        QTest::newRow("one long line of words") << one_line(DISPLAY_LINE * 5 + 7);
        // With no blank to break at, the break has to fall inside the run. 3 * DISPLAY_LINE + 1
        // units cannot fit in three lines, so at least four are needed.
        QTest::newRow("one long line without blanks") << QString(DISPLAY_LINE * 3 + 1, QLatin1Char('x'));
        QString pairs;
        // This character lies outside the basic plane and takes two UTF-16 code units, so the row
        // holds 4 * DISPLAY_LINE units although the loop counts to only twice the limit.
        for (int at = 0; at < DISPLAY_LINE * 2; ++at) pairs += QString::fromUcs4(U"\U0001F3B2", 1);
        QTest::newRow("surrogate pairs are never split") << pairs;
        QTest::newRow("long lines between short ones")
            << QStringLiteral("head\n") + one_line(DISPLAY_LINE * 2) + QStringLiteral("\n\ntail\n");
    }
    void long_lines_are_broken_for_display_only() {
        QFETCH(QString, text);
        const QString shown = break_long_lines(text);
        for (const QString& line : shown.split(QLatin1Char('\n'))) {
            QVERIFY2(line.size() <= DISPLAY_LINE, qPrintable(QString::number(line.size())));
            // A break inside a pair would leave its second half at the start of the next line, so
            // looking at the first unit of each line is enough.
            if (!line.isEmpty()) QVERIFY(!line.front().isLowSurrogate());
        }
        // Only line breaks were added, each where a line was too long.
        QString without = shown;
        // QString::remove changes the string in place, so both sides are copies; text and shown
        // are still needed for the line count below.
        QString original = text;
        QCOMPARE(without.remove(QLatin1Char('\n')), original.remove(QLatin1Char('\n')));
        // An equal number of lines means no break was added, and then the result must equal the
        // input, including the position of its own line breaks and empty lines.
        if (text.split(QLatin1Char('\n')).size() == shown.split(QLatin1Char('\n')).size())
            QCOMPARE(shown, text);
    }

    void details_open_with_a_megabyte_description() {
        // 1 << 20 is 1,048,576 code units on one line. The name below is just as long, so the
        // title label and the window title are put to the test along with the description.
        const QString description = one_line(1 << 20);
        const Json game{{"id", "vast"},
                        {"name", one_line(1 << 20, QLatin1Char('n')).toStdString()},
                        {"type", "hosted"},
                        {"description", description.toStdString()}};
        app().details_window().open(game);
        QWidget* window = window_named(QStringLiteral("details_window"));
        QVERIFY(window);
        QVERIFY(answers_posted_events());
        // The labels hold a cut: a few thousand characters, not a megabyte.
        auto* shown = window->findChild<QLabel*>(QStringLiteral("details_description"));
        QVERIFY(shown);
        QVERIFY2(shown->text().size() < 10000, qPrintable(QString::number(shown->text().size())));
        QVERIFY(shown->text().endsWith(QStringLiteral("\u00a0…")));
        // The cut ends in two characters, a no-break space and an ellipsis. With the display
        // breaks removed and those two chopped off, what is left must be the exact beginning of
        // the description.
        QVERIFY(description.startsWith(QString(shown->text()).remove(QLatin1Char('\n')).chopped(2)));
        QVERIFY(window->findChild<QLabel*>(QStringLiteral("details_title"))->text().size() < 1000);
        QVERIFY(window->windowTitle().size() < 1000);
        save_screen(window, QStringLiteral("details_long_description"));

        // The whole description, in a box that lays out only what is visible.
        auto* all = window->findChild<QPushButton*>(QStringLiteral("details_description_all"));
        QVERIFY(all);
        QTest::mouseClick(all, Qt::LeftButton);
        QTRY_VERIFY(window_named(QStringLiteral("whole_text_window")));
        QWidget* whole = window_named(QStringLiteral("whole_text_window"));
        auto* box = whole->findChild<QPlainTextEdit*>(QStringLiteral("whole_text"));
        QVERIFY(box && box->isReadOnly());
        // The box holds the text with display breaks in it, while the copy button below must still
        // put the description on the clipboard without them.
        QVERIFY(longest_block(box) <= DISPLAY_LINE);
        QVERIFY(answers_posted_events());
        save_screen(whole, QStringLiteral("details_whole_description"));
        QTest::mouseClick(whole->findChild<QPushButton*>(QStringLiteral("whole_text_copy")), Qt::LeftButton);
        QCOMPARE(QApplication::clipboard()->text(), description);
    }

    void short_description_is_shown_whole() {
        const Json game{{"id", "small"}, {"name", "Small"}, {"description", "A short text."}};
        app().details_window().open(game);
        QWidget* window = window_named(QStringLiteral("details_window"));
        QVERIFY(window);
        QCOMPARE(window->findChild<QLabel*>(QStringLiteral("details_description"))->text(),
                 QStringLiteral("A short text."));
        // The button for the whole text exists only when the label shows a cut, so a text that
        // fits must not have one.
        QVERIFY(!window->findChild<QPushButton*>(QStringLiteral("details_description_all")));
    }

    void changelog_of_a_long_line_opens_and_copies_whole() {
        // 250 * 1024 is 256,000 units, a multiple of ten, so the line ends in a blank. The copy
        // must keep that blank ahead of the two line breaks that close the entry.
        const QString line = one_line(250 * 1024);
        const Json game{{"id", "logged"}, {"name", "Logged"}, {"changelog", line.toStdString()}};
        app().changelog_dialog(game);
        QWidget* window = window_named(QStringLiteral("changelog_window"));
        QVERIFY(window);
        auto* box = window->findChild<QPlainTextEdit*>(QStringLiteral("changelog_text"));
        QVERIFY(box);
        QVERIFY(longest_block(box) <= DISPLAY_LINE);
        QVERIFY(answers_posted_events());
        save_screen(window, QStringLiteral("changelog_long_line"));
        auto* copy = window->findChild<QPushButton*>(QStringLiteral("changelog_copy"));
        QVERIFY(copy);
        QTest::mouseClick(copy, Qt::LeftButton);
        QCOMPARE(QApplication::clipboard()->text(), line + QStringLiteral("\n\n"));
    }

    void conversation_of_seven_megabytes_on_one_line() {
        const QString body = one_line(7 * 1000 * 1000);
        const Json ticket{
            {"id", 7},
            {"subject", one_line(1 << 20, QLatin1Char('s')).toStdString()},
            {"kind", "bug"},
            {"status", "new"},
            {"messages",
             Json::array({Json{{"username", "visitor"}, {"role", "member"}, {"body", body.toStdString()}},
                          Json{{"username", "admin"}, {"role", "admin"}, {"body", "Short reply."}}})}};
        app().ticket_window(ticket);
        QWidget* window = window_named(QStringLiteral("ticket_window"));
        QVERIFY(window);
        auto* transcript = window->findChild<QPlainTextEdit*>(QStringLiteral("ticket_transcript"));
        QVERIFY(transcript);
        QVERIFY(longest_block(transcript) <= DISPLAY_LINE);
        // The short reply comes after the seven megabytes, so finding it at the very end shows
        // that the long body did not cut off the messages behind it.
        QVERIFY(transcript->toPlainText().endsWith(QStringLiteral("admin (admin)\nShort reply.\n\n")));
        QVERIFY(window->findChild<QLabel*>(QStringLiteral("ticket_subject"))->text().size() < 1000);
        QVERIFY(answers_posted_events());
        save_screen(window, QStringLiteral("conversation_long_line"));
        auto* copy = window->findChild<QPushButton*>(QStringLiteral("ticket_copy"));
        QVERIFY(copy);
        QTest::mouseClick(copy, Qt::LeftButton);
        // Each message is copied as name and role, a line break, the body and an empty line. The
        // body appears here without display breaks, and its final blank is kept because 7,000,000
        // is a multiple of ten.
        QCOMPARE(QApplication::clipboard()->text(),
                 QStringLiteral("visitor (member)\n") + body +
                     QStringLiteral("\n\nadmin (admin)\nShort reply.\n\n"));
    }
};

QTEST_MAIN(LongTextTest)
#include "long_text_test.moc"
