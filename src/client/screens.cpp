// The screens beyond the frame's own (sign-in, shell, library, details,
// downloads). Each further screen class is made here with
// app.add_screen<Screen>(); its constructor registers its section with the
// shell and sets the hooks it serves (a details window link, say).
#include "client/collections.hpp"
#include "client/file_check.hpp"
#include "client/main.hpp"
#include "client/messages.hpp"
#include "client/settings.hpp"
#include "client/tutorial_dialog.hpp"

namespace oxle {

void add_screens(App& app) {
    app.add_screen<MessagesView>();
    app.add_screen<CollectionsView>();
    app.add_screen<SettingsView>();
    app.add_screen<TutorialDialog>();
    app.add_screen<FileCheck>();
}

}  // namespace oxle
