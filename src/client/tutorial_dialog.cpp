// The tutorial worlds dialog and the copy job it queues.
#include "client/tutorial_dialog.hpp"
#include "client/native_path.hpp"

#include <stdexcept>

#include <QButtonGroup>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>

#include "client/details.hpp"
#include "client/dialogs.hpp"
#include "client/entry_text.hpp"
#include "client/keyboard.hpp"
#include "client/main.hpp"
#include "install/library.hpp"
#include "jobs/jobs.hpp"
#include "minecraft/tutorial_worlds.hpp"
#include "package/catalog.hpp"

namespace oxle {

namespace fs = std::filesystem;

namespace {

// Lets the user pick a tutorial template and a name, then queues a job that makes the copy. The
// constructor hooks open() into the details window; open() builds its window only once the game is
// installed and has templates to offer. A template's position links its label, its radio button
// and its id, so those lists must keep one order. The create handler copies the choice into the
// job, and the job reports back through the event queue.
QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// The suggested name: a template called "Basics" gives "Basics · My copy".
QString copy_name(const tutorial_worlds::Template& chosen) {
    return qtext(chosen.name) + QStringLiteral(" · My copy");
}

// The template's display text; a template whose name or Java version is not
// text cannot be offered.
QString choice_text(const tutorial_worlds::Template& item) {
    // The check looks at the raw catalogue entry, while the text returned is built from the
    // template's own fields.
    const Json& name = json_member(item.entry, "name");
    const Json& java = json_member(item.entry, "source_java_version");
    if (!name.is_string() || !java.is_string())
        throw std::runtime_error("A tutorial template of this game is described incompletely.");
    return qtext(item.name) + QStringLiteral(" · Java ") + qtext(item.source_java_version);
}

}  // namespace

TutorialDialog::TutorialDialog(App& app) : app_(app) {
    // The hook holds `this`, so the details window must not call it once this object is gone.
    app.details_window().details_tutorial_worlds = [this](const Json& game) { open(game); };
}

void TutorialDialog::open(const Json& game) {
    if (!app_.library->installed(game)) {
        app_.show_error(QStringLiteral("Install the game first, then open Tutorial worlds."));
        return;
    }
    const std::string game_id = text_of(json_member(game, "id"));
    std::vector<tutorial_worlds::Template> templates;
    try {
        templates = tutorial_worlds::available(app_.library->path(game), game_id);
    } catch (const std::exception& failure) {
        app_.show_error(QString::fromStdString(failure.what()));
        return;
    }
    // Past this check there is at least one template, which the first radio button and
    // templates.front() below rely on.
    if (templates.empty()) {
        app_.show_error(QString::fromLatin1(tutorial_worlds::NOT_AVAILABLE));
        return;
    }
    QStringList choices;
    // This runs outside the try above: an incompletely described template ends open() with an
    // exception before any window is made.
    for (const auto& item : templates) choices << choice_text(item);

    const QString title = qtext(display_name(game));
    auto* window = app_.window(QStringLiteral("tutorial_window"),
                               QStringLiteral("Tutorial worlds · ") + title, 680, 530);
    auto* column = new QVBoxLayout(window);
    column->setContentsMargins(24, 22, 24, 22);
    column->setSpacing(0);
    column->addWidget(App::label(window, QStringLiteral("Create a fresh tutorial world"), 20));
    // Plain text keeps the wording from being read as markup. The width of 610 fits in the 632
    // pixels that the side margins leave of the window's 680.
    auto wrapped = [&](const QString& text, int size) {
        QLabel* made = App::label(window, text, size, MUTED);
        made->setTextFormat(Qt::PlainText);
        made->setWordWrap(true);
        made->setMaximumWidth(610);
        made->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        column->addWidget(made);
    };
    column->addSpacing(8);
    wrapped(QString::fromUtf8(tutorial_worlds::NOTICE), 11);
    column->addSpacing(8);
    wrapped(QStringLiteral("Close Minecraft before creating a copy. Each copy gets a new save folder."), 10);
    column->addSpacing(14);

    // Created before the radio buttons because their handlers write into it; it joins the layout
    // further down.
    auto* name = new QLineEdit(window);
    auto* group = new QButtonGroup(window);
    // The transparent 2px border holds the place of the focus border, so a button does not shift
    // when it gets the focus.
    const QString radio_style =
        QStringLiteral(
            "QRadioButton { color: %1; background: %2; }"
            " QRadioButton::indicator { width: 12px; height: 12px; border-radius: 7px;"
            " border: 1px solid %3; background: %4; }"
            " QRadioButton::indicator:checked { background: %5; }"
            " QRadioButton { border: 2px solid transparent; padding: 2px; }"
            " QRadioButton:focus { border: 2px solid %5; }")
            .arg(TEXT, PANEL, LINE, RAISED, GREEN);
    for (std::size_t i = 0; i < templates.size(); ++i) {
        if (i > 0) column->addSpacing(5);
        // A button reads "&" as the mark of its shortcut letter; a template's
        // name is shown as it is.
        auto* radio = new QRadioButton(
            QString(choices[int(i)]).replace(QLatin1Char('&'), QStringLiteral("&&")), window);
        radio->setObjectName(QStringLiteral("tutorial_choice_%1").arg(i));
        radio->setStyleSheet(radio_style);
        // The id is the template's index, which the create handler reads back. Ids assigned by the
        // group itself would be negative.
        group->addButton(radio, int(i));
        if (i == 0) radio->setChecked(true);
        // Only the member's own choice replaces the name; typing keeps it.
        const QString replacement = copy_name(templates[i]);
        // `clicked` is not sent by setChecked, so the preselection above leaves the name alone.
        // With the field as context, the connection ends when the field is deleted.
        connect(radio, &QRadioButton::clicked, name, [name, replacement] { name->setText(replacement); });
        column->addWidget(radio);
    }

    column->addSpacing(16);
    column->addWidget(App::label(window, QStringLiteral("Name shown in Minecraft"), 10, MUTED));
    name->setObjectName(QStringLiteral("tutorial_name"));
    name->setFrame(false);
    // On focus the padding shrinks by the 2px the border adds, 8 to 6 and 6 to 4, so the text
    // stays in place.
    name->setStyleSheet(QStringLiteral("QLineEdit { color: %1; background: %2; font-family: \"%3\";"
                                       " font-size: 12pt; padding: 8px 6px; border: none; }"
                                       " QLineEdit:focus { border: 2px solid %4; padding: 6px 4px; }")
                            .arg(TEXT, RAISED, FONT, GREEN));
    name->setText(copy_name(templates.front()));
    column->addSpacing(4);
    column->addWidget(name);

    column->addSpacing(18);
    QPointer<QWidget> self(window);
    std::vector<std::string> ids;
    // The handler outlives `templates`, which ends with open(), so it gets its own copy of the
    // ids.
    for (const auto& item : templates) ids.push_back(item.id);
    auto* create = app_.button(
        window, QStringLiteral("Create new copy"),
        [this, self, group, name, ids, game, game_id] {
            if (!self) return;
            const int chosen = group->checkedId();
            // checkedId is -1 when no button is checked.
            if (chosen < 0 || chosen >= int(ids.size())) return;
            const std::string template_id = ids[std::size_t(chosen)];
            const std::string world_name = name->text().toStdString();
            // The job shares ownership of the library and of the event queue, so both last until
            // it has finished, even after the dialog is closed.
            std::shared_ptr<Library> work = app_.library;
            App* app = &app_;
            std::shared_ptr<EventQueue> events = app_.events;
            // The key holds only the game's id, so copies of different templates of one game share
            // it.
            const auto queued = app_.add_job(
                "tutorial:" + game_id, "Tutorial copy · " + display_name(game),
                [work, game, game_id, template_id, world_name, app, events](Job& job) {
                    // The installation folder is looked up when the job runs, not when it is
                    // queued. If create throws, no "World created" message is put on the queue.
                    const fs::path made =
                        tutorial_worlds::create(work->path(game), game_id, template_id, world_name, job);
                    const QString text =
                        QStringLiteral("Select the new world in Singleplayer.\n\n") + path_text(made);
                    // Widgets belong to the interface thread, so the job queues the message
                    // instead of opening it itself.
                    events->put(Event{
                        [app, text] { dialogs::open_info(app->root, QStringLiteral("World created"), text); },
                        {}});
                });
            // When the job was not queued, the dialog stays open with the choice and the name as
            // they were.
            if (!queued || !self) return;
            self->close();
            app_.navigate(QStringLiteral("Downloads"));
        },
        true);
    create->setObjectName(QStringLiteral("tutorial_create"));
    keyboard::name(name, QStringLiteral("Name shown in Minecraft"));
    keyboard::submit_on_return(window, create);
    column->addWidget(create, 0, Qt::AlignLeft);
    column->addSpacing(18);
    column->addStretch(1);
    keyboard::show_centred(window, app_.root);
    // The focus goes to the preselected template rather than the name field, so the keyboard
    // starts at the choice.
    if (QAbstractButton* chosen = group->checkedButton()) chosen->setFocus(Qt::ActiveWindowFocusReason);
}

}  // namespace oxle
