// Cover decoding and Lanczos fitting. pixman's separable convolution filter
// does the resampling; it is applied one axis at a time so each pass reads
// only one row (or column) of taps per output pixel.
#include "client/cover_image.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <QBuffer>
#include <QImageIOHandler>
#include <QImageReader>

#include <pixman.h>

namespace oxle {

namespace {

struct ImageFree {
    void operator()(pixman_image_t* image) const { pixman_image_unref(image); }
};
using PixmanImage = std::unique_ptr<pixman_image_t, ImageFree>;

// A pixman view of an RGB32 QImage's pixels; the QImage keeps ownership.
PixmanImage wrap(const QImage& image) {
    return PixmanImage(
        pixman_image_create_bits(PIXMAN_x8r8g8b8, image.width(), image.height(),
                                 reinterpret_cast<uint32_t*>(const_cast<uchar*>(image.constBits())),
                                 static_cast<int>(image.bytesPerLine())));
}

struct AxisFilter {
    pixman_kernel_t reconstruct;
    pixman_kernel_t sample;
    int subsample_bits;
};

// Shrinking: every output pixel averages its source pixels under a Lanczos-3
// window widened by the ratio. Enlarging: the Lanczos-3 window interpolates
// between source pixels. An axis that keeps its size copies pixels as they are.
AxisFilter axis_filter(double ratio) {
    if (ratio == 1.0) return {PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_IMPULSE, 0};
    if (ratio > 1.0) return {PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_LANCZOS3, 4};
    return {PIXMAN_KERNEL_LANCZOS3, PIXMAN_KERNEL_IMPULSE, 4};
}

// Resamples all of `source` into the `size` rectangle of `target` at `at`.
bool resample_into(const QImage& source, QImage& target, QPoint at, QSize size) {
    PixmanImage src = wrap(source);
    PixmanImage dst(pixman_image_create_bits(PIXMAN_a8r8g8b8, target.width(), target.height(),
                                             reinterpret_cast<uint32_t*>(target.bits()),
                                             static_cast<int>(target.bytesPerLine())));
    if (!src || !dst) return false;
    const double rx = double(source.width()) / size.width();
    const double ry = double(source.height()) / size.height();
    pixman_transform_t transform;
    pixman_transform_init_scale(&transform, pixman_double_to_fixed(rx), pixman_double_to_fixed(ry));
    if (!pixman_image_set_transform(src.get(), &transform)) return false;
    const AxisFilter fx = axis_filter(rx);
    const AxisFilter fy = axis_filter(ry);
    int count = 0;
    pixman_fixed_t* params = pixman_filter_create_separable_convolution(
        &count, pixman_double_to_fixed(rx), pixman_double_to_fixed(ry), fx.reconstruct, fy.reconstruct,
        fx.sample, fy.sample, fx.subsample_bits, fy.subsample_bits);
    if (!params) return false;
    const bool set = pixman_image_set_filter(src.get(), PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, count);
    std::free(params);
    if (!set) return false;
    // Pixels beyond the edge repeat the edge, so borders keep their colour.
    pixman_image_set_repeat(src.get(), PIXMAN_REPEAT_PAD);
    pixman_image_composite32(PIXMAN_OP_SRC, src.get(), nullptr, dst.get(), 0, 0, 0, 0, at.x(), at.y(),
                             size.width(), size.height());
    return true;
}

// Two one-axis passes through the smaller of the two possible middle images.
bool lanczos_into(const QImage& rgb, QImage& target, QPoint at, QSize size) {
    if (rgb.size() == size) {
        for (int y = 0; y < size.height(); ++y)
            std::copy_n(reinterpret_cast<const QRgb*>(rgb.constScanLine(y)), size.width(),
                        reinterpret_cast<QRgb*>(target.scanLine(at.y() + y)) + at.x());
        return true;
    }
    if (rgb.width() == size.width() || rgb.height() == size.height())
        return resample_into(rgb, target, at, size);
    // Horizontal first leaves size.width × source height; vertical first
    // leaves source width × size.height.
    const bool horizontal_first = qint64(size.width()) * rgb.height() <= qint64(rgb.width()) * size.height();
    const QSize middle_size =
        horizontal_first ? QSize(size.width(), rgb.height()) : QSize(rgb.width(), size.height());
    QImage middle(middle_size, QImage::Format_RGB32);
    if (middle.isNull()) return false;
    if (!resample_into(rgb, middle, QPoint(0, 0), middle_size)) return false;
    return resample_into(middle, target, at, size);
}

bool has_quarter_turn(QImageIOHandler::Transformations transformation) {
    return transformation.testFlag(QImageIOHandler::TransformationRotate90);
}

}  // namespace

QSize fit_size(QSize image, QSize box) {
    if (image.isEmpty() || box.isEmpty()) return {};
    const qint64 w = image.width(), h = image.height(), bw = box.width(), bh = box.height();
    // Nearest whole pixel, halves rounded up, never below one.
    auto scaled = [](qint64 side, qint64 to, qint64 from) {
        return int(std::max<qint64>(1, (2 * side * to + from) / (2 * from)));
    };
    if (w * bh >= h * bw) return {int(bw), scaled(h, bw, w)};
    return {scaled(w, bh, h), int(bh)};
}

QImage lanczos_scale(const QImage& image, QSize size) {
    if (image.isNull() || size.isEmpty()) return {};
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    QImage out(size, QImage::Format_RGB32);
    if (rgb.isNull() || out.isNull() || !lanczos_into(rgb, out, QPoint(0, 0), size)) return {};
    return out;
}

namespace {

bool within_limit(QSize size) {
    return size.isValid() && !size.isEmpty() &&
           std::uint64_t(size.width()) * std::uint64_t(size.height()) <= COVER_PIXEL_LIMIT;
}

// Files that hold several images (icons, animations, TIFF pages) declare a
// size for each; every one must be within the limit, not only the first.
bool every_image_within_limit(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly)) return false;
    QImageReader reader(&buffer);
    const int count = reader.imageCount();
    if (count <= 1) return true;
    if (count > COVER_IMAGE_LIMIT) return false;
    for (int i = 0; i < count; ++i) {
        if (!reader.jumpToImage(i) || !within_limit(reader.size())) return false;
    }
    return true;
}

