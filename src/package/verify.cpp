#include "package/verify.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include <openssl/evp.h>

#include "jobs/jobs.hpp"
#include "state/files.hpp"

namespace oxle {
namespace {

struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

bool hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool valid_sha256(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), hex_digit);
}

std::string sha256_file(const std::filesystem::path& path, Job* job) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid())
        throw std::system_error(errno, std::generic_category(), "Could not open " + path.string());
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available.");
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[HASH_CHUNK]);
    for (;;) {
        // Fill a whole chunk (short reads are possible on some file systems).
        std::size_t filled = 0;
        while (filled < HASH_CHUNK) {
            const ssize_t got = ::read(file.get(), buffer.get() + filled, HASH_CHUNK - filled);
            if (got < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "Could not read " + path.string());
            }
            if (got == 0) break;
            filled += std::size_t(got);
        }
        if (filled == 0) break;
        if (job) job->checkpoint();
        EVP_DigestUpdate(context.get(), buffer.get(), filled);
        if (filled < HASH_CHUNK) break;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

void verify(const std::filesystem::path& path, std::string_view expected, Job* job) {
    if (!valid_sha256(expected)) throw PackageError(INVALID_HASH);
    if (job) job->set_phase(PHASE_VERIFYING);
    std::string wanted(expected);
    std::transform(wanted.begin(), wanted.end(), wanted.begin(),
                   [](char c) { return (c >= 'A' && c <= 'F') ? char(c - 'A' + 'a') : c; });
    if (sha256_file(path, job) != wanted) throw PackageError(HASH_MISMATCH);
}

}  // namespace oxle
