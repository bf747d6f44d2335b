// The library view: search, filter, grouped and paged layouts, cards, the
// wheel and the catalogue refresh.
//
// A catalogue can hold ten thousand entries and the grouped layout shows all
// of them, so the grid frame does not hold one widget per entry: every row of
// cards has a known height, the frame reserves the whole height, and cards are
// made only for the rows near the visible part of the card area. Once a row
// is far from it, its cards are handed to the rows coming into view rather
// than deleted and made again, and all of a card's parts take their look from
// one style sheet on the frame. What the member sees and clicks is the same
// as if every card existed.
#include <QComboBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "client/library_model.hpp"
#include "client/main.hpp"
#include "install/library.hpp"
#include "package/catalog.hpp"
#include "state/errors.hpp"
#include "state/state.hpp"
#include "transport/transport.hpp"

namespace oxle {

namespace {

constexpr int PAGE_SIZE = 8;
constexpr int COLUMN_DIVISOR = 232;
constexpr int MAX_COLUMNS = 6;
constexpr int UNLAID_COLUMNS = 4;
constexpr int SEARCH_DELAY_MS = 250;
constexpr int SCROLL_UNIT = 24;
constexpr int WHEEL_STEP = 120;
constexpr int CARD_GAP = 12;      // space right of and below every card
constexpr int CARD_PADDING = 10;  // inside a card
constexpr int TEXT_WRAP = 180;
constexpr int HEADER_GAP = 10;
constexpr int SECTION_GAP = 18;
constexpr int MESSAGE_GAP = 50;
const QString ALL_GAMES = QStringLiteral("All games");
const QString COLLECTION_PREFIX = QStringLiteral("Collection: ");
const QString NO_GAMES = QStringLiteral("No games match this view.");

bool library_section(const QString& view) {
    return view == QLatin1String("Library") || view == QLatin1String("Minecraft");
}

int columns_for(int width) {
    return std::clamp(width / COLUMN_DIVISOR, 1, MAX_COLUMNS);
}

QString text(const Json& value) {
    return QString::fromStdString(text_of(value));
}

QString collection_name(const Json& collection) {
    return text(library_model::field(collection, "name"));
}

// The title a card shows: the name, or the id when there is no name.
QString card_title(const Json& game) {
    if (game.is_object() && game.contains("name")) return text(game["name"]);
    return text(library_model::field(game, "id"));
}

// The placeholder of a cover box; a press opens the game.
class CoverLabel final : public QLabel {
  public:
    using QLabel::QLabel;
    std::function<void()> on_press;

  protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && on_press) {
            event->accept();
            on_press();
            return;
        }
        QLabel::mousePressEvent(event);
    }
};

// A card and its parts. A card whose row scrolled far out of view is given
// the next entry that comes into view instead of being deleted while another
// is made.
class GameCard final : public QFrame {
  public:
    using QFrame::QFrame;
    QVBoxLayout* box_layout = nullptr;
    CoverLabel* cover = nullptr;
    QLabel* title = nullptr;
    QLabel* status = nullptr;
    QPushButton* view_game = nullptr;
    // The entry as it was when the card showed it: the details window opened
    // from the card may outlive both the card and a refresh.
    std::shared_ptr<const Json> entry;
    // A cover may still arrive for the cover label: it is not given to
    // another entry, whose card would then show this one's cover.
    bool cover_asked = false;
};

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

// Shows the entry on a card, new or given back from a row out of view.
void show_entry(App& app, GameCard* card, const Json& game, int row, int column) {
    card->setProperty("game_id", text(library_model::field(game, "id")));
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
    const bool available = !build_for(game).is_null() || library_model::field(game, "type") == Json("steam");
    card->title->setText(card_title(game));
    const QString state = installed   ? QStringLiteral("Installed")
                          : available ? QString::fromStdString(CURRENT_OS)
                                      : QStringLiteral("No compatible build");
    card->status->setText(state + QStringLiteral("  ·  ") + text(library_model::field(game, "version")));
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

// Reports the card area's new width.
class WidthWatch final : public QObject {
  public:
    WidthWatch(App& app, QObject* parent) : QObject(parent), app_(&app) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize && app_) {
            const int width = static_cast<QResizeEvent*>(event)->size().width();
            app_->guarded([this, width] { app_->resize_library_grid(width); });
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    QPointer<App> app_;  // the widgets may outlive the controller
};

// Restarts the search delay on every key release in the search box.
class KeyWatch final : public QObject {
  public:
    KeyWatch(App& app, QObject* parent) : QObject(parent), app_(&app) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyRelease && app_) app_->search_timer.start(SEARCH_DELAY_MS);
        return QObject::eventFilter(watched, event);
    }

  private:
    QPointer<App> app_;
};