// A header can lie (an icon's directory claiming 16 x 16 for a huge PNG it
// holds), so the decoders are also refused any image buffer beyond what the
// limit needs at four bytes a pixel. The limit is the toolkit's own, shared
// by every reader of the process, and nothing else here reads images that
// large.
void limit_decoder_allocations() {
    static std::once_flag once;
    std::call_once(once, [] {
        constexpr std::uint64_t mebibyte = 1024 * 1024;
        const auto limit = int((COVER_PIXEL_LIMIT * 4 + mebibyte - 1) / mebibyte);
        if (QImageReader::allocationLimit() == 0 || QImageReader::allocationLimit() > limit)
            QImageReader::setAllocationLimit(limit);
    });
}

}  // namespace

QImage fit_cover(const QByteArray& bytes, QSize box, QColor fill) {
    if (box.isEmpty()) return {};
    limit_decoder_allocations();
    if (!every_image_within_limit(bytes)) return {};
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly)) return {};
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    // Header only: nothing is decoded before the pixel count is known.
    const QSize stored = reader.size();
    if (!stored.isValid() || stored.isEmpty()) return {};
    if (std::uint64_t(stored.width()) * std::uint64_t(stored.height()) > COVER_PIXEL_LIMIT) return {};

    const bool quarter = has_quarter_turn(reader.transformation());
    const QSize target = fit_size(quarter ? stored.transposed() : stored, box);
    const QSize stored_target = quarter ? target.transposed() : target;
    if (reader.format() == "jpeg") {
        // libjpeg scales by M/8 inside the inverse DCT, which skips most of the
        // work; keep at least twice the fitted size for the Lanczos step. The
        // toolkit picks M from the requested size, and rounding that size down
        // makes it pick exactly this M.
        for (int m : {1, 2, 4}) {
            const QSize reduced(int(qint64(stored.width()) * m / 8), int(qint64(stored.height()) * m / 8));
            if (reduced.width() >= 2 * stored_target.width() &&
                reduced.height() >= 2 * stored_target.height()) {
                reader.setScaledSize(reduced);
                // When M/8 of the size is whole, the toolkit delivers exactly
                // that size, and the reduced decode can skip what the Lanczos
                // step makes invisible anyway: the accurate integer IDCT and
                // the smoothing chroma upsampler (as Pillow's draft mode does).
                if (qint64(stored.width()) * m % 8 == 0 && qint64(stored.height()) * m % 8 == 0)
                    reader.setQuality(49);
                break;
            }
        }
    }
    QImage decoded = reader.read();
    // What was decoded must be what the header promised (or the reduction
    // asked for): anything else means the header lied.
    if (decoded.isNull() || !within_limit(decoded.size())) return {};
    const QSize promised = reader.scaledSize().isValid() ? reader.scaledSize() : stored;
    if (decoded.size() != promised && decoded.size() != promised.transposed()) return {};
    decoded = decoded.convertToFormat(QImage::Format_RGB32);
    QImage canvas(box, QImage::Format_RGB32);
    if (decoded.isNull() || canvas.isNull()) return {};
    canvas.fill(QColor(fill.red(), fill.green(), fill.blue()));
    const QPoint at((box.width() - target.width()) / 2, (box.height() - target.height()) / 2);
    if (!lanczos_into(decoded, canvas, at, target)) return {};
    return canvas;
}

}  // namespace oxle
