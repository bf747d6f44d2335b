#pragma once
// Secrets of the server: random values, hashes and password hashing.
#include <string>
#include <string_view>

namespace oxle::server {

// Iterations for new password hashes. Each stored hash records its own
// count, so lowering this (tests only) never weakens existing accounts.
constexpr int PBKDF2_ITERATIONS = 600000;

std::string random_bytes(std::size_t count);
std::string hex(std::string_view bytes);
std::string sha256_hex(std::string_view data);
// A bearer token: 32 random bytes, written as 64 hexadecimal digits.
std::string new_token();
// A code people can type: `groups` groups of four characters from an
// alphabet without look-alikes, 5 bits each, joined by "-".
std::string new_code(int groups);
// Upper-cases a typed code and drops blanks and dashes.
std::string normalise_code(std::string_view typed);
// A password someone can read off a screen (about 120 bits).
std::string new_password();

// "pbkdf2_sha256$ITERATIONS$SALT_HEX$HASH_HEX"
std::string hash_password(std::string_view password, int iterations);
bool verify_password(std::string_view password, std::string_view stored);
bool constant_equal(std::string_view a, std::string_view b);

}  // namespace oxle::server