// Height of `text` wrapped at TEXT_WRAP pixels, as a word-wrapping label lays it out.
int wrapped_height(const QFontMetrics& metrics, const QString& text) {
    if (!text.contains(QLatin1Char('\n')) && metrics.horizontalAdvance(text) <= TEXT_WRAP)
        return metrics.height();
    return metrics.boundingRect(QRect(0, 0, TEXT_WRAP, 1 << 20), Qt::AlignLeft | Qt::TextWordWrap, text)
        .height();
}

// The grid frame: lays the headers, cards and the empty-view text out itself
// and makes cards only for the rows near the visible part of the card area.
class LibraryFrame final : public QWidget {
  public:
    struct Block {
        QString name;         // the group; empty for the paged grid
        bool header = false;  // a group of the grouped layout
        bool collapsed = false;
        bool eager = false;                  // every card at once (the paged grid: at most 8)
        std::vector<std::uint32_t> entries;  // positions in App::games
        std::vector<int> heights;            // per row of cards
        std::vector<int> tops;               // per row, in frame coordinates
        QPointer<QPushButton> header_button;
        std::map<int, std::vector<QPointer<QWidget>>> live;  // row -> its cards
    };

    LibraryFrame(App& app, QScrollArea* area) : owner_(&app), app_(app), area_(area) {
        setObjectName(QStringLiteral("grid_frame"));
        setStyleSheet(card_style());
        // An opaque frame lets scrolling move what is already painted and
        // paint only the strip that comes into view.
        QPalette palette = this->palette();
        palette.setColor(QPalette::Window, QColor(QLatin1String(BG)));
        setPalette(palette);
        setAutoFillBackground(true);
        QFont title_font(FONT);
        title_font.setPointSize(11);
        QFont status_font(FONT);
        status_font.setPointSize(9);
        title_metrics_ = std::make_unique<QFontMetrics>(title_font);
        status_metrics_ = std::make_unique<QFontMetrics>(status_font);
        QPushButton* probe = app_.button(this, QStringLiteral("View game"), nullptr);
        probe->ensurePolished();
        button_height_ = probe->sizeHint().height();
        delete probe;
    }

