// The screens beyond the frame's own (sign-in, shell, library, details,
// downloads). Each further screen class is made here with
// app.add_screen<Screen>(); its constructor registers its section with the
// shell and sets the hooks it serves (a details window link, say).
#include "client/main.hpp"

namespace oxle {

void add_screens(App&) {}

}  // namespace oxle
