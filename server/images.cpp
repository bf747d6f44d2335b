#include "images.hpp"

#include <zlib.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace oxle::server {

namespace {

void put_u32(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>(value >> 24));
    out.push_back(static_cast<char>(value >> 16));
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value));
}

void chunk(std::string& out, const char* type, const std::string& data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    put_u32(out, static_cast<std::uint32_t>(
                     crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

std::uint8_t mix(std::uint8_t a, std::uint8_t b, double t) {
    return static_cast<std::uint8_t>(std::lround(a + (b - a) * t));
}

}  // namespace

std::string encode_png(int width, int height, const std::function<void(int, std::uint8_t*)>& row) {
    std::string out = "\x89PNG\r\n\x1a\n";
    std::string header;
    put_u32(header, static_cast<std::uint32_t>(width));
    put_u32(header, static_cast<std::uint32_t>(height));
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
    chunk(out, "IHDR", header);

    // Rows stream through deflate so a very large image never sits in memory whole.
    z_stream z{};
    if (deflateInit(&z, Z_BEST_SPEED) != Z_OK) throw std::runtime_error("deflateInit failed");
    std::vector<std::uint8_t> line(static_cast<std::size_t>(width) * 3 + 1);
    std::string compressed;
    std::vector<unsigned char> buffer(1 << 16);
    for (int y = 0; y <= height; ++y) {
        bool last = y == height;
        if (!last) {
            line[0] = 0;  // filter: none
            row(y, line.data() + 1);
            z.next_in = line.data();
            z.avail_in = static_cast<uInt>(line.size());
        }
        int rc;
        do {
            z.next_out = buffer.data();
            z.avail_out = static_cast<uInt>(buffer.size());
            rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            compressed.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
        } while (last ? rc != Z_STREAM_END : z.avail_out == 0);
    }
    deflateEnd(&z);
    chunk(out, "IDAT", compressed);
    chunk(out, "IEND", "");
    return out;
}

std::string cover_png(int width, int height, Rgb colour, std::uint32_t seed) {
    const Rgb dark{14, 17, 23};
    double cx = width * (0.3 + (seed % 5) * 0.1);
    double cy = height * (0.35 + (seed % 3) * 0.1);
    double radius = std::min(width, height) * (0.22 + (seed % 4) * 0.03);
    int band = static_cast<int>(height * 0.72);
    return encode_png(width, height, [&](int y, std::uint8_t* row) {
        double t = static_cast<double>(y) / std::max(1, height - 1);
        for (int x = 0; x < width; ++x) {
            Rgb p{mix(colour.r, dark.r, t), mix(colour.g, dark.g, t), mix(colour.b, dark.b, t)};
            double dx = x - cx, dy = y - cy;
            double d = std::sqrt(dx * dx + dy * dy);
            if (d < radius) {  // a pale disc, like a sun over the horizon
                double k = 0.55 + 0.35 * (1 - d / radius);
                p = {mix(p.r, 255, k), mix(p.g, 250, k), mix(p.b, 235, k)};
            } else if (d < radius + 4) {
                p = {mix(p.r, 255, 0.25), mix(p.g, 255, 0.25), mix(p.b, 255, 0.25)};
            }
            if (y > band) {  // a darker ground with a stripe pattern
                bool stripe = ((x + y + static_cast<int>(seed)) / 18) % 2 == 0;
                p = {mix(p.r, dark.r, stripe ? 0.5 : 0.65), mix(p.g, dark.g, stripe ? 0.5 : 0.65),
                     mix(p.b, dark.b, stripe ? 0.5 : 0.65)};
            }
            row[x * 3] = p.r;
            row[x * 3 + 1] = p.g;
            row[x * 3 + 2] = p.b;
        }
    });
}

}  // namespace oxle::server