    // Every part of a card takes its look from this one sheet, by object
    // name: a sheet of its own on each label and button would be parsed and
    // polished again for every card that scrolls into view. The rules are the
    // ones App::label and App::button would give each part.
    static const QString& card_style() {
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
            return QStringLiteral(
                       "QFrame#game_card { background: %1; } QFrame#cover_box { background: %2; } ")
                       .arg(QLatin1String(PANEL), QLatin1String(RAISED)) +
                   only(label_style(38, GREEN, RAISED), label, QStringLiteral("QLabel#cover_label")) +
                   QStringLiteral(" QLabel#cover_label { border: none; } ") +
                   only(label_style(11, TEXT, {}), label, QStringLiteral("QLabel#card_title")) +
                   QLatin1Char(' ') +
                   only(label_style(9, MUTED, {}), label, QStringLiteral("QLabel#card_status")) +
                   QLatin1Char(' ') +
                   only(button_style(false), push,
                        QStringLiteral("QPushButton#view_game[primary=\"false\"]")) +
                   QLatin1Char(' ') +
                   only(button_style(true), push, QStringLiteral("QPushButton#view_game[primary=\"true\"]"));
        }();
        return style;
    }

    // Empties the frame (the widgets go once control returns to the event
    // loop: a header's own click may be what asked for this).
    void reset(int columns) {
        for (Block& block : blocks_) {
            drop(block.header_button);
            for (auto& [row, cards] : block.live)
                for (auto& card : cards) drop(card);
        }
        blocks_.clear();
        drop(message_);
        columns_ = std::max(1, columns);
        width_ = reported_width_ > 0 ? reported_width_ : std::max(1, area_->viewport()->width());
    }

    // The card area's width as its last size change reported it (0: none yet).
    int reported_width() const { return reported_width_; }

    void show_message() {
        message_ = App::label(this, NO_GAMES, 14, MUTED);
        message_->setObjectName(QStringLiteral("empty_label"));
        message_->setAlignment(Qt::AlignCenter);
        message_->show();
    }

    void add_block(Block block) {
        if (block.header) {
            const QString name = block.name;
            const QString arrow = block.collapsed ? QStringLiteral("▸") : QStringLiteral("▾");
            // "&" would mark a shortcut key on a button ("Card & Board").
            QString shown = name;
            shown.replace(QLatin1Char('&'), QStringLiteral("&&"));
            block.header_button = app_.button(
                this,
                arrow + QStringLiteral("  ") + shown + QStringLiteral("  (%1)").arg(block.entries.size()),
                [this, name] { app_.toggle_category(name); });
            block.header_button->setObjectName(QStringLiteral("group_header"));
            block.header_button->setProperty("group", name);
            block.header_button->show();
        }
        const int rows = int((block.entries.size() + std::size_t(columns_) - 1) / std::size_t(columns_));
        block.heights.assign(std::size_t(rows), 0);
        block.tops.assign(std::size_t(rows), 0);
        if (!block.collapsed) {
            for (int row = 0; row < rows; ++row) {
                int height = 0;
                for (int i = row * columns_;
                     i < std::min<int>(int(block.entries.size()), (row + 1) * columns_); ++i)
                    height = std::max(height, card_height(block.entries[std::size_t(i)]));
                block.heights[std::size_t(row)] = height;
            }
        }
        blocks_.push_back(std::move(block));
    }

    // Positions everything after the blocks are in, then makes the visible cards.
    void finish() {
        relayout();
        update_visible();
    }

    void set_width(int width) {
        if (!owner_) return;
        width = std::max(1, width);
        reported_width_ = width;
        if (width == width_) return;
        width_ = width;
        relayout();
        update_visible();
    }

    // Makes the cards of the rows near the view and drops those far from it.
    void update_visible() {
        if (!owner_ || !app_.library_cache || !app_.library_cache->index.same_storage(app_.games)) return;
        // Before the card area has its size, the cards would only be made again.
        if (reported_width_ <= 1) return;
        const int value = area_->verticalScrollBar()->value();
        const int view_height = std::max(1, area_->viewport()->height());
        const int margin = std::max(view_height / 2, 200);
        const int low = value - margin, high = value + view_height + margin;
        const int keep_low = low - view_height, keep_high = high + view_height;
        for (int pass = 0; pass < 4; ++pass) {
            bool grew = false;
            // Rows far from the view give their cards back first, so the rows
            // coming into view (in any group) can take them.
            for (Block& block : blocks_) {
                if (block.collapsed || block.eager) continue;
                for (auto it = block.live.begin(); it != block.live.end();) {
                    const int top = block.tops[std::size_t(it->first)];
                    const int bottom = top + block.heights[std::size_t(it->first)];
                    if (bottom < keep_low || top > keep_high) {
                        for (auto& card : it->second) give_back(card);
                        it = block.live.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            for (Block& block : blocks_) {
                if (block.collapsed) continue;
                // First row whose bottom reaches the band, then on while rows start inside it.
                const int rows = int(block.tops.size());
                int row = 0;
                if (!block.eager) {
                    auto first = std::upper_bound(block.tops.begin(), block.tops.end(), low);
                    row = std::max(0, int(first - block.tops.begin()) - 1);
                }
                for (; row < rows; ++row) {
                    const int top = block.tops[std::size_t(row)];
                    if (!block.eager && top > high) break;
                    if (!block.eager && top + block.heights[std::size_t(row)] < low) continue;
                    if (!block.live.count(row)) grew |= make_row(block, row);
                }
            }
            if (!grew) break;
            relayout();
        }
        // Cards no row took go as the original ones would.
        for (auto& card : spare_) drop(card);
        spare_.clear();
    }

    int columns() const { return columns_; }

  private:
    template <class T>
    static void drop(QPointer<T>& widget) {
        if (widget) {
            widget->hide();
            widget->deleteLater();
        }
        widget = nullptr;
    }

    void give_back(QPointer<QWidget>& card) {
        if (auto* kept = dynamic_cast<GameCard*>(card.data())) {
            kept->hide();
            spare_.emplace_back(kept);
            card = nullptr;
        } else {
            drop(card);
        }
    }

    // A card for the entry: one given back by a row out of view, else a new one.
    QWidget* card_for(const Json& game, int row, int column) {
        while (!spare_.empty()) {
            QPointer<QWidget> kept = spare_.back();
            spare_.pop_back();
            if (auto* card = dynamic_cast<GameCard*>(kept.data())) {
                show_entry(app_, card, game, row, column);
                return card;
            }
        }
        return app_.game_card(game, row, column, this);
    }

    // The height of a card for the entry: padding, cover, title, status line
    // and button, as the card's own layout will place them.
    int card_height(std::uint32_t index) {
        library_model::EntryFacts& facts = app_.library_cache->index.facts[index];
        if (facts.card_height >= 0) return facts.card_height;
        const Json& game = app_.games[index];
        const std::string version = text_of(library_model::field(game, "version"));
        auto known = status_heights_.find(version);
        if (known == status_heights_.end()) {
            // The tallest of the three forms the status line can take.
            const QString tail = QStringLiteral("  ·  ") + QString::fromStdString(version);
            int height = 0;
            for (const QString& first : {QStringLiteral("Installed"), QString::fromStdString(CURRENT_OS),
                                         QStringLiteral("No compatible build")})
                height = std::max(height, wrapped_height(*status_metrics_, first + tail));
            known = status_heights_.emplace(version, height).first;
        }
        const int status = known->second;
        facts.card_height = CARD_PADDING + COVER_SIZE.height + 10 +
                            wrapped_height(*title_metrics_, card_title(game)) + 4 + status + 10 +
                            button_height_ + CARD_PADDING;
        return facts.card_height;
    }

    // Makes one row's cards; true when they need more height than reserved.
    bool make_row(Block& block, int row) {
        std::vector<QPointer<QWidget>>& cards = block.live[row];
        const int first = row * columns_;
        const int last = std::min<int>(int(block.entries.size()), first + columns_);
        int needed = block.heights[std::size_t(row)];
        for (int i = first; i < last; ++i) {
            QWidget* card = card_for(app_.games[block.entries[std::size_t(i)]], row, i - first);
            if (!card) continue;
            place(card, block, row, i - first);
            card->ensurePolished();
            if (QLayout* layout = card->layout())
                needed =
                    std::max(needed, layout->hasHeightForWidth() ? layout->totalHeightForWidth(card->width())
                                                                 : layout->totalMinimumSize().height());
            card->show();
            cards.emplace_back(card);
        }
        if (needed > block.heights[std::size_t(row)]) {
            block.heights[std::size_t(row)] = needed;
            return true;
        }
        return false;
    }

    int column_width() const { return std::max(1, width_ / columns_); }

    void place(QWidget* card, const Block& block, int row, int column) {
        const int width = column_width();
        card->setGeometry(column * width, block.tops[std::size_t(row)], std::max(1, width - CARD_GAP),
                          block.heights[std::size_t(row)]);
    }

    void relayout() {
        int y = 0;
        if (message_) {
            const QSize hint = message_->sizeHint();
            message_->setGeometry(std::max(0, (width_ - hint.width()) / 2), MESSAGE_GAP, hint.width(),
                                  hint.height());
            y = MESSAGE_GAP + hint.height() + MESSAGE_GAP;
        }
        for (Block& block : blocks_) {
            if (block.header_button) {
                block.header_button->setGeometry(0, y, width_, button_height_);
                y += button_height_ + HEADER_GAP;
            }
            if (!block.collapsed) {
                for (std::size_t row = 0; row < block.tops.size(); ++row) {
                    block.tops[row] = y;
                    y += block.heights[row] + CARD_GAP;
                }
                for (auto& [row, cards] : block.live)
                    for (std::size_t column = 0; column < cards.size(); ++column)
                        if (cards[column]) place(cards[column], block, row, int(column));
            }
            if (block.header) y += SECTION_GAP;
        }
        resize(width_, std::max(1, y));
    }

    QPointer<App> owner_;  // the widgets may outlive the controller
    App& app_;
    QScrollArea* area_;
    std::vector<Block> blocks_;
    QPointer<QLabel> message_;
    int columns_ = UNLAID_COLUMNS;
    int width_ = 1;
    int reported_width_ = 0;
    int button_height_ = 0;
    std::unique_ptr<QFontMetrics> title_metrics_, status_metrics_;
    std::unordered_map<std::string, int> status_heights_;  // by version text
    std::vector<QPointer<QWidget>> spare_;                 // hidden cards for the next rows
};

LibraryFrame* frame_of(const QPointer<QWidget>& grid_frame) {
    return dynamic_cast<LibraryFrame*>(grid_frame.data());
}

}  // namespace

// ---- selecting and ordering ----

std::vector<const Json*> App::filtered_games() const {
    if (!library_cache) library_cache = std::make_shared<LibraryCache>();
    library_model::GamesIndex& index = library_cache->index;
    if (!index.current(games)) index.rebuild(games);
    std::vector<const Json*> out;
    if (!games.is_array()) return out;

    const std::string needle = library_model::fold(search.trimmed().toStdString());
    const Json* collection = nullptr;
    if (filter.startsWith(COLLECTION_PREFIX) && collections.is_array()) {
        for (const Json& candidate : collections) {
            if (COLLECTION_PREFIX + collection_name(candidate) == filter) {
                collection = &candidate;
                break;
            }
        }
    }
    const bool installed_only = filter == QLatin1String("Installed");
    const bool favourites_only = filter == QLatin1String("Favourites");
    const bool recent_only = filter == QLatin1String("Recently played");
    const bool minecraft = view == QLatin1String("Minecraft");

    std::unordered_set<std::string> members;
    auto add_ids = [&members](const Json& list) {
        if (!list.is_array()) return;
        for (const Json& id : list) members.insert(text_of(id));
    };
    std::map<std::string, std::string> last_played;
    std::unordered_set<std::string> recorded;  // ids with an installed record: only these can be installed
    if (favourites_only || recent_only || installed_only) {
        std::lock_guard guard(state->lock);  // the job worker writes these documents
        if (installed_only) {
            const Json& records = library_model::field(state->installed, "games");
            if (records.is_object())
                for (const auto& [id, record] : records.items()) recorded.insert(id);
        }
        if (favourites_only) add_ids(library_model::field(state->favourites, "games"));
        if (recent_only) {
            const Json& recent = library_model::field(state->recent, "games");
            if (recent.is_object())
                for (const auto& [id, record] : recent.items())
                    last_played.emplace(id, text_of(library_model::field(record, "last_played")));
        }
    }
    if (collection) add_ids(library_model::field(*collection, "games"));

    for (const std::uint32_t i : index.by_name) {
        const library_model::EntryFacts& facts = index.facts[i];
        const Json& game = games[i];
        if (minecraft && !facts.minecraft_section) continue;
        if (!needle.empty() && facts.search_text.find(needle) == std::string::npos) continue;
        if (installed_only && !(recorded.count(facts.id) && library && library->installed(game))) continue;
        if (favourites_only && !members.count(facts.id)) continue;
        if (recent_only && !last_played.count(facts.id)) continue;
        if (collection && !members.count(facts.id)) continue;
        out.push_back(&game);
    }
    if (recent_only) {
        // Newest first; the catalogue order decides between equal times.
        std::vector<std::pair<const std::string*, const Json*>> keyed;
        std::sort(out.begin(), out.end());  // pointers into one array: catalogue order
        for (const Json* game : out)
            keyed.emplace_back(&last_played[text_of(library_model::field(*game, "id"))], game);
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return *a.first > *b.first; });
        for (std::size_t i = 0; i < keyed.size(); ++i) out[i] = keyed[i].second;
    }
    return out;
}

