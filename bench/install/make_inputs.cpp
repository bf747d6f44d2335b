// Writes the packages the install benchmark extracts: one 1 GiB stored
// member, one 1 GiB deflated member, and 50,000 small deflated files.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <zip.h>

namespace {

// Random content is produced in memory blocks and packed through libzip. The two big packages go
// through a temporary content file beside the archive, while the small files are kept in memory
// until their archive is closed. libzip does its reading and compressing in zip_close, so whatever
// a member is made from has to last until then. The generators have fixed seeds, so a rerun feeds
// in the same content.
constexpr std::uint64_t GIB = 1ULL << 30;

// Bytes that compress about as well as game data: random runs mixed with
// repeated words.
void fill(std::mt19937_64& random, char* out, std::size_t size, bool compressible) {
    std::size_t i = 0;
    while (i < size) {
        if (!compressible) {
            const std::uint64_t value = random();
            const std::size_t n = std::min<std::size_t>(8, size - i);
            std::memcpy(out + i, &value, n);
            i += n;
            continue;
        }
        static const char* words[] = {"texture ", "vertex ",          "shader ",
                                      "level01 ", "\x00\x00\x00\x01", "sound "};
        const std::uint64_t value = random();
        // About a third of the draws write their own 8 raw bytes, which hardly compress; the rest
        // write a word, which does.
        if (value % 3 == 0) {
            const std::size_t n = std::min<std::size_t>(8, size - i);
            std::memcpy(out + i, &value, n);
            i += n;
        } else {
            const char* word = words[value % 6];
            // The word at index 4 starts with a zero byte, so strlen would give 0 and its length
            // is set by hand. A draw of 10 shows it: 10 % 3 is 1, so a word is used, and 10 % 6 is
            // 4, so 4 bytes are copied. The min cuts the last piece to the room left.
            const std::size_t n = std::min<std::size_t>(value % 6 == 4 ? 4 : std::strlen(word), size - i);
            std::memcpy(out + i, word, n);
            i += n;
        }
    }
}

bool write_big(const std::string& path, bool deflate) {
    // Write the member's content to a file first, then add it by path so libzip streams it.
    const std::string content = path + ".content";
    std::FILE* file = std::fopen(content.c_str(), "wb");
    if (!file) return false;
    std::mt19937_64 random(deflate ? 2 : 1);
    std::vector<char> chunk(1 << 20);
    // 1,024 blocks of 1 MiB fill the file exactly.
    for (std::uint64_t done = 0; done < GIB; done += chunk.size()) {
        fill(random, chunk.data(), chunk.size(), deflate);
        std::fwrite(chunk.data(), 1, chunk.size(), file);
    }
    // Closing flushes the last buffered bytes, which libzip would otherwise miss when it opens the
    // file by path.
    std::fclose(file);
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) return false;
    // Start 0 and length -1 mean the whole file.
    zip_source_t* source = zip_source_file(archive, content.c_str(), 0, -1);
    const zip_int64_t index = zip_file_add(archive, "Game/data.pak", source, ZIP_FL_ENC_UTF_8);
    if (index < 0) return false;
    // The 1 is the fastest deflate level.
    zip_set_file_compression(archive, zip_uint64_t(index), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 1);
    const bool ok = zip_close(archive) == 0;
    // Safe to delete only after zip_close, which has just read it. Until here the disk holds both
    // the content and the package.
    std::remove(content.c_str());
    return ok;
}

bool write_small(const std::string& path) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) return false;
    std::mt19937_64 random(3);
    std::vector<std::string> bodies;
    // libzip gets bare pointers into these strings, and the 0 passed as the last argument of
    // zip_source_buffer leaves their memory with us. Reserving keeps the strings from being moved
    // as the list grows. All bodies together take about 208 MB.
    bodies.reserve(50000);
    for (int i = 0; i < 50000; ++i) {
        // Sizes run from 64 to 8,255 bytes.
        std::string body(64 + random() % 8192, '\0');
        fill(random, body.data(), body.size(), true);
        bodies.push_back(std::move(body));
        // 250 folders of 200 files each; number 251 becomes Game/assets/1/file251.dat.
        const std::string name =
            "Game/assets/" + std::to_string(i % 250) + "/file" + std::to_string(i) + ".dat";
        zip_source_t* source = zip_source_buffer(archive, bodies.back().data(), bodies.back().size(), 0);
        const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) return false;
        // The upper 16 bits hold the Unix mode, here a regular file with rights 0644.
        zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, 0100644u << 16);
    }
    return zip_close(archive) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_inputs FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    // The packages are made in turn, and the first failure skips the rest. The folder has to exist
    // already.
    const bool ok = write_big(folder + "/stored.zip", false) && write_big(folder + "/deflated.zip", true) &&
                    write_small(folder + "/small.zip");
    if (!ok) std::fprintf(stderr, "make_inputs: could not write the packages\n");
    return ok ? 0 : 1;
}
