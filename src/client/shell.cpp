// The shell: sidebar with the sections, header with the heading and the
// queue summary, the content area and the status line; and section switching.
#include "client/shell.hpp"

#include <algorithm>

#include <QFrame>
#include <QHBoxLayout>
#include <QShortcut>
#include <QVBoxLayout>

#include "client/keyboard.hpp"
#include "client/library_view.hpp"
#include "client/main.hpp"
#include "client/offline.hpp"
#include "jobs/jobs.hpp"
#include "transport/transport.hpp"

namespace oxle {

namespace {

// The sidebar has room for a few dozen characters; a longer name from the
// server is cut for display, so a megabyte name is never laid out as text.
constexpr qsizetype SHOWN_NAME = 64;

// Turns one field of the account reply into short display text. A missing key, or a `user` that is
// no object, gives an empty string. A value that is not a string is shown as its JSON text, so the
// number 7 becomes "7".
QString user_text(const Json& user, const char* key) {
    if (!user.is_object() || !user.contains(key)) return {};
    const Json& value = user[key];
    const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    // Twice the shown length in bytes is enough for any cut below.
    QString shown =
        QString::fromUtf8(text.data(), qsizetype(std::min<std::size_t>(text.size(), 4 * SHOWN_NAME)));
    // Both tests are needed: the second catches text whose tail was never decoded. At most 4 * 64
    // = 256 bytes are decoded, and UTF-8 spends at most three bytes on a UTF-16 unit, so a longer
    // text still yields well over 64 units and `at(cut - 1)` below stays in range.
    if (shown.size() <= SHOWN_NAME && text.size() <= std::size_t(4 * SHOWN_NAME)) return shown;
    qsizetype cut = SHOWN_NAME;
    // A character outside the basic plane takes two UTF-16 units. If such a pair sits at indexes
    // 63 and 64, the cut moves from 64 to 63, so that half a pair is not left before the ellipsis.
    if (shown.at(cut - 1).isHighSurrogate()) --cut;
    return shown.left(cut) + QStringLiteral("…");
}

}  // namespace

Shell::Shell(App& app) : app_(app) {}

QStringList Shell::section_names() const {
    QStringList names{QStringLiteral("Library"),  QStringLiteral("Minecraft"),   QStringLiteral("Downloads"),
                      QStringLiteral("Messages"), QStringLiteral("Collections"), QStringLiteral("Settings")};
    // Comparing as Json lets a missing role, or one that is not a string, count as "not admin"
    // without a conversion that could throw.
    if (app_.user.value("role", Json()) == Json("admin") && !app_.offline)
        names << QStringLiteral("Administration");
    return names;
}

// Tells by exclusion: a name not listed here counts as available offline, so a new section that
// needs the server must be added to this test.
bool Shell::available(const QString& name) const {
    if (!app_.offline) return true;
    return name != QLatin1String("Messages") && name != QLatin1String("Collections") &&
           name != QLatin1String("Administration");
}

void Shell::add_section(const QString& name, Section section) {
    // A second registration under the same name replaces the first. The name must match the one in
    // section_names() exactly, since navigate() looks the screen up by it.
    sections_[name] = std::move(section);
}

void Shell::build(QWidget* body) {
    App::clear(body);
    ++app_.generation;
    // Without this a rebuild would append to the old entries, and both the highlighting and the
    // Ctrl+digit keys, which go by position, would meet the previous sidebar's buttons first.
    nav_buttons_.clear();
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
    side->addWidget(App::label(sidebar, QStringLiteral("O X L E"), 25));
    side->addWidget(App::label(sidebar, QStringLiteral("GAME LIBRARY"), 9, GREEN));
    side->addSpacing(30);

    for (const QString& name : section_names()) {
        // The click goes through App, not straight to Shell::navigate(), which leaves `app_.view`
        // alone; tick() and refresh() rely on that value to find the showing section. The name is
        // captured by value because the loop variable is gone by the time of a click.
        auto* nav = app_.button(sidebar, name, [this, name] { app_.navigate(name); });
        nav->setObjectName(QStringLiteral("nav_") + name);
        if (!available(name)) offline::unavailable(nav);
        side->addSpacing(3);
        side->addWidget(nav);
        side->addSpacing(3);
        // Sections that are unavailable are recorded too, so a section keeps its position, and
        // with it its digit key, offline.
        nav_buttons_.emplace_back(name, nav);
    }
    side->addStretch(1);
    auto* who = App::label(
        sidebar, user_text(app_.user, "username") + QStringLiteral("\n") + user_text(app_.user, "role"), 10,
        MUTED);
    who->setObjectName(QStringLiteral("user_label"));
    who->setAlignment(Qt::AlignLeft);
    side->addWidget(who);
    side->addSpacing(12);
    // Offline there is no session to end: the button leads back to signing in.
    auto* leave = app_.offline
                      ? app_.button(sidebar, QStringLiteral("Sign in"), [this] { app_.leave_offline(); })
                      : app_.button(sidebar, QStringLiteral("Sign out"), [this] { app_.sign_out(); });
    leave->setObjectName(app_.offline ? QStringLiteral("offline_signin_button")
                                      : QStringLiteral("signout_button"));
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
    heading_ = App::label(header, QStringLiteral("Library"), 23);
    heading_->setObjectName(QStringLiteral("heading"));
    queue_label_ = App::label(header, QStringLiteral("Queue is clear"), 10, MUTED);
    queue_label_->setObjectName(QStringLiteral("queue_label"));
    header_row->addWidget(heading_);
    header_row->addStretch(1);
    header_row->addWidget(queue_label_);
    column->addWidget(header);

    auto* content_holder = new QWidget(main_area);
    auto* content_margins = new QVBoxLayout(content_holder);
    content_margins->setContentsMargins(28, 0, 28, 0);
    // The content area sits inside a holder that carries the side margins, so clearing it and
    // giving it a new layout in each section leaves the margins alone.
    content_ = new QWidget(content_holder);
    content_->setObjectName(QStringLiteral("content"));
    content_margins->addWidget(content_);
    column->addWidget(content_holder, 1);

    status_label_ = App::label(main_area, app_.status, 10, MUTED);
    status_label_->setObjectName(QStringLiteral("status_line"));
    status_label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    status_label_->setContentsMargins(28, 10, 28, 10);
    column->addWidget(status_label_);

    // Runs after the sidebar loop because it binds one digit key for each recorded button.
    add_shortcuts(sidebar);
    app_.set_status(app_.offline ? offline::STATUS_TEXT
                                 : QStringLiteral("Connected · ") + QString::fromStdString(app_.net->origin));
    // Comes last: showing a section writes to the heading and draws into the content area, both
    // created above.
    app_.navigate(QStringLiteral("Library"));
}

// The keys of a signed-in window; they go with the shell (their owner).
void Shell::add_shortcuts(QWidget* owner) {
    // `owner` is both the parent of the shortcut and the context of the connection, so neither
    // outlives the sidebar, and a rebuilt shell does not end up with two shortcuts on one key.
    auto bind = [this, owner](const QKeySequence& keys, std::function<void()> action) {
        auto* shortcut = new QShortcut(keys, owner);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, owner,
                [this, action = std::move(action)] { app_.guarded(action); });
    };
    bind(QKeySequence(Qt::CTRL | Qt::Key_F), [this] { app_.library_view().focus_search(); });
    bind(QKeySequence(Qt::Key_F5), [this] { refresh(); });
    // Position i gets Ctrl+(i + 1): Library at 0 is Ctrl+1, and Administration at 6, when present,
    // is Ctrl+7. The limit of 9 keeps the key within the digits.
    for (int i = 0; i < int(nav_buttons_.size()) && i < 9; ++i) {
        bind(QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_1 + i)), [this, i] {
            // Checked again at the key press, since forget() may have emptied the list after the
            // key was bound.
            if (i >= int(nav_buttons_.size())) return;
            const auto& [name, nav] = nav_buttons_[std::size_t(i)];
            app_.navigate(name);
            if (nav) nav->setFocus(Qt::ShortcutFocusReason);
        });
    }
}

