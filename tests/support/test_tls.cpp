/*
 * Makes a throwaway certificate authority and a server certificate signed by it, and writes them
 * as PEM files for TLS tests on the local machine. make_test_tls builds the authority first,
 * because the server certificate takes its issuer name, key identifier and signature from it. Each
 * OpenSSL result goes through check(), which turns a failure into an exception naming the step.
 */
#include "support/test_tls.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace oxle::test {
namespace {

// These deleters let the smart pointers free OpenSSL objects when check() throws halfway through.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* step) {
    if (!ok) throw std::runtime_error(std::string("Test certificate: ") + step + " failed.");
}

Key new_key() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The context gives OpenSSL both certificates, since the key identifiers are computed from them.
// X509_add_ext stores a copy, so the local extension is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    check(X509_add_ext(cert, ext, -1) == 1, "adding an extension");
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named `common_name`, issued by `issuer` (itself
// when null) and signed with `signer`.
Cert new_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* signer) {
    Cert cert(X509_new());
    check(cert != nullptr, "certificate allocation");
    X509* x = cert.get();
    // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
    check(X509_set_version(x, 2) == 1, "version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(x), serial) == 1, "serial");
    // Starting an hour in the past tolerates small clock differences; the end lies seven days
    // ahead.
    check(X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr, "validity start");
    check(X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600) != nullptr, "validity end");
    // Must come before the extensions, as the subject key identifier is a hash of this key.
    check(X509_set_pubkey(x, key) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(x);
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0) == 1,
          "subject");
    X509* issuer_cert = issuer ? issuer : x;
    check(X509_set_issuer_name(x, X509_get_subject_name(issuer_cert)) == 1, "issuer");
    // The authority needs this too: "keyid:always" below copies the issuer's identifier and fails
    // if it has none.
    add_extension(x, issuer_cert, NID_subject_key_identifier, "hash");
    if (issuer) {
        add_extension(x, issuer_cert, NID_authority_key_identifier, "keyid:always");
        add_extension(x, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(x, issuer_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_extension(x, issuer_cert, NID_ext_key_usage, "serverAuth");
        // Clients match the host they connect to against this list, so a test server must be
        // reached under one of these names.
        add_extension(x, issuer_cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2,IP:::1");
    } else {
        add_extension(x, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(x, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    // Signing comes last because the signature covers all the fields above. The call returns the
    // signature's length, hence the test for more than 0.
    check(X509_sign(x, signer, EVP_sha256()) > 0, "signing");
    return cert;
}

void write_cert(const std::filesystem::path& path, X509* cert) {
    BIO* out = BIO_new_file(path.string().c_str(), "w");
    // The file is closed before the result is checked, so a failed write does not leak it.
    check(out != nullptr, "opening a certificate file");
    bool ok = PEM_write_bio_X509(out, cert) == 1;
    BIO_free(out);
    check(ok, "writing a certificate");
}

void write_key(const std::filesystem::path& path, EVP_PKEY* key) {
    BIO* out = BIO_new_file(path.string().c_str(), "w");
    check(out != nullptr, "opening a key file");
    // No cipher is given, so the key is stored unencrypted and loads without a passphrase.
    bool ok = PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    BIO_free(out);
    check(ok, "writing a key");
}

}  // namespace

TestTls make_test_tls(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    // The authority's key is never written out and is gone when the function returns, so nothing
    // more can be signed with it later.
    Key ca_key = new_key();
    Cert ca = new_cert(ca_key.get(), "Throwaway Test Authority", 1, nullptr, ca_key.get());
    Key server_key = new_key();
    Cert server = new_cert(server_key.get(), "localhost", 2, ca.get(), ca_key.get());

    TestTls tls{folder / "ca.pem", folder / "server.pem", folder / "server-key.pem"};
    write_cert(tls.ca_cert, ca.get());
    write_cert(tls.server_cert, server.get());
    write_key(tls.server_key, server_key.get());
    return tls;
}

}  // namespace oxle::test
