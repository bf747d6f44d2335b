// One game card of the library view: its parts, the entry it shows, and the
// style sheet all cards share.
#include <QMouseEvent>
#include <QStyle>

#include "client/entry_text.hpp"
#include "client/keyboard.hpp"
#include "client/library_frame.hpp"
#include "client/library_model.hpp"
#include "client/main.hpp"
#include "install/library.hpp"
#include "package/catalog.hpp"

namespace oxle::library_grid {

namespace {

QString text(const Json& value) {
    return QString::fromStdString(text_of(value));
}

// Opens the details of the entry the card shows now.
std::function<void()> opener(App& app, GameCard* card) {
    return [self = QPointer<App>(&app), card = QPointer<GameCard>(card)] {
        if (!self || !card || !card->entry) return;
        const std::shared_ptr<const Json> entry = card->entry;
        self->guarded([&self, &entry] { self->game_details(*entry); });
    };
}

void add_cover(App& app, GameCard* card, QWidget* box) {
    auto* cover = new CoverLabel(QStringLiteral("O"), box);
    cover->setObjectName(QStringLiteral("cover_label"));
    cover->setAlignment(Qt::AlignCenter);
    cover->setCursor(Qt::PointingHandCursor);
    cover->on_press = opener(app, card);
    card->box_layout->addWidget(cover);
    card->cover = cover;
}

}  // namespace

void show_entry(App& app, GameCard* card, const Json& game, int row, int column) {
    card->setProperty("game_id", text(json_member(game, "id")));
    card->setProperty("row", row);
    card->setProperty("column", column);
    card->entry = std::make_shared<const Json>(game);
    if (card->cover_asked) {
        CoverLabel* old = card->cover;
        QWidget* box = old->parentWidget();
        card->box_layout->removeWidget(old);
        old->setObjectName(QString());  // no longer found as the card's cover
        old->on_press = nullptr;
        old->hide();
        old->deleteLater();
        add_cover(app, card, box);
    } else if (card->cover->text() != QLatin1String("O")) {
        card->cover->setText(QStringLiteral("O"));
    }

    const bool installed = app.library && app.library->installed(game);
    const bool available = !build_for(game).is_null() || json_member(game, "type") == Json("steam");
    card->title->setText(card_title(game));
    const QString state = installed   ? QStringLiteral("Installed")
                          : available ? QString::fromStdString(CURRENT_OS)
                                      : QStringLiteral("No compatible build");
    card->status->setText(state + QStringLiteral("  ·  ") + text(json_member(game, "version")));
    // What a screen reader says for the card and its button, in words.
    const Json& type = json_member(game, "type");
    const QString spoken = card->title->text() + QStringLiteral(", ") +
                           (type.is_null() ? QStringLiteral("hosted") : text(type)) + QStringLiteral(", ") +
                           text(json_member(game, "version")) + QStringLiteral(", ") +
                           (installed   ? QStringLiteral("installed")
                            : available ? QStringLiteral("not installed")
                                        : QStringLiteral("no compatible build"));
    keyboard::name(card, spoken);
    keyboard::name(card->view_game, spoken, QStringLiteral("View game"));
    keyboard::name(card->cover, card->title->text());
    QPushButton* view_game = card->view_game;
    if (!view_game->property("primary").isValid() || view_game->property("primary").toBool() != available) {
        const bool polished = view_game->testAttribute(Qt::WA_WState_Polished);
        view_game->setProperty("primary", available);
        // The card sheet picks the button's colours by this property.
        if (polished) {
            view_game->style()->unpolish(view_game);
            view_game->style()->polish(view_game);
        }
    }
    card->cover_asked = game.is_object() && game.contains("cover");
    app.request_cover(game, card->cover, COVER_SIZE);
}

QString card_title(const Json& game) {
    return QString::fromStdString(display_name(game));
}

void CoverLabel::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && on_press) {
        event->accept();
        on_press();
        return;
    }
    QLabel::mousePressEvent(event);
}

// A sheet of its own on each label and button would be parsed and polished
// again for every card that scrolls into view. The rules are the ones
// App::label and App::button would give each part.
const QString& card_style() {
    // Made again only if the font family was chosen after the last one.
    static QString font;
    static QString style;
    if (!style.isEmpty() && font == FONT) return style;
    font = FONT;
    style = [] {
        auto only = [](QString rules, const QString& type, const QString& selector) {
            return rules.replace(type, selector);
        };
        const QString label = QStringLiteral("QLabel");
        const QString push = QStringLiteral("QPushButton");
        return QStringLiteral("QFrame#game_card { background: %1; } QFrame#cover_box { background: %2; } ")
                   .arg(QLatin1String(PANEL), QLatin1String(RAISED)) +
               only(label_style(38, GREEN, RAISED), label, QStringLiteral("QLabel#cover_label")) +
               QStringLiteral(" QLabel#cover_label { border: none; } ") +
               only(label_style(11, TEXT, {}), label, QStringLiteral("QLabel#card_title")) +
               QLatin1Char(' ') +
               only(label_style(9, MUTED, {}), label, QStringLiteral("QLabel#card_status")) +
               QLatin1Char(' ') +
               only(button_style(false), push, QStringLiteral("QPushButton#view_game[primary=\"false\"]")) +
               QLatin1Char(' ') +
               only(button_style(true), push, QStringLiteral("QPushButton#view_game[primary=\"true\"]"));
    }();
    return style;
}

GameCard* make_card(App& app, const Json& game, int row, int column, QWidget* parent) {
    auto* card = new GameCard(parent);
    card->setObjectName(QStringLiteral("game_card"));
    if (!dynamic_cast<LibraryFrame*>(parent)) card->setStyleSheet(card_style());
    auto* stack = new QVBoxLayout(card);
    stack->setContentsMargins(CARD_PADDING, CARD_PADDING, CARD_PADDING, CARD_PADDING);
    stack->setSpacing(0);

    auto* box = new QFrame(card);
    box->setObjectName(QStringLiteral("cover_box"));
    box->setFixedSize(COVER_SIZE.width, COVER_SIZE.height);
    card->box_layout = new QVBoxLayout(box);
    card->box_layout->setContentsMargins(0, 0, 0, 0);
    add_cover(app, card, box);
    stack->addWidget(box, 0, Qt::AlignHCenter);

    stack->addSpacing(10);
    // The title and the status line wrap at the same width, from the top left.
    auto text_line = [card, stack](const char* name) {
        auto* line = new QLabel(card);
        line->setObjectName(QLatin1String(name));
        line->setTextFormat(Qt::PlainText);  // catalogue text, never markup
        line->setWordWrap(true);
        line->setFixedWidth(TEXT_WRAP);
        line->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        stack->addWidget(line, 0, Qt::AlignLeft);
        return line;
    };
    card->title = text_line("card_title");
    stack->addSpacing(4);
    card->status = text_line("card_status");
    stack->addStretch(1);
    stack->addSpacing(10);
    // As App::button makes it; its look comes from the card sheet.
    card->view_game = new QPushButton(QStringLiteral("View game"), card);
    card->view_game->setObjectName(QStringLiteral("view_game"));
    card->view_game->setFlat(true);
    card->view_game->setCursor(Qt::PointingHandCursor);
    QObject::connect(card->view_game, &QPushButton::clicked, &app,
                     [&app, open = opener(app, card)] { app.guarded(open); });
    stack->addWidget(card->view_game);

    show_entry(app, card, game, row, column);
    return card;
}

}  // namespace oxle::library_grid
