// The shell: sidebar with the sections, header with the heading and the
// queue summary, the content area and the status line; and section switching.
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "client/main.hpp"
#include "transport/transport.hpp"

namespace oxle {

namespace {
QString user_text(const Json& user, const char* key) {
    if (!user.contains(key)) return {};
    const Json& value = user[key];
    if (value.is_string()) return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(value.dump());
}
}  // namespace

void App::shell() {
    clear(body);
    ++generation;
    nav_buttons.clear();
    auto* row = new QHBoxLayout(body);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    auto* sidebar = new QFrame(body);
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setStyleSheet(QStringLiteral("#sidebar { background: %1; }").arg(SIDE));
    sidebar->setFixedWidth(210);
    row->addWidget(sidebar);
    auto* side = new QVBoxLayout(sidebar);
    side->setContentsMargins(16, 24, 16, 24);
    side->setSpacing(0);
    side->addWidget(label(sidebar, QStringLiteral("O X L E"), 25));
    side->addWidget(label(sidebar, QStringLiteral("GAME LIBRARY"), 9, GREEN));
    side->addSpacing(30);

    QStringList names{QStringLiteral("Library"),  QStringLiteral("Minecraft"),   QStringLiteral("Downloads"),
                      QStringLiteral("Messages"), QStringLiteral("Collections"), QStringLiteral("Settings")};
    if (user.value("role", Json()) == Json("admin")) names << QStringLiteral("Administration");
    for (const QString& name : names) {
        auto* nav = button(sidebar, name, [this, name] { navigate(name); });
        nav->setObjectName(QStringLiteral("nav_") + name);
        side->addSpacing(3);
        side->addWidget(nav);
        side->addSpacing(3);
        nav_buttons.emplace_back(name, nav);
    }
    side->addStretch(1);
    auto* who = label(sidebar, user_text(user, "username") + QStringLiteral("\n") + user_text(user, "role"),
                      10, MUTED);
    who->setObjectName(QStringLiteral("user_label"));
    who->setAlignment(Qt::AlignLeft);
    side->addWidget(who);
    side->addSpacing(12);
    auto* leave = button(sidebar, QStringLiteral("Sign out"), [this] { sign_out(); });
    leave->setObjectName(QStringLiteral("signout_button"));
    side->addWidget(leave);

    auto* main_area = new QFrame(body);
    main_area->setObjectName(QStringLiteral("main_area"));
    main_area->setStyleSheet(QStringLiteral("#main_area { background: %1; }").arg(BG));
    row->addWidget(main_area, 1);
    auto* column = new QVBoxLayout(main_area);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget(main_area);
    auto* header_row = new QHBoxLayout(header);
    header_row->setContentsMargins(28, 20, 28, 20);
    heading = label(header, QStringLiteral("Library"), 23);
    heading->setObjectName(QStringLiteral("heading"));
    queue_label = label(header, QStringLiteral("Queue is clear"), 10, MUTED);
    queue_label->setObjectName(QStringLiteral("queue_label"));
    header_row->addWidget(heading);
    header_row->addStretch(1);
    header_row->addWidget(queue_label);
    column->addWidget(header);

    auto* content_holder = new QWidget(main_area);
    auto* content_margins = new QVBoxLayout(content_holder);
    content_margins->setContentsMargins(28, 0, 28, 0);
    content = new QWidget(content_holder);
    content->setObjectName(QStringLiteral("content"));
    content_margins->addWidget(content);
    column->addWidget(content_holder, 1);

    status_label = label(main_area, status, 10, MUTED);
    status_label->setObjectName(QStringLiteral("status_line"));
    status_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    status_label->setContentsMargins(28, 10, 28, 10);
    column->addWidget(status_label);

    set_status(QStringLiteral("Connected · ") + QString::fromStdString(net->origin));
    navigate(QStringLiteral("Library"));
}

void App::navigate(const QString& name) {
    view = name;
    ++generation;
    clear(content);
    if (heading) heading->setText(name);
    for (auto& [section, nav] : nav_buttons)
        if (nav) set_primary(nav, section == name);
    if (!content) return;
    if (auto found = sections.find(name); found != sections.end() && found->second) found->second(content);
}

}  // namespace oxle
