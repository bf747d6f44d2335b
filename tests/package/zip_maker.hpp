/*
 * Builds an archive in one forward pass. ZipWriter::add() writes a local header and body at once
 * and keeps a Record; finish() turns the Records into the central directory and end records. The
 * running offset_ links the two, because each Record stores where its header began. Call add() for
 * every member first, then finish() once; without finish() the file has no directory. write_zip()
 * does this for a ready list.
 */
#pragma once
// Writes ZIP archives byte by byte, so tests can make every field say what
// they need: names with NUL or code page 437 bytes, any external attributes,
// wrong CRCs, declared sizes without data, ZIP64 records, many members fast.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <zlib.h>

namespace oxle::test {

struct ZipEntry {
    std::string name;
    std::string data;              // the member's content
    std::uint32_t mode = 0100644;  // Unix mode, stored in the upper 16 bits of the attributes
    bool deflate = false;
    bool utf8_flag = true;                  // general-purpose bit 11
    std::optional<std::uint32_t> crc;       // default: the real CRC-32 of `data`
    // Changes only the size fields in the headers; the bytes written still come from `data`.
    std::optional<std::uint64_t> declared;  // default: data.size()
    bool no_data = false;                   // write no data, only declare `declared` bytes
    std::optional<std::uint64_t> reuse;     // point the central record at entry #reuse's local header
};

inline ZipEntry file(std::string name, std::string data = "x", std::uint32_t mode = 0100644) {
    ZipEntry entry;
    entry.name = std::move(name);
    entry.data = std::move(data);
    entry.mode = mode;
    return entry;
}

// Compresses in one call to raw deflate. The negative window bits leave out the zlib header and
// trailer, which ZIP members do not carry.
inline std::string deflated(const std::string& data) {
    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zlib");
    // deflateBound gives room for the worst case, so a single Z_FINISH call can complete; the
    // string is cut to the real length afterwards.
    std::string out(deflateBound(&stream, uLong(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("zlib");
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

class ZipWriter {
  public:
    explicit ZipWriter(const std::filesystem::path& path) : file_(std::fopen(path.c_str(), "wb")) {
        if (!file_) throw std::runtime_error("cannot create " + path.string());
    }
    // Closes the file when finish() was not reached, for example after an exception; finish() sets
    // file_ to null to prevent a second close.
    ~ZipWriter() {
        if (file_) std::fclose(file_);
    }

    void add(const ZipEntry& entry) {
        Record record;
        record.entry_name = entry.name;
        record.mode = entry.mode;
        record.flags = entry.utf8_flag ? 0x0800 : 0;
        record.method = entry.deflate ? 8 : 0;
        record.size = entry.declared.value_or(entry.data.size());
        // Writes no bytes, only a second directory record for an earlier member. Name, mode and
        // flags come from this entry; offset, CRC, method and compressed size from the other. The
        // index counts earlier add() calls from 0, and at() throws if it is too high.
        if (entry.reuse) {
            const Record& other = records_.at(*entry.reuse);
            record.offset = other.offset;
            record.crc = other.crc;
            record.compressed = other.compressed;
            record.method = other.method;
            record.size = entry.declared.value_or(other.size);
            records_.push_back(record);
            return;
        }
        const std::string body = entry.no_data   ? std::string()
                                 : entry.deflate ? deflated(entry.data)
                                                 : entry.data;
        // The CRC covers the uncompressed content, even for a deflated member or one whose data is
        // not written.
        record.crc = entry.crc.value_or(std::uint32_t(
            crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()), uInt(entry.data.size()))));
        record.compressed = body.size();
        // Must be taken before write() moves offset_ past the header.
        record.offset = offset_;
        // 0xFFFFFFFF itself marks "see the ZIP64 field", so a size equal to it also needs that
        // field. With no_data and declared = 5368709120, compressed is 0, yet both 32-bit fields
        // get the marker and both real values go to the extra field.
        const bool big = record.size >= 0xFFFFFFFF || record.compressed >= 0xFFFFFFFF;
        std::string header;
        put(header, 0x04034b50, 4);
        put(header, big ? 45 : 20, 2);
        put(header, record.flags, 2);
        put(header, record.method, 2);
        put(header, 0, 4);  // time and date
        put(header, record.crc, 4);
        put(header, big ? 0xFFFFFFFF : record.compressed, 4);
        put(header, big ? 0xFFFFFFFF : record.size, 4);
        put(header, entry.name.size(), 2);
        // 20 is a 2-byte tag, a 2-byte length and two 8-byte sizes.
        put(header, big ? 20 : 0, 2);
        header += entry.name;
        if (big) {
            put(header, 1, 2);
            put(header, 16, 2);
            put(header, record.size, 8);
            put(header, record.compressed, 8);
        }
        write(header);
        write(body);
        records_.push_back(record);
    }

    void finish() {
        const std::uint64_t directory_offset = offset_;
        std::string out;
        for (const Record& record : records_) {
            std::string extra;
            const bool big_size = record.size >= 0xFFFFFFFF || record.compressed >= 0xFFFFFFFF;
            const bool big_offset = record.offset >= 0xFFFFFFFF;
            if (big_size) {
                put(extra, record.size, 8);
                put(extra, record.compressed, 8);
            }
            // The offset must follow the sizes, and is present only when its 32-bit field holds
            // the marker. The payload is thus 0, 8, 16 or 24 bytes long.
            if (big_offset) put(extra, record.offset, 8);
            if (!extra.empty()) {
                std::string head;
                put(head, 1, 2);
                put(head, extra.size(), 2);
                extra = head + extra;
            }
            put(out, 0x02014b50, 4);
            // The high byte 3 tells readers to take the upper half of the external attributes as a
            // Unix mode.
            put(out, (3 << 8) | 45, 2);  // made by Unix
            put(out, extra.empty() ? 20 : 45, 2);
            put(out, record.flags, 2);
            put(out, record.method, 2);
            put(out, 0, 4);
            put(out, record.crc, 4);
            put(out, big_size ? 0xFFFFFFFF : record.compressed, 4);
            put(out, big_size ? 0xFFFFFFFF : record.size, 4);
            put(out, record.entry_name.size(), 2);
            put(out, extra.size(), 2);
            put(out, 0, 2);  // comment
            put(out, 0, 2);  // disk
            put(out, 0, 2);  // internal attributes
            // Mode 0100644 is 0x81A4, so the field becomes 0x81A40000.
            put(out, std::uint64_t(record.mode) << 16, 4);
            put(out, big_offset ? 0xFFFFFFFF : record.offset, 4);
            out += record.entry_name;
            out += extra;
            // Flushing after 1 MiB keeps the buffer small with many members. The directory size is
            // unaffected, as it is taken from offset_ after the last write.
            if (out.size() > (1 << 20)) {
                write(out);
                out.clear();
            }
        }
        write(out);
        const std::uint64_t directory_size = offset_ - directory_offset;
        const std::uint64_t count = records_.size();
        const bool zip64 = count >= 0xFFFF || directory_offset >= 0xFFFFFFFF || directory_size >= 0xFFFFFFFF;
        std::string end;
        if (zip64) {
            // The locator further down must point at this record, so its position is noted before
            // anything is written.
            const std::uint64_t record_offset = offset_;
            put(end, 0x06064b50, 4);
            // Counts the bytes after this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
            put(end, 44, 8);
            put(end, 45, 2);
            put(end, 45, 2);
            put(end, 0, 4);
            put(end, 0, 4);
            put(end, count, 8);
            put(end, count, 8);
            put(end, directory_size, 8);
            put(end, directory_offset, 8);
            put(end, 0x07064b50, 4);
            put(end, 0, 4);
            put(end, record_offset, 8);
            put(end, 1, 4);
        }
        put(end, 0x06054b50, 4);
        put(end, 0, 4);
        // Once ZIP64 is in use, counts, size and offset all get markers, even if just one was too
        // large; the real values stand in the record above.
        put(end, zip64 ? 0xFFFF : count, 2);
        put(end, zip64 ? 0xFFFF : count, 2);
        put(end, zip64 ? 0xFFFFFFFF : directory_size, 4);
        put(end, zip64 ? 0xFFFFFFFF : directory_offset, 4);
        put(end, 0, 2);
        write(end);
        std::fclose(file_);
        file_ = nullptr;
    }

  private:
    // Holds what the directory needs, without the member's content, so large bodies are not kept
    // until finish().
    struct Record {
        std::string entry_name;
        std::uint32_t mode = 0, crc = 0;
        std::uint16_t flags = 0, method = 0;
        std::uint64_t size = 0, compressed = 0, offset = 0;
    };

    // Writes the low bytes first and drops higher ones: 0x04034b50 in 4 bytes gives 50 4b 03 04,
    // which begins with "PK".
    static void put(std::string& out, std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out += char((value >> (8 * i)) & 0xFF);
    }
    // All output must pass through here, or offset_ and the offsets stored in the archive would no
    // longer match the file.
    void write(const std::string& bytes) {
        if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
            throw std::runtime_error("write");
        offset_ += bytes.size();
    }

    std::FILE* file_;
    std::uint64_t offset_ = 0;
    std::vector<Record> records_;
};

// Entries are added in list order, so a `reuse` index is a position in this list and must name an
// earlier entry.
inline void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
    ZipWriter writer(path);
    for (const ZipEntry& entry : entries) writer.add(entry);
    writer.finish();
}

}  // namespace oxle::test
