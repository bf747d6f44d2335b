#include "client/library_link.hpp"

#include "install/library.hpp"

namespace oxle {

std::shared_ptr<Library> make_library(const std::shared_ptr<State>& state,
                                      const std::shared_ptr<Transport>& net) {
    if (!state || !net) return nullptr;
    // The library refers to both; the deleter keeps them alive as long as it lives.
    return std::shared_ptr<Library>(new Library(*state, *net),
                                    [state, net](Library* library) { delete library; });
}

}  // namespace oxle