QString App::primary_category(const Json& game) {
    return library_model::primary_category(game);
}

// ---- building the view ----

void App::show_library(QWidget* area) {
    if (!area) return;
    library_cache.reset();  // a new visit reads the catalogue afresh
    delete area->layout();
    auto* column = new QVBoxLayout(area);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* top = new QWidget(area);
    auto* bar = new QHBoxLayout(top);
    bar->setContentsMargins(0, 0, 0, 0);
    bar->setSpacing(0);
    search_entry = new QLineEdit(top);
    search_entry->setObjectName(QStringLiteral("library_search"));
    search_entry->setText(search);
    search_entry->setMinimumWidth(search_entry->fontMetrics().averageCharWidth() * 30);
    connect(search_entry, &QLineEdit::textChanged, this, [this](const QString& typed) { search = typed; });
    // A paste through the context menu counts as typing too.
    connect(search_entry, &QLineEdit::textEdited, this, [this] { search_timer.start(SEARCH_DELAY_MS); });
    search_entry->installEventFilter(new KeyWatch(*this, search_entry));
    search_timer.setSingleShot(true);
    search_timer.stop();
    QObject::disconnect(&search_timer, &QTimer::timeout, this, nullptr);
    connect(&search_timer, &QTimer::timeout, this, [this] { guarded([this] { render_games(true); }); });
    bar->addWidget(search_entry, 1);
    bar->addSpacing(10);

    filter_chooser = new QComboBox(top);
    filter_chooser->setObjectName(QStringLiteral("library_filter"));
    filter_chooser->setEditable(false);
    filter_chooser->setMinimumContentsLength(24);
    filter_chooser->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    QStringList options{ALL_GAMES, QStringLiteral("Installed"), QStringLiteral("Favourites"),
                        QStringLiteral("Recently played")};
    if (collections.is_array())
        for (const Json& collection : collections) options << COLLECTION_PREFIX + collection_name(collection);
    filter_chooser->addItems(options);
    filter_chooser->setCurrentText(options.contains(filter) ? filter : ALL_GAMES);
    connect(filter_chooser, &QComboBox::textActivated, this, [this](const QString& chosen) {
        guarded([this, chosen] {
            filter = chosen;
            render_games(true);
        });
    });
    bar->addWidget(filter_chooser);
    bar->addStretch(0);
    auto* layout_toggle = button(top, grouped_library ? QStringLiteral("Grouped") : QStringLiteral("Grid"),
                                 [this] { toggle_library_layout(); });
    layout_toggle->setObjectName(QStringLiteral("library_layout"));
    bar->addSpacing(10);
    bar->addWidget(layout_toggle);
    bar->addSpacing(6);
    auto* refresh = button(top, QStringLiteral("Refresh"), [this] { refresh_catalog(); });
    refresh->setObjectName(QStringLiteral("library_refresh"));
    bar->addWidget(refresh);
    column->addWidget(top);
    column->addSpacing(16);

    card_area = new QScrollArea(area);
    card_area->setObjectName(QStringLiteral("card_area"));
    card_area->setFrameShape(QFrame::NoFrame);
    card_area->setFocusPolicy(Qt::NoFocus);
    card_area->setWidgetResizable(false);
    card_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Always shown, so its coming and going never changes the column count.
    card_area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    card_area->verticalScrollBar()->setSingleStep(SCROLL_UNIT);
    auto* frame = new LibraryFrame(*this, card_area);
    card_area->setWidget(frame);
    grid_frame = frame;
    connect(card_area->verticalScrollBar(), &QScrollBar::valueChanged, frame,
            [frame] { frame->update_visible(); });
    card_area->viewport()->installEventFilter(new WidthWatch(*this, card_area));
    column->addWidget(card_area, 1);

    library_footer = new QWidget(area);
    library_footer->setObjectName(QStringLiteral("library_footer"));
    auto* footer = new QHBoxLayout(library_footer);
    footer->setContentsMargins(0, 12, 0, 12);
    footer->setSpacing(0);
    auto* previous = button(library_footer, QStringLiteral("← Previous"), [this] { turn_page(-1); });
    previous->setObjectName(QStringLiteral("library_previous"));
    footer->addWidget(previous);
    footer->addSpacing(16);
    page_label = label(library_footer, {}, 10, MUTED);
    page_label->setObjectName(QStringLiteral("page_line"));
    footer->addWidget(page_label);
    footer->addStretch(1);
    auto* next = button(library_footer, QStringLiteral("Next →"), [this] { turn_page(1); });
    next->setObjectName(QStringLiteral("library_next"));
    footer->addWidget(next);
    column->addWidget(library_footer);

    render_games(true);
}

