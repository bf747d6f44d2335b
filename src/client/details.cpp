// The game details window and the game actions: queue an installation or a
// launch, favourites, uninstall and the package changelog.
#include <system_error>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QVBoxLayout>

#include "client/details.hpp"

#include "client/dialogs.hpp"
#include "client/entry_text.hpp"
#include "client/keyboard.hpp"
#include "client/long_text.hpp"
#include "client/main.hpp"
#include "client/native_path.hpp"
#include "client/offline.hpp"
#include "install/library.hpp"
#include "jobs/jobs.hpp"
#include "package/catalog.hpp"
#include "package/extract.hpp"
#include "state/state.hpp"

namespace oxle {

namespace fs = std::filesystem;

namespace {

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// An entry without a type counts as hosted. The other functions here compare this text to choose
// buttons and launch steps, so the default decides what an untyped entry offers.
std::string game_type(const Json& game) {
    const Json& type = json_member(game, "type");
    return type.is_null() ? std::string("hosted") : text_of(type);
}

// Takes the state's lock itself, so a caller must not count on the answer staying true once it
// returns. Ids are compared as JSON values: the number 7 and the string "7" are different games.
bool is_favourite(State& state, const Json& game) {
    std::lock_guard guard(state.lock);
    const Json& list = json_member(state.favourites, "games");
    if (!list.is_array()) return false;
    const Json& id = json_member(game, "id");
    for (const Json& item : list)
        if (item == id) return true;
    return false;
}

// A 1 to 16 character name of ASCII letters, digits and underscores, taken as typed.
bool valid_player_name(const QString& name) {
    // The length is checked first, so the loop below looks at 16 characters at most.
    if (name.isEmpty() || name.size() > 16) return false;
    for (const QChar c : name) {
        // The ranges are spelled out because Qt's own letter test also accepts letters outside
        // ASCII, such as é.
        const char16_t u = c.unicode();
        const bool ok =
            (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
        if (!ok) return false;
    }
    return true;
}

// What labels show of a server's text, in UTF-16 code units: a title or a
// line of facts, and a description (about 20 ms of layout).
constexpr qsizetype SHORT_SHOWN = 300;
constexpr qsizetype DESCRIPTION_SHOWN = 6000;

// Server text shown as it is: never read as markup.
QLabel* wrapped(QLabel* label) {
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    // The 700 pixel window less the column's two 28 pixel margins leaves 644, so 590 also leaves
    // room for the scroll bar. The horizontal bar is off, so anything wider than the view would be
    // cut off.
    label->setMaximumWidth(590);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

// The changelog as the changelog window writes it.
std::string changelog_text(const Json& game) {
    // The value may be a list, a single value or absent. A single value is wrapped into a list of
    // one and an absent one leaves the list empty, so the loop below handles all three and the
    // last gives an empty text.
    const Json& value = json_member(game, "changelog");
    Json list = Json::array();
    if (value.is_array())
        list = value;
    else if (!value.is_null())
        list.push_back(value);
    std::string out;
    for (const Json& item : list) {
        if (!item.is_object()) {
            out += text_of(item) + "\n\n";
            continue;
        }
        // Example: version "1.2", date "May" and changes ["A", "B"] give the line "1.2  May", then
        // "• A" and "• B" on lines of their own, then an empty line before the next item.
        out += text_of(json_member(item, "version")) + "  " + text_of(json_member(item, "date")) + "\n";
        // Points into the current item, so it is good for this pass of the loop only. "changes"
        // wins when an item has both keys, and each key is looked up with contains first because
        // reading a missing key of a const Json is undefined.
        const Json* body = nullptr;
        if (item.contains("changes"))
            body = &item["changes"];
        else if (item.contains("message"))
            body = &item["message"];
        if (body && body->is_array()) {
            std::string lines;
            for (const Json& line : *body) {
                // Every line starts with a bullet, so this is empty only before the first one:
                // breaks go between lines and none follows the last.
                if (!lines.empty()) lines += "\n";
                lines += "• " + text_of(line);
            }
            out += lines;
        } else if (body) {
            out += text_of(*body);
        }
        out += "\n\n";
    }
    return out;
}

}  // namespace

namespace {

// Whether two folders (or, for ones not made yet, their nearest existing
// parents) are on one drive.
fs::path existing_part(fs::path folder) {
    // Made absolute first, so that climbing by parent_path ends at the root. With only /games
    // present, /games/new/one becomes /games. At the root has_relative_path is false, which ends
    // the loop even when exists keeps failing.
    folder = fs::absolute(folder);
    std::error_code error;
    while (!fs::exists(folder, error) && folder.has_relative_path()) folder = folder.parent_path();
    return folder;
}

// Windows compares the root names as text and so needs neither folder to exist. Elsewhere the
// device numbers of the nearest existing parents are compared, and a failing stat throws, which
// space_needed turns into "no answer".
bool same_drive(const fs::path& one, const fs::path& other) {
#if defined(_WIN32)
    return fs::absolute(one).root_name() == fs::absolute(other).root_name();
#else
    struct stat first {};
    struct stat second {};
    // The path that existing_part returns is a temporary living until the end of this full
    // expression, so c_str() stays valid during the call. Keeping that pointer in a variable for
    // later would leave it dangling.
    if (::stat(existing_part(one).c_str(), &first) != 0 || ::stat(existing_part(other).c_str(), &second) != 0)
        throw std::system_error(errno, std::generic_category(), "Could not examine the drives");
    return first.st_dev == second.st_dev;
#endif
}

// A size the catalogue gives for a build: a whole number of bytes, or nothing.
std::optional<std::uint64_t> build_bytes(const Json& build, const char* key) {
    const Json& value = json_member(build, key);
    // A JSON integer may be stored as unsigned or as signed, depending on how the value was made,
    // so both kinds are accepted. Negative numbers, fractions and strings give nothing.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return std::uint64_t(value.get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

// Has three outcomes. Nothing means the window shows no space line at all, a text without a
// shortage is plain information, and a text with a shortage turns the line into a warning and
// makes the queue button ask first.
std::optional<DetailsWindow::Space> DetailsWindow::space_needed(const fs::path& folder, const fs::path& temp,
                                                                const Json& build) {
    if (!build.is_object()) return std::nullopt;
    std::uint64_t free = 0;
    std::uint64_t temp_free = 0;
    bool shared = true;
    // All three questions share one try block: if one drive cannot be examined, the other figures
    // are not shown either.
    try {
        free = free_space(folder);
        temp_free = free_space(temp);
        shared = same_drive(folder, temp);
    } catch (const std::exception&) {
        return std::nullopt;  // nothing trustworthy to say
    }
    const QString drive = qtext(human(double(free))) + QStringLiteral(" free on this drive");
    // Both sizes are 64-bit integers taken from the catalogue. They are added as doubles below, so
    // a huge pair cannot wrap round to a small sum and appear to fit.
    const auto download = build_bytes(build, "download_bytes");
    const auto installed = build_bytes(build, "installed_bytes");
    // Without both sizes no need can be worked out, so only the free space is reported and the
    // result counts as fitting.
    if (!download || !installed) return Space{drive, true, {}};
    // The old installation becomes the backup by a rename, so it needs no room.
    const double needed = double(*download) + double(*installed);
    const QString sizes = QStringLiteral("Needs about %1: download %2")
                              .arg(qtext(human(needed)), qtext(human(double(*download))));
    const QString rest = QStringLiteral(", installed %1 · ").arg(qtext(human(double(*installed)))) + drive;
    Space space;
    // Example: a download of 4 GB and an installation of 6 GB. On one drive with 8 GB free they
    // fall short, since 10 GB are needed together. With 5 GB free for the data folder and 8 GB on
    // a separate install drive, each part fits by itself.
    if (shared) {
        space.text = sizes + rest;
        if (double(free) < needed)
            space.shortage = QStringLiteral(
                                 "The download and the installation need about %1 together, but "
                                 "the install folder's drive has %2 free.")
                                 .arg(qtext(human(needed)), qtext(human(double(free))));
    } else {
        space.text = sizes +
                     QStringLiteral(" (%1 free in the data folder)").arg(qtext(human(double(temp_free)))) +
                     rest;
        // With two drives each is tested separately, so both sentences can apply; the second is
        // then joined to the first with a space.
        if (double(temp_free) < double(*download))
            space.shortage =
                QStringLiteral("The download needs about %1, but the data folder's drive has %2 free.")
                    .arg(qtext(human(double(*download))), qtext(human(double(temp_free))));
        if (double(free) < double(*installed)) {
            if (!space.shortage.isEmpty()) space.shortage += QLatin1Char(' ');
            space.shortage +=
                QStringLiteral("The installation needs about %1, but the install folder's drive has %2 free.")
                    .arg(qtext(human(double(*installed))), qtext(human(double(free))));
        }
    }
    // Derived from the shortage text alone, so the colour of the space line and the question
    // before queueing cannot disagree.
    space.fits = space.shortage.isEmpty();
    return space;
}

DetailsWindow::DetailsWindow(App& app) : app_(app) {}

// What the window shows of one entry. Everything that can fail is worked out
// here, before the first widget, so a refused folder name leaves no
// half-built window behind.
struct DetailsWindow::Facts {
    Facts(App& app, const Json& game)
        : folder(app.library->path(game)),
          installed(app.library->installed(game)),
          build(build_for(game)),
          favourite(is_favourite(*app.state, game)),
          type(game_type(game)),
          name(qtext(display_name(game))),
          steam_id(steam_app_id(game)),
          space(space_needed(folder, app.state->root / "temp", build)) {}
    // Members are initialised in the order they are declared here, whatever the constructor's list
    // says. The space figures are computed from the folder and the build, so these two must stay
    // above them.
    fs::path folder;
    bool installed;
    // Null means there is nothing to queue, and the window then has no queue button.
    Json build;
    bool favourite;
    std::string type;
    QString name;
    std::string steam_id;
    // Measured once, when the window opens; the text, the tooltip and the question before queueing
    // all use this same measurement.
    std::optional<Space> space;
};

namespace {

// The window with its scrolling column; the content goes into the scroll
// area once it is filled.
struct Frame {
    QWidget* window;
    QScrollArea* scroll;
    QWidget* content;
    QVBoxLayout* column;
};

Frame details_frame(App& app, const Json& game, const QString& name) {
    auto* window = app.window(QStringLiteral("details_window"), name, 700, 700);
    window->setProperty("game_id", qtext(text_of(json_member(game, "id"))));
    window->setStyleSheet(
        QStringLiteral("#details_window, #details_scroll, #details_content { background: %1; }").arg(PANEL));
    auto* outer = new QVBoxLayout(window);
    outer->setContentsMargins(0, 0, 0, 0);

    auto* scroll = new QScrollArea(window);
    scroll->setObjectName(QStringLiteral("details_scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);  // the content follows the window's width
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The bar is always there, so the width left for the text does not change with the content's
    // height and the labels need not wrap anew.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The viewport is a widget of its own inside the scroll area, and none of the three names in
    // the window's style sheet match it, so it needs its own background.
    scroll->viewport()->setStyleSheet(QStringLiteral("background: %1;").arg(PANEL));
    outer->addWidget(scroll);

    // Has no parent yet: it belongs to nobody until open hands it to the scroll area, which then
    // owns it together with the widgets in it.
    auto* content = new QWidget();
    content->setObjectName(QStringLiteral("details_content"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(28, 24, 28, 24);
    column->setSpacing(0);
    return {window, scroll, content, column};
}

}  // namespace

void DetailsWindow::open(const Json& game) {
    const Facts facts(app_, game);
    const Frame frame = details_frame(app_, game, display_cut(facts.name, SHORT_SHOWN));
    add_texts(frame.content, frame.column, game, facts);
    // The button actions keep this guarded pointer instead of a raw one. It turns null when the
    // window is destroyed, and the methods it is passed to accept null.
    const QPointer<QWidget> self(frame.window);
    add_actions(frame.content, frame.column, game, facts, self);
    add_links(frame.content, frame.column, game, facts, self);
    // Takes up the height left over in a tall window, so the widgets above stay together at the
    // top.
    frame.column->addStretch(1);
    frame.scroll->setWidget(frame.content);
    keyboard::show_centred(frame.window, app_.root);
    // The focus starts on the window's main action: the primary button, else
    // the first one.
    QPushButton* first = nullptr;
    // The button for the whole description may come before the actions, so the search does not
    // settle for the first button found. If several are primary, as Play and Queue install can be
    // for a Steam entry, the first of them gets the focus.
    for (auto* button : frame.content->findChildren<QPushButton*>()) {
        if (!first) first = button;
        if (button->property("primary").toBool()) {
            first = button;
            break;
        }
    }
    if (first) first->setFocus(Qt::ActiveWindowFocusReason);
}

void DetailsWindow::add_texts(QWidget* content, QVBoxLayout* column, const Json& game, const Facts& facts) {
    // A space of 0 adds no gap, as for the title. The object name is a plain literal that other
    // code and style sheets can find the label by.
    auto add_label = [&](const char* object, const QString& text, int size, const QString& color, int space) {
        if (space) column->addSpacing(space);
        QLabel* made = wrapped(App::label(content, text, size, color));
        made->setObjectName(QLatin1String(object));
        // No alignment here: an aligned label gets its unwrapped size hint
        // as width and loses lines; without it the label takes the column's
        // width up to its maximum and starts at the left edge.
        column->addWidget(made);
    };
    // Labels lay out all of their text: what a server sends is cut for them.
    add_label("details_title", display_cut(facts.name, SHORT_SHOWN), 20, TEXT, 0);
    const std::string line =
        facts.type + "  ·  " + text_of(json_member(game, "version")) + "  ·  " + CURRENT_OS;
    add_label("details_line", display_cut(qtext(line), SHORT_SHOWN), 10, GREEN, 8);
    // Compared as JSON, so a build without this member, or with one that is not a string, simply
    // does not match and gets no note.
    if (facts.build.is_object() && json_member(facts.build, "release_channel") == Json("macos-pilot")) {
        add_label("details_note",
                  QStringLiteral(
                      "Mac test build · Rendering, sound and input still need verification on your Mac."),
                  10, MUTED, 8);
    }
    const QString description = game.is_object() && game.contains("description")
                                    ? qtext(text_of(game["description"]))
                                    : QStringLiteral("No description supplied.");
    add_label("details_description", display_cut(description, DESCRIPTION_SHOWN), 11, TEXT, 12);
    // Counted in the same UTF-16 units as the limit: a description of exactly 6000 has no button,
    // one of 6001 does.
    if (description.size() > DESCRIPTION_SHOWN) {
        // The rest is a click away, in a box that lays out only what is on screen.
        const QString title = display_cut(facts.name, SHORT_SHOWN);
        // Title and description are captured by value because both are locals, long gone when the
        // button is clicked. The description captured is the uncut one.
        auto* more = app_.button(content, QStringLiteral("Show the whole description"),
                                 [this, title, description] { whole_text_window(app_, title, description); });
        more->setObjectName(QStringLiteral("details_description_all"));
        column->addSpacing(4);
        column->addWidget(more, 0, Qt::AlignLeft);
    }
    add_label("details_folder", QStringLiteral("Install folder: ") + path_text(facts.folder), 9, MUTED, 8);
    // The line turns to the warning colour only when there is a shortage, and is left out when the
    // drives could not be examined.
    if (facts.space) add_label("details_space", facts.space->text, 9, facts.space->fits ? MUTED : WARN, 4);
}

// The two conditions are independent. An installed game with a build gets Play and Queue update,
// one not installed gets Queue install, and a Steam entry gets Play even when it is not installed
// here.
void DetailsWindow::add_actions(QWidget* content, QVBoxLayout* column, const Json& game, const Facts& facts,
                                QPointer<QWidget> self) {
    const bool installed = facts.installed;
    column->addSpacing(14);
    auto* row_frame = new QWidget(content);
    row_frame->setObjectName(QStringLiteral("details_button_row"));
    auto* row = new QHBoxLayout(row_frame);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    if (installed || facts.type == "steam") {
        // The action holds its own copy of the entry, since the reference passed in need not
        // outlive this call.
        auto* play = app_.button(
            row_frame, QStringLiteral("Play"), [this, game, self] { play_game(game, self); }, true);
        play->setObjectName(QStringLiteral("details_play"));
        row->addWidget(play);
        row->addSpacing(8);
    }
    if (!facts.build.is_null()) {
        // Copied into the click action as text, so the question repeats what the window shows,
        // even if space has been freed since. An empty text means there is nothing to ask.
        const QString shortage = facts.space ? facts.space->shortage : QString();
        auto* queue = app_.button(
            row_frame, installed ? QStringLiteral("Queue update") : QStringLiteral("Queue install"),
            [this, game, self, shortage] {
                // The catalogue's sizes may be wrong: the member may queue anyway.
                if (!shortage.isEmpty() &&
                    !dialogs::ask_yes_no(self, QStringLiteral("Not enough space"),
                                         shortage + QStringLiteral("\n\nThe catalogue's sizes may be wrong. "
                                                                   "Queue anyway?")))
                    return;
                queue_game(game, self);
            },
            !installed);
        queue->setObjectName(QStringLiteral("details_queue"));
        if (!shortage.isEmpty()) queue->setToolTip(shortage);
        // queue_game also returns at once when offline, so a call that does not come from this
        // button is covered as well.
        if (app_.offline) offline::unavailable(queue);
        row->addWidget(queue);
    }
    row->addStretch(1);
    column->addWidget(row_frame);
}

void DetailsWindow::add_links(QWidget* content, QVBoxLayout* column, const Json& game, const Facts& facts,
                              QPointer<QWidget> self) {
    const bool installed = facts.installed;
    const std::string& type = facts.type;
    // Captures by reference, which is fine because it is called only while this method runs. The
    // actions given to it are kept by the buttons and so capture by value.
    auto stack = [&](const char* object, const QString& text, std::function<void()> action,
                     bool needs_server = false) {
        column->addSpacing(4);
        auto* made = app_.button(content, text, std::move(action));
        made->setObjectName(QLatin1String(object));
        if (needs_server && app_.offline) offline::unavailable(made);
        column->addWidget(made, 0, Qt::AlignLeft);
    };
    stack("details_favourite",
          facts.favourite ? QStringLiteral("Remove favourite") : QStringLiteral("Add favourite"),
          [this, game, self] { toggle_favourite(game, self); });
    // The hook is tested twice: without it there is no button, and the action reads it again at
    // the click, so one cleared in between does nothing instead of throwing. The other hooks below
    // follow the same pattern.
    if (details_collection_picker) {
        stack(
            "details_collection", QStringLiteral("Add to / remove from collection"),
            [this, game] {
                if (details_collection_picker) details_collection_picker(game);
            },
            true);
    }
    if (installed) {
        stack("details_open_folder", QStringLiteral("Open game folder"),
              [this, folder = facts.folder] { app_.open_folder(folder); });
        stack("details_uninstall", QStringLiteral("Uninstall (keep backup)"),
              [this, game, self] { remove_game(game, self); });
        // Includes entries that name no type, since game_type reports those as hosted.
        if (type == "hosted" && details_check_files) {
            stack("details_check_files", QStringLiteral("Check files"), [this, game, self] {
                if (details_check_files) details_check_files(game, self);
            });
        }
    }
    if (type == "steam" && !installed && valid_steam_app_id(facts.steam_id)) {
        stack("details_steam_install", QStringLiteral("Install with Steam"),
              [this, steam_id = facts.steam_id] {
                  // False means the opener refused the address; on Linux QtDesktop checks for a
                  // registered steam handler before it starts anything, which is what makes this
                  // message possible there.
                  if (!app_.desktop->open_url("steam://install/" + steam_id))
                      app_.show_error(QStringLiteral(
                          "Could not open Steam: the Steam client does not seem to be installed."));
              });
    }
    if (type == "minecraft" && truthy(json_member(game, "tutorial_worlds")) && details_tutorial_worlds) {
        stack("details_tutorials", QStringLiteral("Tutorial worlds"), [this, game] {
            if (details_tutorial_worlds) details_tutorial_worlds(game);
        });
    }
    if (truthy(json_member(game, "changelog"))) {
        stack("details_changelog", QStringLiteral("Package changelog"),
              [this, game] { changelog_dialog(game); });
    }
    if (details_report_problem) {
        stack(
            "details_report", QStringLiteral("Report a problem"),
            [this, game] {
                if (details_report_problem) details_report_problem(game);
            },
            true);
    }
}

void DetailsWindow::changelog_dialog(const Json& game) {
    // This full text is kept apart from what the box shows, because the box may get added line
    // breaks and the copy button must not.
    const QString text = QString::fromStdString(changelog_text(game));
    auto* window =
        app_.window(QStringLiteral("changelog_window"), QStringLiteral("Package changelog"), 660, 460);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* box = reading_box(window, "changelog_text");
    const bool broken = set_display_text(box, text);
    keyboard::name(box, QStringLiteral("Package changelog"));
    layout->addWidget(box);
    if (broken) {
        // Its long lines are broken for display; the button copies them whole.
        auto* row = new QHBoxLayout;
        row->setContentsMargins(20, 0, 20, 12);
        row->addStretch(1);
        row->addWidget(
            copy_text_button(app_, window, QStringLiteral("Copy changelog"), text, "changelog_copy"));
        layout->addLayout(row);
    }
    keyboard::show_centred(window, app_.root);
    // With the focus in the box, the keyboard can scroll the text straight away.
    box->setFocus(Qt::ActiveWindowFocusReason);
}

void DetailsWindow::queue_game(const Json& game, QWidget* window) {
    if (app_.offline) return;  // installing needs the server
    // The job keeps this library and this entry, whatever changes meanwhile.
    std::shared_ptr<Library> work = app_.library;
    // The job captures the library pointer and a copy of the entry but not this object, so it does
    // not depend on the window. When add_job refuses, the window stays open and the page does not
    // change.
    if (!app_.add_job(text_of(json_member(game, "id")), "Install · " + display_name(game),
                      [work, game](Job& job) { work->install(game, job); }))
        return;
    if (window) window->close();
    app_.navigate(QStringLiteral("Downloads"));
}

// A Minecraft entry first asks for a player name and saves it; every other type goes straight to
// queueing the launch.
void DetailsWindow::play_game(const Json& game, QWidget* window) {
    if (game_type(game) == "minecraft") {
        QString initial;
        {
            // The lock covers only this read and is released before the prompt opens; held across
            // it, other threads would wait for the user. The text is copied out because the
            // reference into the settings is good only under the lock.
            std::lock_guard guard(app_.state->lock);
            const Json& stored = json_member(app_.state->settings, "minecraft_username");
            initial = qtext(stored.is_null() ? std::string("Player") : text_of(stored));
        }
        // The prompt and its error belong to the details window. A refused
        // name is asked for again with what was typed, until it is valid,
        // cancelled, or confirmed unchanged once more.
        QPointer<QWidget> over(window);
        std::optional<QString> answer;
        std::optional<QString> refused;
        for (;;) {
            answer =
                dialogs::ask_text(app_.box_parent(over), QStringLiteral("Local Minecraft name"),
                                  QStringLiteral("Letters, numbers and underscores, up to 16 characters."),
                                  refused ? *refused : initial);
            // Example: "a b" is refused and offered again. Confirming "a b" unchanged ends here
            // without a launch, while "a_b" passes the test below. On the first pass nothing has
            // been refused, so only cancelling ends it here.
            if (!answer || answer == refused) return;
            if (valid_player_name(*answer)) break;
            app_.show_error_over(
                over, QStringLiteral("Choose a username with 1–16 letters, numbers or underscores."));
            refused = *answer;
        }
        // A null window is allowed and goes on; only a window that was given and has since been
        // destroyed stops the launch.
        if (window && !over) return;  // the details window went while the prompt was open
        // Held from the copy through the save, so another thread taking this lock never sees a
        // name that has not been saved.
        std::lock_guard guard(app_.state->lock);
        const Json before = app_.state->settings;
        app_.state->settings["minecraft_username"] = answer->toStdString();
        try {
            app_.state->save();
        } catch (...) {
            app_.state->settings = before;  // nothing is queued, so nothing may look saved
            throw;
        }
    }
    std::shared_ptr<Library> work = app_.library;
    std::shared_ptr<Desktop> opener = app_.desktop;
    // The prefix keeps a launch apart from an installation of the same game, which uses the bare
    // id. The job holds its own pointer to the desktop, so dereferencing it later is valid even if
    // the application has switched to another.
    if (!app_.add_job("launch:" + text_of(json_member(game, "id")), "Launch · " + display_name(game),
                      [work, opener, game](Job& job) { work->prepare_launch(game, job, *opener); }))
        return;
    if (window) window->close();
    app_.navigate(QStringLiteral("Downloads"));
}

// The locked part has its own block, so the lock is released before open, which takes it again in
// is_favourite while it builds the new window.
void DetailsWindow::toggle_favourite(const Json& game, QWidget* window) {
    {
        std::lock_guard guard(app_.state->lock);
        // Copied before the shape is repaired below, so a failed save also undoes the repair.
        const Json before = app_.state->favourites;
        if (!app_.state->favourites.is_object()) app_.state->favourites = Json::object();
        // Creates a null member when there is none, which the next line turns into an empty list.
        Json& list = app_.state->favourites["games"];
        if (!list.is_array()) list = Json::array();
        const Json& id = json_member(game, "id");
        bool removed = false;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (*it == id) {
                // Erasing invalidates the iterator, so the loop has to stop here and not advance
                // it.
                list.erase(it);
                removed = true;
                break;
            }
        }
        if (!removed) list.push_back(id);
        try {
            app_.state->save();
        } catch (...) {
            app_.state->favourites = before;  // the window keeps showing what is on disk
            throw;
        }
    }
    // The window shows facts gathered when it was opened, so it is closed and opened anew for the
    // button to change its wording. After a failed save the exception skips all of this.
    if (window) window->close();
    open(game);
    app_.render_games();
}

void DetailsWindow::remove_game(const Json& game, QWidget* window) {
    // A running job may be working in this game's folder, so nothing is moved until the queue is
    // idle.
    if (app_.jobs->busy()) {
        app_.show_error(QStringLiteral("Wait for the queue to finish before removing games."));
        return;
    }
    if (!dialogs::ask_yes_no(
            window ? window : app_.root.data(), QStringLiteral("Uninstall"),
            QStringLiteral("Move this game to a backup folder? Its saves remain in the backup."))) {
        return;
    }
    // Declared outside the try block because the backup's path is shown after the details window
    // has closed.
    fs::path moved;
    try {
        moved = app_.library->uninstall(game);
    } catch (const std::exception& failure) {
        // The details window stays open on a failure, so the user can try again from it.
        app_.show_error(QString::fromStdString(failure.what()));
        return;
    }
    if (window) window->close();
    // Shown over the main window, since the details window has just been closed.
    dialogs::show_info(app_.root, QStringLiteral("Game removed"),
                       QStringLiteral("Backup retained at:\n") + path_text(moved));
    emit app_.jobs_changed();
}

// ---- the frame's named operations ----

void App::game_details(const Json& game) {
    details_->open(game);
}

void App::changelog_dialog(const Json& game) {
    details_->changelog_dialog(game);
}

// The window may be null here and in the three methods below: it is then not closed, and questions
// are placed without it.
void App::queue_game(const Json& game, QWidget* window) {
    details_->queue_game(game, window);
}

void App::play_game(const Json& game, QWidget* window) {
    details_->play_game(game, window);
}

void App::toggle_favourite(const Json& game, QWidget* window) {
    details_->toggle_favourite(game, window);
}

void App::remove_game(const Json& game, QWidget* window) {
    details_->remove_game(game, window);
}

}  // namespace oxle
