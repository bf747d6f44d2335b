#pragma once
// Cover images for the demo library, drawn and PNG-encoded here.
#include <cstdint>
#include <functional>
#include <string>

namespace oxle::server {

struct Rgb {
    std::uint8_t r, g, b;
};

// Encodes an 8-bit RGB image whose rows come from `row` (3 × width bytes each).
std::string encode_png(int width, int height, const std::function<void(int y, std::uint8_t* row)>& row);
// A cover: a gradient from `colour` to a dark tone with a few shapes, varied by `seed`.
std::string cover_png(int width, int height, Rgb colour, std::uint32_t seed);

}  // namespace oxle::server