void App::render_games(bool reset) {
    LibraryFrame* frame = frame_of(grid_frame);
    if (!library_section(view) || !frame) return;
    ++generation;  // covers asked for by the previous render are stale now
    // Until the card area reports its size, it has none yet (four columns).
    const int width = frame->reported_width();
    const bool laid_out = width > 1;
    const int columns = laid_out ? columns_for(width) : UNLAID_COLUMNS;
    frame->reset(columns);
    if (reset) page = 0;

    const std::vector<const Json*> shown = filtered_games();
    const int count = int(shown.size());
    const bool grouped = grouped_library && filter == ALL_GAMES;
    if (library_footer) library_footer->setVisible(!grouped);
    const int pages = std::max(1, (count + PAGE_SIZE - 1) / PAGE_SIZE);
    page = std::clamp(page, 0, pages - 1);
    if (page_label)
        page_label->setText(QStringLiteral("%1 games  ·  Page %2 of %3").arg(count).arg(page + 1).arg(pages));
    grid_columns = columns;
    card_area->verticalScrollBar()->setValue(0);

    if (grouped) {
        render_grouped_games(shown, columns);
        return;
    }
    if (shown.empty()) {
        frame->show_message();
    } else {
        LibraryFrame::Block block;
        block.eager = true;
        const Json* base = &games[0];
        for (int i = page * PAGE_SIZE; i < std::min(count, page * PAGE_SIZE + PAGE_SIZE); ++i)
            block.entries.push_back(std::uint32_t(shown[std::size_t(i)] - base));
        frame->add_block(std::move(block));
    }
    frame->finish();
}

