/*
 * Turns the list of files an installation placed into a checksummed text record, and parses such
 * text back into the same list. Encoding escapes the paths and closes with a CRC-32 of the bytes
 * before the last line; decoding walks the lines through Reader and checks counts, sizes, paths
 * and that CRC. On disk a new record is first staged as ".new", then either discarded or renamed
 * over the current one, whose copy stays as ".old" until the caller's save has succeeded. Staging,
 * committing and removing hold the state's lock.
 */
#include "install/file_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "package/extract.hpp"
#include "package/extract_writer.hpp"
#include "state/files.hpp"
#include "state/log.hpp"
#include "state/state.hpp"

namespace oxle {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view HEADER = "oxle-installed-files 1\n";

[[noreturn]] void damaged() {
    throw FileRecordError(DAMAGED_RECORD);
}

void append_hex(std::string& out, std::uint32_t value) {
    static const char digits[] = "0123456789abcdef";
    // Highest digit first and no early stop, so 0x1f becomes "0000001f", the fixed width hex8
    // insists on.
    for (int shift = 28; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xf];
}

// Line breaks would split a record line, so they are escaped. "%" is escaped too, which keeps the
// mapping reversible: a name holding the literal text "%0A" is written "%250A" and unescape
// returns it unchanged.
void append_path(std::string& out, std::string_view path) {
    for (const char c : path) {
        if (c == '%')
            out += "%25";
        else if (c == '\n')
            out += "%0A";
        else if (c == '\r')
            out += "%0D";
        else
            out += c;
    }
}

// Reads records line by line; every step either yields what it expects or
// throws DAMAGED_RECORD.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    std::string_view line() {
        const std::size_t end = text_.find('\n', at_);
        // The last line needs its line feed too; text cut just before it is refused.
        if (end == std::string_view::npos) damaged();
        std::string_view out = text_.substr(at_, end - at_);
        at_ = end + 1;
        return out;
    }
    std::size_t offset() const { return at_; }
    bool at_end() const { return at_ == text_.size(); }

  private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// Takes the text up to the next space (or the end) off `rest`.
std::string_view field(std::string_view& rest) {
    const std::size_t space = rest.find(' ');
    std::string_view out = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    return out;
}

std::uint64_t decimal(std::string_view text) {
    std::uint64_t value = 0;
    // 20 digits is the length of the largest 64-bit value; a 20-digit number beyond it is caught
    // by the error from_chars reports. Leading zeros are refused, so "0" passes and "007" does
    // not.
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) damaged();
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so "12x" parses as 12 and only the
    // end check refuses it.
    if (error != std::errc() || end != text.data() + text.size()) damaged();
    return value;
}

std::uint32_t hex8(std::string_view text) {
    if (text.size() != 8) damaged();
    std::uint32_t value = 0;
    for (const char c : text) {
        value <<= 4;
        if (c >= '0' && c <= '9')
            value |= std::uint32_t(c - '0');
        else if (c >= 'a' && c <= 'f')
            value |= std::uint32_t(c - 'a' + 10);
        else
            damaged();
    }
    return value;
}

std::string unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A "%" in the last two places gives a code shorter than two characters, which matches
        // none of the escapes.
        const std::string_view code = text.substr(i + 1, 2);
        if (code == "25")
            out += '%';
        else if (code == "0A")
            out += '\n';
        else if (code == "0D")
            out += '\r';
        else
            damaged();
        i += 2;
    }
    return out;
}

}  // namespace

FileRecord make_file_record(const std::vector<ExtractedFile>& files) {
    FileRecord record;
    record.files.reserve(files.size());
    for (const ExtractedFile& file : files) {
        record.files.push_back({file.path, file.size, file.crc});
        record.total += file.size;
    }
    return record;
}

std::string encode_file_record(const FileRecord& record) {
    std::string out(HEADER);
    out.reserve(HEADER.size() + 64 + record.files.size() * 64);
    std::uint64_t total = 0;
    // Summed afresh instead of using record.total, because the decoder refuses a record whose
    // lines do not add up to this number. Files of 5 and 7 bytes give "files 2 bytes 12".
    for (const RecordedFile& file : record.files) total += file.size;
    out += "files " + std::to_string(record.files.size()) + " bytes " + std::to_string(total) + "\n";
    for (const RecordedFile& file : record.files) {
        out += std::to_string(file.size);
        out += ' ';
        append_hex(out, file.crc);
        out += ' ';
        append_path(out, file.path);
        out += '\n';
    }
    // Taken before "end " is appended: the check covers everything up to and including the line
    // feed of the last file line.
    const std::uint32_t check = crc32_update(0, out.data(), out.size());
    out += "end ";
    append_hex(out, check);
    out += '\n';
    return out;
}

