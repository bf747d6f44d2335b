#include "client/library_link.hpp"

namespace oxle {

std::shared_ptr<Library> make_library(const std::shared_ptr<State>&, const std::shared_ptr<Transport>&) {
    // The installed-games library is not available in this build yet.
    return nullptr;
}

}  // namespace oxle