void App::render_grouped_games(const std::vector<const Json*>& shown, int) {
    LibraryFrame* frame = frame_of(grid_frame);
    if (!frame) return;
    if (shown.empty()) {
        frame->show_message();
        frame->finish();
        return;
    }
    // Groups in order of first appearance, then by folded name with "Other Games" last.
    const auto& facts = library_cache->index.facts;
    const Json* base = &games[0];
    std::vector<std::pair<QString, std::vector<std::uint32_t>>> groups;
    std::map<QString, std::size_t> position;
    for (const Json* game : shown) {
        const auto index = std::uint32_t(game - base);
        const QString& name = facts[index].group;
        auto [at, added] = position.emplace(name, groups.size());
        if (added) groups.emplace_back(name, std::vector<std::uint32_t>{});
        groups[at->second].second.push_back(index);
    }
    std::vector<std::pair<std::string, std::size_t>> order;
    for (std::size_t i = 0; i < groups.size(); ++i)
        order.emplace_back(library_model::fold(groups[i].first.toStdString()), i);
    std::stable_sort(order.begin(), order.end(), [&groups](const auto& a, const auto& b) {
        const bool a_last = groups[a.second].first == library_model::OTHER_GAMES;
        const bool b_last = groups[b.second].first == library_model::OTHER_GAMES;
        if (a_last != b_last) return b_last;
        return a.first < b.first;
    });
    for (const auto& [key, i] : order) {
        LibraryFrame::Block block;
        block.name = groups[i].first;
        block.header = true;
        block.collapsed = collapsed_categories.count(block.name) > 0;
        block.entries = std::move(groups[i].second);
        frame->add_block(std::move(block));
    }
    frame->finish();
}

