// Cover images: the interface side and the cover worker.
#include "client/main.hpp"

namespace oxle {

struct CoverQueue {};

void App::request_cover(const Json&, QLabel*, CoverSize) {}
void App::set_cover(QPointer<QLabel>, const QImage&, const std::string&, std::uint64_t) {}
void App::start_cover_worker() {}

}  // namespace oxle