bool safe_record_path(std::string_view path) {
    if (path.empty() || path.size() > MAX_RECORDED_PATH || path.find('\0') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view part = path.substr(start, slash - start);
        // A leading, trailing or doubled "/" shows up as an empty part; "a/../b" passes "a" and
        // fails at "..".
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

FileRecord decode_file_record(std::string_view text) {
    Reader reader(text);
    if (reader.line() != HEADER.substr(0, HEADER.size() - 1)) damaged();
    std::string_view counts = reader.line();
    if (field(counts) != "files") damaged();
    const std::uint64_t count = decimal(field(counts));
    if (field(counts) != "bytes") damaged();
    const std::uint64_t total = decimal(field(counts));
    // The count is bounded before it is used to reserve memory.
    if (!counts.empty() || count > MAX_MEMBERS) damaged();

    FileRecord record;
    record.files.reserve(std::size_t(count));
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string_view rest = reader.line();
        RecordedFile file;
        file.size = decimal(field(rest));
        file.crc = hex8(field(rest));
        // The path comes last and takes the whole rest of the line, so it may contain spaces.
        file.path = unescape(rest);
        // sum never exceeds MAX_DECLARED_BYTES, so the subtraction cannot wrap and neither can the
        // addition below.
        if (!safe_record_path(file.path) || file.size > MAX_DECLARED_BYTES - sum) damaged();
        sum += file.size;
        record.files.push_back(std::move(file));
    }
    if (sum != total) damaged();
    // Must be read before the last line is taken: it is the number of bytes the final check
    // covers.
    const std::size_t checked = reader.offset();
    std::string_view end = reader.line();
    if (field(end) != "end" || hex8(end) != crc32_update(0, text.data(), checked) || !reader.at_end())
        damaged();
    record.total = total;
    return record;
}

fs::path file_record_path(const fs::path& data_root, const std::string& id) {
    return data_root / "installed-files" / (sha256_hex(id).substr(0, 24) + ".files");
}

std::optional<FileRecord> read_file_record(const fs::path& path) {
    // O_NOFOLLOW makes a symbolic link at this name fail with ELOOP. O_NONBLOCK keeps the open
    // from waiting on a named pipe, which the regular-file test then refuses.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP) damaged();
        throw FileRecordError("Could not read the file record of this installation: " +
                              std::string(std::strerror(errno)) + ".");
    }
    struct stat info {};
    // Asks the open descriptor, not the path, so the answer is about the file being read, and
    // limits the size before the buffer is allocated.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        std::uint64_t(info.st_size) > MAX_RECORD_BYTES)
        damaged();
    std::string text(std::size_t(info.st_size), '\0');
    std::size_t got = 0;
    try {
        got = read_fully(fd.get(), text.data(), text.size(), path);
    } catch (const std::system_error& error) {
        throw FileRecordError(
            "Could not read the file record of this installation: " + error.code().message() + ".");
    }
    // Fewer bytes than fstat reported may arrive; the unused zero bytes must not reach the
    // decoder.
    text.resize(got);
    return decode_file_record(text);
}

RecordedFile file_summary(const fs::path& path, const std::string& relative) {
    FileDescriptor fd = open_for_reading(path);
    RecordedFile summary{relative, 0, 0};
    std::unique_ptr<char[]> buffer(new char[1 << 20]);
    for (;;) {
        const std::size_t got = read_fully(fd.get(), buffer.get(), 1 << 20, path);
        if (got == 0) break;
        // The CRC of the earlier chunks seeds the next, giving the same result as one pass over
        // the whole file. An empty file keeps size 0 and CRC 0.
        summary.crc = crc32_update(summary.crc, buffer.get(), got);
        summary.size += got;
    }
    return summary;
}

PendingFileRecord stage_file_record(State& state, const std::string& id, const FileRecord& record) {
    PendingFileRecord staged;
    staged.place = file_record_path(state.root, id);
    staged.pending = staged.previous = staged.place;
    // Appends to the file name itself, so all three names share a folder and the commit can be a
    // plain rename.
    staged.pending += ".new";
    staged.previous += ".old";
    std::lock_guard guard(state.lock);
    fs::create_directories(staged.place.parent_path());
    state.writer->replace(staged.pending, encode_file_record(record));
    return staged;
}

void commit_file_record(State& state, const PendingFileRecord& record, const std::function<void()>& save) {
    // The installer calls this with the lock already held, so the lock must be recursive.
    std::lock_guard guard(state.lock);
    const fs::path folder = record.place.parent_path();
    std::error_code error;
    // copy_file refuses an existing destination, so an ".old" left by an interrupted commit has to
    // go first.
    fs::remove(record.previous, error);
    const bool had = fs::exists(fs::symlink_status(record.place, error));
    // Copied, not moved, so the current record stays in place until the rename replaces it. If the
    // copy or that rename throws, save has not run.
    if (had) fs::copy_file(record.place, record.previous);
    fs::rename(record.pending, record.place);
    try {
        sync_folder(folder);
    } catch (const std::system_error& failure) {
        // The rename has already happened, so a failed flush is only logged.
        log_warning("oxle.install", failure.what());
    }
    try {
        save();
    } catch (...) {
        if (had)
            fs::rename(record.previous, record.place, error);
        else
            fs::remove(record.place, error);
        if (error) log_warning("oxle.install", "Could not put a file record back: " + error.message());
        // Passes on the exception from save, even when the restore failed, so that the caller
        // undoes its folder swap.
        throw;
    }
    fs::remove(record.previous, error);
}

void discard_file_record(const PendingFileRecord& record) noexcept {
    std::error_code ignored;
    // The path is empty when staging never returned a record. After a commit the ".new" name is
    // gone and removing it does nothing, so the installer can call this on every outcome.
    if (!record.pending.empty()) fs::remove(record.pending, ignored);
}

void remove_file_record(State& state, const std::string& id) {
    std::lock_guard guard(state.lock);
    std::error_code error;
    const fs::path place = file_record_path(state.root, id);
    // A record that does not exist is no error, so nothing is logged for it.
    fs::remove(place, error);
    if (error) log_warning("oxle.install", "Could not remove a file record: " + error.message());
    // What an interrupted installation may have left beside it.
    for (const char* suffix : {".new", ".old"}) {
        fs::path left = place;
        left += suffix;
        fs::remove(left, error);
    }
}

}  // namespace oxle