void App::toggle_category(const QString& name) {
    if (!collapsed_categories.erase(name)) collapsed_categories.insert(name);
    // The view stays where it was: the same distance from the top.
    const int top = card_area ? card_area->verticalScrollBar()->value() : 0;
    render_games(false);
    if (card_area) card_area->verticalScrollBar()->setValue(top);
}

void App::toggle_library_layout() {
    grouped_library = !grouped_library;
    navigate(view);
}

void App::resize_library_grid(int width) {
    LibraryFrame* frame = frame_of(grid_frame);
    if (!library_section(view) || !frame) return;
    frame->set_width(width);
    if (columns_for(width) != grid_columns) render_games(false);
}

bool App::scroll_library(QObject* watched, QEvent* event) {
    if (!library_section(view) || !card_area) return false;
    if (event->type() != QEvent::Wheel) return false;  // Qt reports the wheel only as wheel events
    bool over_cards = false;
    for (auto* widget = qobject_cast<QWidget*>(watched); widget; widget = widget->parentWidget()) {
        if (widget == card_area) {
            over_cards = true;
            break;
        }
    }
    if (!over_cards) return false;
    const QPoint angle = static_cast<QWheelEvent*>(event)->angleDelta();
    const int delta = angle.y();
    // A sideways or empty wheel event (a touchpad starting or ending a
    // gesture) is not a step down.
    if (delta == 0) return true;
    const int units = std::max(1, std::abs(delta) / WHEEL_STEP);
    QScrollBar* bar = card_area->verticalScrollBar();
    bar->setValue(bar->value() + (delta > 0 ? -units : units) * SCROLL_UNIT);
    return true;
}

