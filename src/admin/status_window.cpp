// The server status window: what the library server reports about itself.
#include <cmath>

#include <QVBoxLayout>

#include "admin/admin_desk.hpp"
#include "admin/admin_tools.hpp"
#include "client/main.hpp"
#include "transport/endpoints.hpp"
#include "transport/transport.hpp"

namespace oxle {

namespace {

// Asks the server for its status record and shows it as a column of text lines in a window of its
// own. The request yields one JSON object, which is first turned into finished strings and only
// then into labels, so the wording is kept apart from the layout. Plain values are shown as the
// server sent them, while byte counts are checked and scaled to a readable unit. The window is
// built when the reply arrives, and its figures stay as they were at that moment.
QString figure(const Json& status, const char* key) {
    return QString::fromStdString(json_text(status, key));
}

// A size the server sent as anything but a number of bytes (a text, a
// negative, nothing) is not a size: it reads "unknown", never "0.0 B".
QString size_of(const Json& status, const char* key) {
    const Json& value = json_member(status, key);
    // The type is tested first, so get<double> runs only on a number. Writing the range test as a
    // negated >= turns away NaN along with negatives, since every comparison with NaN is false.
    if (!value.is_number() || !(value.get<double>() >= 0) || !std::isfinite(value.get<double>()))
        return QStringLiteral("unknown");
    // Scaled in steps of 1024 with one decimal: 1536 bytes read "1.5 KiB".
    return QString::fromStdString(human(value.get<double>()));
}

QStringList status_lines(const Json& status) {
    // Made ahead of the list because the text decides its own suffix: a real size gets "/s", while
    // "unknown" stands alone.
    const QString ceiling = size_of(status, "download_limit_bps");
    return {
        QStringLiteral("API ") + figure(status, "version"),
        QStringLiteral("%1 games · %2 enabled accounts · %3 open tickets")
            .arg(figure(status, "games"), figure(status, "enabled_users"), figure(status, "open_tickets")),
        QStringLiteral("Free library space: ") + size_of(status, "library_free_bytes"),
        QStringLiteral("Member download ceiling: ") + ceiling +
            (ceiling == QLatin1String("unknown") ? QString() : QStringLiteral("/s")),
        QStringLiteral("Maximum file upload: ") + size_of(status, "max_upload_bytes"),
        QStringLiteral("API uptime: ") + figure(status, "uptime_seconds") + QStringLiteral(" seconds")};
}

void status_window(AdminTools& tools, const Json& reply) {
    QWidget* shown = tools.window(QStringLiteral("Library server status"), QStringLiteral("700x470"),
                                  QStringLiteral("status_window"));
    auto* column = new QVBoxLayout(shown);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    int index = 0;
    for (const QString& line : status_lines(reply)) {
        QLabel* label = App::label(shown, line, 12);
        // Counted up before use, so the names start at status_line_1 and follow the order of the
        // list.
        label->setObjectName(QStringLiteral("status_line_%1").arg(++index));
        label->setWordWrap(true);
        label->setMaximumWidth(640);
        column->addWidget(label);
    }
    column->addSpacing(8);
    QLabel* note =
        App::label(shown,
                   QStringLiteral("These controls manage the game library. They do not execute server "
                                  "shell commands or manage unrelated Docker services."),
                   10, MUTED);
    note->setObjectName(QStringLiteral("status_note"));
    note->setWordWrap(true);
    note->setMaximumWidth(640);
    column->addWidget(note);
    column->addStretch(1);
    shown->show();
}

}  // namespace

void AdminTools::status() {
    auto net = app.net;
    std::weak_ptr<AdminTools> weak = weak_from_this();
    // An absent reply becomes an empty object, so the window still opens and its sizes read
    // "unknown".
    app.async_call([net] { return net->api(endpoints::ADMIN_STATUS).value_or(Json::object()); },
                   [weak](const Json& reply) {
                       // The handler holds only a weak reference: a reply that comes after the
                       // tools are gone is dropped without opening a window.
                       if (auto tools = weak.lock()) status_window(*tools, reply);
                   });
}

}  // namespace oxle
