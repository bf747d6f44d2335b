#pragma once
// The program's version, as the sign-in screen shows it and every request's
// user agent carries it.

namespace oxle {

inline constexpr const char* VERSION = "2.0.0-preview.6";

}  // namespace oxle
