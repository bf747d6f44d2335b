#pragma once
#include <stdexcept>
#include <string>

namespace oxle {

// A package, a package path or an installation was refused. what() is the
// user-facing sentence, shown unchanged (for example "Unsafe package path.").
class PackageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace oxle
