#pragma once
// The program's version: shown on the sign-in screen and sent in every
// request's User-Agent.

namespace oxle {

inline constexpr const char* VERSION = "2.0.0-preview.6";

}  // namespace oxle
