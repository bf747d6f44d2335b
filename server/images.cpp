/*
 * Draws a made-up cover picture and encodes pictures as PNG or JPEG byte strings in memory. A row
 * callback links the two halves: the encoder asks for rows from the top down, and the callback
 * fills in RGB bytes. The PNG path deflates each row as it arrives, while the JPEG path first
 * gathers the whole picture into colour planes and then codes it in 8×8 blocks. The turned cover
 * renders all its pixels first, because its stored rows are columns of the upright picture. The
 * drawing depends only on size, colour and seed, so equal arguments give equal pixels.
 */
#include "images.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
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

// The length counts only the data, while the CRC covers the four type letters as well. An empty
// chunk therefore still carries a length of 0, its type and a CRC.
void chunk(std::string& out, const char* type, const std::string& data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    put_u32(out, static_cast<std::uint32_t>(
                     crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// The subtraction happens in int, so fading downwards works: mix(200, 14, 0.5) is 107. Keep t
// within 0 to 1, or the result can leave the byte range.
std::uint8_t mix(std::uint8_t a, std::uint8_t b, double t) {
    return static_cast<std::uint8_t>(std::lround(a + (b - a) * t));
}

}  // namespace

std::string encode_png(int width, int height, const std::function<void(int, std::uint8_t*)>& row) {
    std::string out = "\x89PNG\r\n\x1a\n";
    std::string header;
    put_u32(header, static_cast<std::uint32_t>(width));
    put_u32(header, static_cast<std::uint32_t>(height));
    // The explicit length keeps the zero bytes, which would otherwise end the literal early.
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
    chunk(out, "IHDR", header);

    // Rows stream through deflate so a very large image never sits in memory whole.
    z_stream z{};
    if (deflateInit(&z, Z_BEST_SPEED) != Z_OK) throw std::runtime_error("deflateInit failed");
    // Each PNG row starts with a filter byte, so a width of 2 needs 7 bytes.
    std::vector<std::uint8_t> line(static_cast<std::size_t>(width) * 3 + 1);
    std::string compressed;
    std::vector<unsigned char> buffer(1 << 16);
    // One pass more than there are rows: the last brings no input and only makes deflate finish
    // the stream.
    for (int y = 0; y <= height; ++y) {
        bool last = y == height;
        if (!last) {
            line[0] = 0;  // filter: none
            row(y, line.data() + 1);
            z.next_in = line.data();
            z.avail_in = static_cast<uInt>(line.size());
        }
        int rc;
        // A full output buffer may mean that deflate still holds input or output, so it is called
        // again before the line is reused. The final pass repeats until the stream end is
        // reported.
        do {
            z.next_out = buffer.data();
            z.avail_out = static_cast<uInt>(buffer.size());
            rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            compressed.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
        } while (last ? rc != Z_STREAM_END : z.avail_out == 0);
    }
    deflateEnd(&z);
    // The chunk length comes before the data, so the compressed bytes are collected in full first.
    chunk(out, "IDAT", compressed);
    chunk(out, "IEND", "");
    return out;
}

namespace {

// ---- baseline JPEG ----

// Natural (row-major) index of each zigzag position.
constexpr int ZIGZAG[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                            12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                            35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                            58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The customary luminance and chrominance tables (row-major), used at half
// strength for a quality of about 90.
constexpr int LUMA_Q[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                            14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                            18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                            49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int CHROMA_Q[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                              24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                              99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                              99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Integer division: 10 becomes 2 and 99 becomes 20. The lower bound matters because the result is
// a divisor, the upper because it is stored in one byte.
int scaled_quant(int value) {
    return std::clamp((value + 1) / 5, 1, 255);
}  // about quality 90

// One Huffman table for every DC and one for every AC coefficient, with
// codes of equal length: 12 DC categories in 4 bits, the 162 AC symbols
// (end of block, sixteen zeros, runs 0-15 × sizes 1-10) in 8 bits. Plain
// canonical codes, so a symbol's code is its position in the list.
std::vector<std::uint8_t> ac_symbols() {
    // A symbol's place follows from the push order: run 2 with size 3 (0x23) lands at 2 + 2 * 10 +
    // 2 = 24. Reordering changes the codes, but table and encoder both read this list and stay in
    // step.
    std::vector<std::uint8_t> out{0x00, 0xF0};
    for (int run = 0; run < 16; ++run)
        for (int size = 1; size <= 10; ++size) out.push_back(static_cast<std::uint8_t>(run << 4 | size));
    return out;
}

// Packs bits into bytes, highest bit first. Up to seven bits wait in byte_, so nothing else may
// append to the string until finish() has run.
class BitWriter {
  public:
    explicit BitWriter(std::string& out) : out_(out) {}
    void put(std::uint32_t bits, int count) {
        for (int i = count - 1; i >= 0; --i) {
            byte_ = static_cast<std::uint8_t>(byte_ << 1 | ((bits >> i) & 1));
            if (++filled_ == 8) flush_byte();
        }
    }
    void finish() {
        while (filled_ != 0) put(1, 1);  // pad with one bits
    }

  private:
    void flush_byte() {
        out_.push_back(static_cast<char>(byte_));
        // In JPEG scan data a 0xFF followed by a nonzero byte reads as a marker; the zero marks it
        // as plain data.
        if (byte_ == 0xFF) out_.push_back('\0');  // byte stuffing
        byte_ = 0;
        filled_ = 0;
    }
    std::string& out_;
    std::uint8_t byte_ = 0;
    int filled_ = 0;
};

// Gives the JPEG size category: 0 needs 0 bits, -3 needs 2 and 5 needs 3.
int magnitude_bits(int value) {
    int bits = 0;
    for (int v = value < 0 ? -value : value; v != 0; v >>= 1) ++bits;
    return bits;
}

void put_u16(std::string& out, int value) {
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value));
}

void segment(std::string& out, std::uint8_t marker, const std::string& body) {
    out.push_back('\xFF');
    out.push_back(static_cast<char>(marker));
    // The length field counts its own two bytes but not the marker, so a body can hold at most
    // 65533 bytes.
    put_u16(out, static_cast<int>(body.size()) + 2);
    out += body;
}

// Forward 8×8 DCT-II of level-shifted samples, one axis after the other.
void dct8x8(const float* in, float* out) {
    // Built once, on the first call. The scaling makes the transform orthonormal, so a flat block
    // of value v gives 8v in the first coefficient and zero, up to rounding, elsewhere.
    static const auto cosines = [] {
        std::array<float, 64> c{};
        for (int u = 0; u < 8; ++u)
            for (int x = 0; x < 8; ++x)
                c[u * 8 + x] = static_cast<float>((u == 0 ? std::sqrt(0.125) : 0.5) *
                                                  std::cos((2 * x + 1) * u * M_PI / 16));
        return c;
    }();
    float rows[64];
    // Rows first, then columns, which costs 16 multiplications a coefficient instead of 64. In the
    // result, v is the vertical frequency and u the horizontal.
    for (int y = 0; y < 8; ++y)
        for (int u = 0; u < 8; ++u) {
            float sum = 0;
            for (int x = 0; x < 8; ++x) sum += cosines[u * 8 + x] * in[y * 8 + x];
            rows[y * 8 + u] = sum;
        }
    for (int u = 0; u < 8; ++u)
        for (int v = 0; v < 8; ++v) {
            float sum = 0;
            for (int y = 0; y < 8; ++y) sum += cosines[v * 8 + y] * rows[y * 8 + u];
            out[v * 8 + u] = sum;
        }
}

}  // namespace

std::string encode_jpeg(int width, int height, int orientation,
                        const std::function<void(int y, std::uint8_t* row)>& row) {
    // The frame header has 16 bits for each side, and the edge padding below needs at least one
    // real pixel.
    if (width <= 0 || height <= 0 || width > 65535 || height > 65535)
        throw std::runtime_error("bad JPEG size");
    std::string out = "\xFF\xD8";
    if (orientation >= 1 && orientation <= 8) {
        // "Exif\0\0", a big-endian TIFF header, one IFD with one SHORT entry.
        std::string exif("Exif\0\0MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01", 24);
        // The value field is four bytes wide with the number in the first two, so orientation 6 is
        // stored as 00 06 00 00.
        put_u16(exif, orientation);
        exif += std::string(6, '\0');  // padding of the value, then no next IFD
        segment(out, 0xE1, exif);
    }
    int quant[2][64];
    for (int i = 0; i < 64; ++i) {
        quant[0][i] = scaled_quant(LUMA_Q[i]);
        quant[1][i] = scaled_quant(CHROMA_Q[i]);
    }
    std::string dqt;
    for (int t = 0; t < 2; ++t) {
        dqt.push_back(static_cast<char>(t));
        // The file wants zigzag order although quant is row-major; the division below looks up the
        // same entries through ZIGZAG.
        for (int i = 0; i < 64; ++i) dqt.push_back(static_cast<char>(quant[t][ZIGZAG[i]]));
    }
    segment(out, 0xDB, dqt);
    std::string sof{'\x08'};
    put_u16(sof, height);
    put_u16(sof, width);
    // Every component is sampled 1×1, so colour keeps full resolution and the scan alternates
    // single Y, Cb and Cr blocks. Y uses quantisation table 0, the other two table 1.
    sof += std::string("\x03\x01\x11\x00\x02\x11\x01\x03\x11\x01", 10);
    segment(out, 0xC0, sof);

    const std::vector<std::uint8_t> ac = ac_symbols();
    std::string dht;
    dht.push_back('\x00');  // DC table 0
    // A Huffman table is sixteen counts, one per code length, then the symbols in code order.
    // Twelve codes of length 4 run from 0000 to 1011, so each DC category is its own code.
    for (int length = 1; length <= 16; ++length) dht.push_back(length == 4 ? '\x0c' : '\0');
    for (int category = 0; category < 12; ++category) dht.push_back(static_cast<char>(category));
    dht.push_back('\x10');  // AC table 0
    for (int length = 1; length <= 16; ++length)
        dht.push_back(length == 8 ? static_cast<char>(ac.size()) : '\0');
    dht.append(ac.begin(), ac.end());
    segment(out, 0xC4, dht);
    // The reverse of the list, from symbol to code: 0x01 is third in it and gets code 2.
    int ac_code[256] = {};
    for (std::size_t i = 0; i < ac.size(); ++i) ac_code[ac[i]] = static_cast<int>(i);

    segment(out, 0xDA, std::string("\x03\x01\x00\x02\x00\x03\x00\x00\x3f\x00", 10));

    // The picture as Y, Cb, Cr planes padded to whole blocks by repeating edges.
    const int padded_w = (width + 7) / 8 * 8, padded_h = (height + 7) / 8 * 8;
    std::vector<float> planes[3];
    for (auto& plane : planes) plane.resize(static_cast<std::size_t>(padded_w) * padded_h);
    std::vector<std::uint8_t> line(static_cast<std::size_t>(width) * 3);
    for (int y = 0; y < padded_h; ++y) {
        // Below the picture the line keeps its last row, which repeats the bottom edge; the clamp
        // on x does the same at the right.
        if (y < height) row(y, line.data());
        for (int x = 0; x < padded_w; ++x) {
            const std::uint8_t* p = line.data() + std::min(x, width - 1) * 3;
            const float r = p[0], g = p[1], b = p[2];
            const std::size_t at = static_cast<std::size_t>(y) * padded_w + x;
            // Only Y needs the shift by 128, since Cb and Cr are already centred on zero here.
            planes[0][at] = 0.299f * r + 0.587f * g + 0.114f * b - 128;
            planes[1][at] = -0.168736f * r - 0.331264f * g + 0.5f * b;
            planes[2][at] = 0.5f * r - 0.418688f * g - 0.081312f * b;
        }
    }

    BitWriter bits(out);
    int previous_dc[3] = {0, 0, 0};
    // Negative values are sent as value - 1 cut to size bits, so their top bit is 0: 5 goes out as
    // 101 and -5 as 010. Size 0 writes nothing.
    auto put_value = [&](int value, int size) {
        if (size)
            bits.put(static_cast<std::uint32_t>(value < 0 ? value - 1 : value) & ((1u << size) - 1), size);
    };
    for (int by = 0; by < padded_h; by += 8)
        for (int bx = 0; bx < padded_w; bx += 8)
            for (int c = 0; c < 3; ++c) {
                float block[64], coefficients[64];
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x)
                        block[y * 8 + x] = planes[c][static_cast<std::size_t>(by + y) * padded_w + bx + x];
                dct8x8(block, coefficients);
                int zz[64];
                for (int i = 0; i < 64; ++i)
                    zz[i] = static_cast<int>(
                        std::lround(coefficients[ZIGZAG[i]] / quant[c == 0 ? 0 : 1][ZIGZAG[i]]));
                // The first coefficient is sent as the change from the same component's previous
                // block: 40 then 43 sends 40 and 3. The decoder adds these up, so block order
                // matters.
                const int diff = zz[0] - previous_dc[c];
                previous_dc[c] = zz[0];
                const int dc_size = magnitude_bits(diff);
                bits.put(static_cast<std::uint32_t>(dc_size), 4);
                put_value(diff, dc_size);
                int run = 0;
                for (int i = 1; i < 64; ++i) {
                    if (zz[i] == 0) {
                        ++run;
                        continue;
                    }
                    // Twenty zeros before a 5 become one 0xF0 for sixteen of them, then symbol
                    // 0x43 (run 4, size 3) and the bits 101.
                    for (; run >= 16; run -= 16) bits.put(static_cast<std::uint32_t>(ac_code[0xF0]), 8);
                    // Coefficients reach at most 1024 in size and the smallest divisor is 2, so
                    // the size stays within the 10 the table lists. Finer quantisation would need
                    // more symbols.
                    const int size = magnitude_bits(zz[i]);
                    bits.put(static_cast<std::uint32_t>(ac_code[run << 4 | size]), 8);
                    put_value(zz[i], size);
                    run = 0;
                }
                // Trailing zeros collapse into one end-of-block symbol. When the last coefficient
                // is nonzero, none is sent, as the decoder has counted all 64.
                if (run > 0) bits.put(static_cast<std::uint32_t>(ac_code[0x00]), 8);
            }
    // Pending bits must be flushed before the end marker, which starts on a byte boundary.
    bits.finish();
    out += "\xFF\xD9";
    return out;
}

CoverRows cover_rows(int width, int height, Rgb colour, std::uint32_t seed) {
    const Rgb dark{14, 17, 23};
    // The seed picks among fixed places and sizes: at 100×100, seed 7 puts the centre at (50, 45)
    // with radius 31.
    double cx = width * (0.3 + (seed % 5) * 0.1);
    double cy = height * (0.35 + (seed % 3) * 0.1);
    double radius = std::min(width, height) * (0.22 + (seed % 4) * 0.03);
    int band = static_cast<int>(height * 0.72);
    // Everything is captured by value, so the callback outlives this call and rows can be drawn in
    // any order.
    return [=](int y, std::uint8_t* row) {
        // Runs from 0 at the top to 1 at the bottom; the max avoids dividing by zero for a single
        // row.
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
            // Applied after the disc, so the ground also darkens any part of it that reaches below
            // the band.
            if (y > band) {  // a darker ground with a stripe pattern
                bool stripe = ((x + y + static_cast<int>(seed)) / 18) % 2 == 0;
                p = {mix(p.r, dark.r, stripe ? 0.5 : 0.65), mix(p.g, dark.g, stripe ? 0.5 : 0.65),
                     mix(p.b, dark.b, stripe ? 0.5 : 0.65)};
            }
            row[x * 3] = p.r;
            row[x * 3 + 1] = p.g;
            row[x * 3 + 2] = p.b;
        }
    };
}

std::string cover_png(int width, int height, Rgb colour, std::uint32_t seed) {
    return encode_png(width, height, cover_rows(width, height, colour, seed));
}

std::string turned_cover_jpeg(int width, int height, Rgb colour, std::uint32_t seed) {
    // Drawn upright, stored a quarter turn anticlockwise: stored pixel (x, y)
    // is upright pixel (width - 1 - y, x), and orientation 6 turns it back.
    std::vector<std::uint8_t> upright(static_cast<std::size_t>(width) * height * 3);
    CoverRows rows = cover_rows(width, height, colour, seed);
    for (int y = 0; y < height; ++y) rows(y, upright.data() + static_cast<std::size_t>(y) * width * 3);
    // Width and height swap: a 300×200 cover is stored as 200×300, and stored pixel (0, 0) is
    // upright pixel (299, 0). So y here runs up to the upright width and x up to its height.
    return encode_jpeg(height, width, 6, [&](int y, std::uint8_t* row) {
        for (int x = 0; x < height; ++x) {
            const std::uint8_t* p =
                upright.data() + (static_cast<std::size_t>(x) * width + (width - 1 - y)) * 3;
            row[x * 3] = p[0];
            row[x * 3 + 1] = p[1];
            row[x * 3 + 2] = p[2];
        }
    });
}

}  // namespace oxle::server
