/*
 * Makes random tokens and typeable codes, and hashes tokens and passwords, with OpenSSL as the
 * source of randomness and digests. Tokens, codes and salts all start from the same random bytes,
 * which are then written as hexadecimal or mapped to an alphabet. Password records carry their own
 * iteration count and salt, so checking one needs nothing but the record and the typed password.
 * Failures inside OpenSSL throw, while a malformed record just fails the check.
 */
#include "crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace oxle::server {

namespace {
// I, O, 0 and 1 are left out. The length must stay 32: it divides 256, so taking a random byte
// modulo 32 picks every symbol equally often.
constexpr char CODE_ALPHABET[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";  // 32 symbols

// Reads both letter cases: "4f" gives 4 * 16 + 15 = 79. Bad input throws invalid_argument, which
// verify_password turns into a failed check.
std::string unhex(std::string_view text) {
    if (text.size() % 2) throw std::invalid_argument("odd hex");
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            throw std::invalid_argument("bad hex");
        };
        out.push_back(static_cast<char>(nibble(text[i]) * 16 + nibble(text[i + 1])));
    }
    return out;
}

// The requested length sets the size of the result, which lets verify_password match whatever
// length a record holds.
std::string pbkdf2(std::string_view password, std::string_view salt, int iterations, std::size_t length) {
    std::string out(length, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), static_cast<int>(length),
                          reinterpret_cast<unsigned char*>(out.data())) != 1)
        throw std::runtime_error("Password hashing failed.");
    return out;
}
}  // namespace

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("The random number generator failed.");
    return out;
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, because a negative char would index outside the digits.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string sha256_hex(std::string_view data) {
    // Every signed-in request hashes its token: the algorithm is looked up
    // once, as a lookup by name takes OpenSSL's locks each time.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!sha256 || EVP_Digest(data.data(), data.size(), digest, &size, sha256, nullptr) != 1)
        throw std::runtime_error("Hashing failed.");
    // SHA-256 fills 32 bytes of the larger buffer, so the result has 64 digits.
    return hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string new_token() {
    return hex(random_bytes(32));
}

// Uses one random byte per symbol: two groups take 8 bytes and give 9 characters with the dash.
std::string new_code(int groups) {
    std::string raw = random_bytes(static_cast<std::size_t>(groups) * 4);
    std::string out;
    for (int i = 0; i < groups * 4; ++i) {
        if (i && i % 4 == 0) out.push_back('-');
        out.push_back(CODE_ALPHABET[static_cast<unsigned char>(raw[i]) % 32]);
    }
    return out;
}

// "abcd-ef gh" becomes "ABCDEFGH". The dashes of new_code are gone as well, so compare a typed
// code only with a normalised one.
std::string normalise_code(std::string_view typed) {
    std::string out;
    for (char c : typed) {
        if (c == '-' || c == ' ' || c == '\t') continue;
        out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
    }
    return out;
}

// Six groups give 24 symbols of 5 bits. The dashes are part of the password, as hashing takes the
// text as it is.
std::string new_password() {
    return new_code(6);
}

// The fresh salt makes two hashes of the same password differ, so records can't be compared with
// each other.
std::string hash_password(std::string_view password, int iterations) {
    std::string salt = random_bytes(16);
    std::string hash = pbkdf2(password, salt, iterations, 32);
    return "pbkdf2_sha256$" + std::to_string(iterations) + "$" + hex(salt) + "$" + hex(hash);
}

bool verify_password(std::string_view password, std::string_view stored) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Runs one step past the end so that the last part, which no "$" follows, is stored too.
    for (std::size_t i = 0; i <= stored.size(); ++i) {
        if (i == stored.size() || stored[i] == '$') {
            parts.push_back(stored.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.size() != 4 || parts[0] != "pbkdf2_sha256") return false;
    try {
        int iterations = std::stoi(std::string(parts[1]));
        if (iterations < 1) return false;
        std::string salt = unhex(parts[2]);
        std::string expected = unhex(parts[3]);
        // Without any hash bytes there would be nothing to compare.
        if (expected.empty()) return false;
        // Uses the record's own count, salt and length. A failure in OpenSSL is not caught below,
        // so it surfaces as an error and not as a wrong password.
        return constant_equal(pbkdf2(password, salt, iterations, expected.size()), expected);
    } catch (const std::invalid_argument&) {
        return false;
    } catch (const std::out_of_range&) {
        return false;
    }
}

bool constant_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Unlike memcmp, this takes the same time wherever the first difference lies, so timing
    // doesn't show how much of a secret matched.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace oxle::server