void App::turn_page(int amount) {
    page += amount;
    render_games(false);
}

// ---- one card ----

QWidget* App::game_card(const Json& game, int row, int column, QWidget* parent) {
    if (!parent) parent = grid_frame;
    if (!parent) return nullptr;
    auto* card = new GameCard(parent);
    card->setObjectName(QStringLiteral("game_card"));
    if (!dynamic_cast<LibraryFrame*>(parent)) card->setStyleSheet(LibraryFrame::card_style());
    auto* stack = new QVBoxLayout(card);
    stack->setContentsMargins(CARD_PADDING, CARD_PADDING, CARD_PADDING, CARD_PADDING);
    stack->setSpacing(0);

    auto* box = new QFrame(card);
    box->setObjectName(QStringLiteral("cover_box"));
    box->setFixedSize(COVER_SIZE.width, COVER_SIZE.height);
    card->box_layout = new QVBoxLayout(box);
    card->box_layout->setContentsMargins(0, 0, 0, 0);
    add_cover(*this, card, box);
    stack->addWidget(box, 0, Qt::AlignHCenter);

    stack->addSpacing(10);
    card->title = new QLabel(card);
    card->title->setObjectName(QStringLiteral("card_title"));
    card->title->setWordWrap(true);
    card->title->setFixedWidth(TEXT_WRAP);
    card->title->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    stack->addWidget(card->title, 0, Qt::AlignLeft);
    stack->addSpacing(4);

    card->status = new QLabel(card);
    card->status->setObjectName(QStringLiteral("card_status"));
    card->status->setWordWrap(true);
    card->status->setFixedWidth(TEXT_WRAP);
    card->status->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    stack->addWidget(card->status, 0, Qt::AlignLeft);
    stack->addStretch(1);
    stack->addSpacing(10);
    // As App::button makes it; its look comes from the card sheet.
    card->view_game = new QPushButton(QStringLiteral("View game"), card);
    card->view_game->setObjectName(QStringLiteral("view_game"));
    card->view_game->setFlat(true);
    card->view_game->setCursor(Qt::PointingHandCursor);
    connect(card->view_game, &QPushButton::clicked, this,
            [this, open = opener(*this, card)] { guarded(open); });
    stack->addWidget(card->view_game);

    show_entry(*this, card, game, row, column);
    return card;
}

// ---- refresh ----

void App::refresh_catalog() {
    set_status(QStringLiteral("Refreshing catalogue…"));
    std::shared_ptr<Transport> transport = current_net();
    async_call(
        [transport] {
            auto catalog = transport->api("/api/v2/catalog");
            if (!catalog || !catalog->is_object() ||
                (catalog->contains("games") && !(*catalog)["games"].is_array()))
                throw ApiError(0, "The server sent a catalogue this client cannot read.");
            auto listed = transport->api("/api/v2/collections");
            if (!listed || !listed->is_array())
                throw ApiError(0, "The server sent collections this client cannot read.");
            return std::make_pair(std::move(*catalog), std::move(*listed));
        },
        [this](std::pair<Json, Json> result) {
            collections = std::move(result.second);
            games = result.first.contains("games") ? result.first["games"] : Json::array();
            state->write(state->account_file(user, "catalog.json"), result.first);
            set_status(QStringLiteral("Catalogue refreshed · %1 games").arg(games.size()));
            if (library_section(view)) navigate(view);
        });
}

}  // namespace oxle
