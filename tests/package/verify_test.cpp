/*
 * Tests sha256_file() against OpenSSL's one-shot SHA256, and verify() for the order and kind of
 * its failures. A malformed hash must be refused before the file is read, a missing file must give
 * a system error, and a cancelled job must end with Cancelled. The job's phase shows how far
 * verify() got.
 */
#include "package/verify.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "jobs/jobs.hpp"
#include "support/files.hpp"

namespace oxle {
namespace {
namespace fs = std::filesystem;

// Writes the high four bits of each byte first, so 0xba becomes "ba", in lower case like the text
// from sha256_file().
std::string hex(const unsigned char* digest) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are on file before a
    // test reads them.
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(Verify, DigestsAcrossChunkBoundaries) {
    test::TempFolder folder;
    // Covers the empty file, one byte either side of a full chunk, and several chunks with a
    // 17-byte rest.
    for (std::size_t size :
         {std::size_t(0), std::size_t(3), HASH_CHUNK - 1, HASH_CHUNK, HASH_CHUNK + 1, 3 * HASH_CHUNK + 17}) {
        std::string bytes(size, '\0');
        // Contents vary with position: i = 1 gives 7919 >> 3 = 989, stored as its low byte 221.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = char((i * 7919) >> 3);
        write_file(folder / "f", bytes);
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
        EXPECT_EQ(sha256_file(folder / "f"), hex(digest)) << size;
    }
    write_file(folder / "abc", "abc");
    // A fixed digest also catches a mistake that hex() and sha256_file() might share.
    EXPECT_EQ(sha256_file(folder / "abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Verify, ChecksTheHashText) {
    test::TempFolder folder;
    write_file(folder / "abc", "abc");
    const std::string good = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::string upper = good;
    for (char& c : upper) c = char(std::toupper(c));
    std::string other = good;
    // Still 64 hex digits, so it passes the format check and fails only on comparison.
    other[0] = 'c';
    const struct {
        std::string expected;
        const char* message;  // null: accepted
    } cases[] = {
        {good, nullptr},
        {upper, nullptr},
        {good.substr(0, 63), INVALID_HASH},
        {good + "0", INVALID_HASH},
        {"", INVALID_HASH},
        {"g" + good.substr(1), INVALID_HASH},
        {" " + good.substr(1), INVALID_HASH},
        {other, HASH_MISMATCH},
    };
    for (const auto& c : cases) {
        // A new job for each case starts in the "queued" phase, which the checks below rely on.
        Job job("key", "title", [](Job&) {});
        try {
            verify(folder / "abc", c.expected, job);
            EXPECT_EQ(c.message, nullptr) << c.expected;
            EXPECT_EQ(job.current_phase(), "verifying");
        } catch (const PackageError& error) {
            ASSERT_NE(c.message, nullptr) << c.expected;
            EXPECT_STREQ(error.what(), c.message);
            // A malformed hash is refused before the phase changes.
            if (c.message == INVALID_HASH) {
                EXPECT_EQ(job.current_phase(), "queued");
            }
        }
    }
}

TEST(Verify, InvalidHashIsRefusedBeforeReading) {
    // The file does not exist: a read would fail with a different error.
    try {
        verify("/nonexistent/package.zip", "xyz", nullptr);
        FAIL();
    } catch (const PackageError& error) {
        EXPECT_STREQ(error.what(), INVALID_HASH);
    }
}

TEST(Verify, CancelledJobStopsAtTheCheckpoint) {
    test::TempFolder folder;
    write_file(folder / "f", std::string(HASH_CHUNK * 2, 'a'));
    Job job("key", "title", [](Job&) {});
    job.cancel();
    // The hash is well formed but wrong, so Cancelled shows that the checkpoint acted before the
    // digests were compared.
    EXPECT_THROW(verify(folder / "f", std::string(64, 'a'), job), Cancelled);
}

TEST(Verify, MissingFileIsASystemError) {
    // A well-formed hash is needed to get past the text check and reach the file.
    EXPECT_THROW(verify("/nonexistent/package.zip", std::string(64, 'a'), nullptr), std::system_error);
}

}  // namespace
}  // namespace oxle
