// The audit windows: one page of the server's audit events each, newest
// first, with a way to the next older page when this one is full.
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "admin/admin_desk.hpp"
#include "client/long_text.hpp"
#include "client/main.hpp"
#include "transport/endpoints.hpp"
#include "transport/transport.hpp"

namespace oxle {

namespace {

// Shows a page of audit events as read-only text. admin_audit() fetches the page in a worker and
// passes it to audit_window() if it is a list; audit_text() turns it into one string. A full page
// gets a button that calls admin_audit() again with the id of its last event, so paging goes on
// until a page comes back short.
QString audit_text(const Json& events) {
    QString text;
    for (const Json& event : events) {
        // One arg() call with four texts replaces the markers in a single pass. Chained calls
        // would take a "%1" inside an event's detail for a marker.
        text += QStringLiteral("#%1  User %2  %3\n%4\n\n")
                    .arg(QString::fromStdString(json_text(event, "id")),
                         QString::fromStdString(json_text(event, "user_id")),
                         QString::fromStdString(json_text(event, "action")),
                         QString::fromStdString(json_text(event, "detail")));
    }
    return text;
}

// "Consolas" where it exists, otherwise the system's fixed-width family.
QFont audit_font() {
    QFont font(QStringLiteral("Consolas"), 10);
    // QFont repeats the family asked for, QFontInfo tells the one the system matched; they differ
    // when Consolas is not installed.
    if (QFontInfo(font).family() != font.family()) {
        font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        // The system font comes with a size of its own, so the size is set again.
        font.setPointSize(10);
    }
    return font;
}

}  // namespace

// 0 stands for "no bound" and picks the address without one; other values are sent as the id to
// page from.
void AdminDesk::admin_audit(std::int64_t before) {
    const std::string path =
        before != 0 ? endpoints::admin_audit(std::to_string(before)) : endpoints::admin_audit();
    auto net = app_.net;
    app_.async_call([net, path] { return net->api(path).value_or(Json::array()); },
                    [this](const Json& events) {
                        if (!events.is_array()) {
                            app_.show_error(QStringLiteral("The server's audit events could not be read."));
                            return;
                        }
                        audit_window(events);
                    });
}

void AdminDesk::audit_window(const Json& events) {
    QWidget* window =
        app_.window(QStringLiteral("audit_window"),
                    QStringLiteral("Server audit · authorisations, not completed downloads"), 880, 540);
    auto* column = new QVBoxLayout(window);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(12);
    auto* area = new QPlainTextEdit(window);
    area->setObjectName(QStringLiteral("audit_text"));
    area->setAccessibleName(QStringLiteral("Audit events"));
    area->setReadOnly(true);
    area->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    area->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    area->setFont(audit_font());
    area->setStyleSheet(
        QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: none; }").arg(SIDE, TEXT));
    // Plain text: whatever the server wrote is shown as itself.
    const QString text = audit_text(events);
    const bool broken = set_display_text(area, text);
    column->addWidget(area, 1);
    if (broken) {
        // Long details are broken for display; the button copies the page whole.
        column->addWidget(copy_text_button(app_, window, QStringLiteral("Copy events"), text, "audit_copy"),
                          0, Qt::AlignRight);
    }
    // If 200 events end with id 801, the button asks for those before 801; with 199 there is no
    // button. The size test also means back() is not called on an empty list.
    if (events.size() == AUDIT_PAGE) {
        const Json& last = json_member(events.back(), "id");
        const std::int64_t oldest = last.is_number_integer() ? last.get<std::int64_t>() : 0;
        // The id is captured by value because `events` belongs to the reply and is gone by the
        // time of a click.
        auto* older =
            app_.button(window, QStringLiteral("Older events"), [this, oldest] { admin_audit(oldest); });
        older->setObjectName(QStringLiteral("audit_older"));
        column->addWidget(older, 0, Qt::AlignLeft);
    }
    window->show();
}

}  // namespace oxle
