#pragma once
// Makes the installed-games library for a transport. Kept apart so the
// frame does not depend on how the library is assembled.
#include <memory>

namespace oxle {

class State;
class Transport;
class Library;

std::shared_ptr<Library> make_library(const std::shared_ptr<State>& state,
                                      const std::shared_ptr<Transport>& net);

}  // namespace oxle
