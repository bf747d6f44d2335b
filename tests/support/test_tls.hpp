#pragma once
// A throwaway certificate authority and a server certificate signed by it,
// made at test time so HTTPS tests run with verification on. The server
// certificate names localhost, 127.0.0.1, 127.0.0.2 and ::1.
#include <filesystem>

namespace oxle::test {

struct TestTls {
    std::filesystem::path ca_cert;      // PEM: the authority to trust
    std::filesystem::path server_cert;  // PEM: the server's certificate
    std::filesystem::path server_key;   // PEM: the server's private key
};

// Writes ca.pem, server.pem and server-key.pem into `folder` (created if
// missing). Throws std::runtime_error if OpenSSL refuses a step.
TestTls make_test_tls(const std::filesystem::path& folder);

}  // namespace oxle::test
