/*
 * Builds ZIP archives from members held in memory and computes the size and SHA-256 of files. A
 * library archive is first built in the data folder, since libzip writes to a path of its own,
 * then read back and handed to write_library_file. Failures throw std::runtime_error, and libzip's
 * pending changes are discarded first.
 */
#include "packages.hpp"

#include "crypto.hpp"
#include "library.hpp"

#include <openssl/evp.h>
#include <zip.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace oxle::server {

namespace {
constexpr time_t FIXED_TIME = 1767225600;  // 2026-01-01T00:00:00Z

// The message is copied before zip_discard, which frees the archive and the error text with it.
[[noreturn]] void zip_fail(zip_t* archive, const std::string& what) {
    std::string message = what + ": " + zip_strerror(archive);
    zip_discard(archive);
    throw std::runtime_error(message);
}
}  // namespace

void write_zip(const std::filesystem::path& file, const std::vector<ZipMember>& members) {
    std::filesystem::create_directories(file.parent_path());
    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) throw std::runtime_error("Cannot create " + file.string());
    for (const auto& member : members) {
        zip_int64_t index;
        // A folder entry is recognised by its trailing slash alone; its `data` is ignored.
        if (!member.name.empty() && member.name.back() == '/') {
            index = zip_dir_add(archive, member.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // libzip reads the buffer at zip_close; `members` outlives that call.
            zip_source_t* source = zip_source_buffer(archive, member.data.data(), member.data.size(), 0);
            if (!source) zip_fail(archive, "Cannot add " + member.name);
            // On success the archive takes over the source; on failure it still belongs to the
            // caller, hence the zip_source_free below.
            index = zip_file_add(archive, member.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            if (index < 0) {
                zip_source_free(source);
                zip_fail(archive, "Cannot add " + member.name);
            }
        }
        if (index < 0) zip_fail(archive, "Cannot add " + member.name);
        auto i = static_cast<zip_uint64_t>(index);
        // The upper 16 bits hold the Unix mode: 0100644 is 0x81A4 and is stored as 0x81A40000.
        if (zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(member.mode) << 16) < 0 ||
            zip_file_set_mtime(archive, i, FIXED_TIME, 0) < 0)
            zip_fail(archive, "Cannot describe " + member.name);
    }
    // A successful close frees the archive; a failed one leaves it open, so zip_fail can still
    // read the error and discard it.
    if (zip_close(archive) < 0) zip_fail(archive, "Cannot write " + file.string());
}

std::filesystem::path write_library_zip(Context& ctx, const std::string& relative,
                                        const std::vector<ZipMember>& members) {
    auto built = ctx.data / "library-zip.part";
    write_zip(built, members);
    std::ifstream in(built, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::error_code ec;
    // Uses the error code form, so a build file that cannot be removed does not stop the library
    // write.
    std::filesystem::remove(built, ec);
    return write_library_file(ctx, relative, bytes);
}

// Hashes and counts in one pass with a 64 KiB buffer, so memory use does not grow with the file.
FileFacts file_facts(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + file.string());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    std::vector<char> buffer(1 << 16);
    FileFacts facts;
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually falls short and sets the stream's fail state, yet its bytes count:
        // 100000 bytes arrive as 65536 and then 34464, after which the loop ends.
        auto got = in.gcount();
        if (got <= 0) break;
        EVP_DigestUpdate(md.get(), buffer.data(), static_cast<std::size_t>(got));
        facts.size += static_cast<std::uintmax_t>(got);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(md.get(), digest, &length);
    facts.sha256 = hex(std::string_view(reinterpret_cast<char*>(digest), length));
    return facts;
}

}  // namespace oxle::server
