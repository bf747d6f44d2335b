#pragma once
// Decoding a cover image and fitting it into the card's box. Pure image work
// with no widgets, so it runs on the cover worker (and in the benchmark).
#include <cstdint>

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QSize>

namespace oxle {

// A cover whose header declares more pixels than this is never decoded.
inline constexpr std::uint64_t COVER_PIXEL_LIMIT = 20'000'000;
// A file holding more images than this (an icon's sizes, an animation's
// frames) is not a cover.
inline constexpr int COVER_IMAGE_LIMIT = 64;

// The largest size with the aspect ratio of `image` that fits in `box`: one
// side equals the box's side, the other is rounded to the nearest whole pixel
// (at least 1). An image with the box's own ratio gets the box's size.
QSize fit_size(QSize image, QSize box);

// Lanczos-3 resampling of `image` to exactly `size`, one axis after the other.
// The result is 8-bit RGB (Format_RGB32); any alpha channel is dropped.
QImage lanczos_scale(const QImage& image, QSize size);

// Decodes `bytes` (any format the toolkit reads), turns it upright by its EXIF
// orientation, drops alpha, scales it with Lanczos-3 to fit_size(box) and
// centres it on a `box` canvas filled with `fill`. The pixel count is checked
// on the header of every image the file holds before any pixel is decoded,
// the decoders may not allocate beyond it, and the decoded image must have
// the size its header declared. A JPEG is decoded at the
// strongest DCT reduction (1/2, 1/4, 1/8) that still leaves at least twice the
// fitted size. Returns a null image when the data is not a readable image, is
// larger than COVER_PIXEL_LIMIT or fails to decode; never throws.
QImage fit_cover(const QByteArray& bytes, QSize box, QColor fill);

}  // namespace oxle