void Shell::refresh() {
    if (app_.offline) return;  // every refresh asks the server
    // A section without its own refresh, or a view nobody registered, falls through to a full
    // redraw below.
    if (auto found = sections_.find(app_.view); found != sections_.end() && found->second.refresh) {
        found->second.refresh();
        return;
    }
    app_.navigate(app_.view);
}

void Shell::navigate(const QString& name) {
    App::clear(content_);
    if (heading_) heading_->setText(name);
    // Every button is set, not just the new one, so the previous highlight goes away in the same
    // pass.
    for (auto& [section, nav] : nav_buttons_)
        if (nav) App::set_primary(nav, section == name);
    if (!content_) return;
    if (auto found = sections_.find(name); found != sections_.end() && found->second.show)
        found->second.show(content_);
}

void Shell::show_status(const QString& text) {
    keyboard::announce(status_label_, text);
}

void Shell::tick() {
    // The section's tick runs first; the queue summary below is updated whether or not the section
    // has one.
    if (auto found = sections_.find(app_.view); found != sections_.end() && found->second.tick)
        found->second.tick();
    if (queue_label_) {
        // Counts the jobs that have not reached a terminal state: five snapshots with two finished
        // read "3 job(s) in queue".
        std::size_t active = 0;
        for (const auto& snapshot : app_.jobs->snapshots())
            if (!is_terminal(snapshot.state)) ++active;
        keyboard::announce(queue_label_, active == 0 ? QStringLiteral("Queue is clear")
                                                     : QStringLiteral("%1 job(s) in queue").arg(active));
    }
}

void Shell::forget() {
    // Afterwards navigate() highlights nothing and the digit keys do nothing. The registered
    // sections stay, so a later build() can show them again.
    nav_buttons_.clear();
}

}  // namespace oxle
