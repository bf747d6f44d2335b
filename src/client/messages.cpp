// The messages section, the compose window and the conversation window.
#include "client/messages.hpp"

#include "client/main.hpp"
#include "client/shell.hpp"

namespace oxle {

MessagesView::MessagesView(App& app) : app_(app) {
    app.shell_view().add_section(QStringLiteral("Messages"), {[this](QWidget* area) { show(area); }, {}});
}

void MessagesView::show(QWidget*) {}

void MessagesView::compose_ticket(const QString&, const QString&) {}

void MessagesView::open_selected_ticket() {}

void MessagesView::open_ticket(std::int64_t) {}

void MessagesView::ticket_window(const Json&) {}

// ---- the App's named operations ----

void App::compose_ticket(const QString& kind, const QString& game_id) {
    find_screen<MessagesView>()->compose_ticket(kind, game_id);
}

void App::open_selected_ticket() {
    find_screen<MessagesView>()->open_selected_ticket();
}

void App::open_ticket(std::int64_t identity) {
    find_screen<MessagesView>()->open_ticket(identity);
}

void App::ticket_window(const Json& ticket) {
    find_screen<MessagesView>()->ticket_window(ticket);
}

}  // namespace oxle
