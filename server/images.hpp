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
// Baseline JPEG (full-resolution YCbCr, quality about 90) of an 8-bit RGB
// image whose rows come from `row`. An `orientation` from 1 to 8 is written
// as the EXIF orientation tag; 0 writes no EXIF block.
std::string encode_jpeg(int width, int height, int orientation,
                        const std::function<void(int y, std::uint8_t* row)>& row);

using CoverRows = std::function<void(int y, std::uint8_t* row)>;
// The rows of a cover: a gradient from `colour` to a dark tone with a few
// shapes, varied by `seed`.
CoverRows cover_rows(int width, int height, Rgb colour, std::uint32_t seed);
std::string cover_png(int width, int height, Rgb colour, std::uint32_t seed);
// The same picture, `width` × `height` upright, stored as a JPEG a quarter
// turn anticlockwise (height × width) with EXIF orientation 6.
std::string turned_cover_jpeg(int width, int height, Rgb colour, std::uint32_t seed);

}  // namespace oxle::server
