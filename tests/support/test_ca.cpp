/*
 * Builds X.509 certificates in memory with OpenSSL and keeps them between calls as PEM text. The
 * constructor makes a key and a certificate that signs itself; issue() parses that PEM back into
 * OpenSSL objects and uses them to sign a second certificate with its own new key. Keys,
 * certificates and BIOs sit in owning pointers, so an exception from fail() still frees them.
 * write_pem_file() works apart from this: it puts text on disk and records the path in a
 * mutex-guarded list that an exit handler empties from the disk.
 */
#include "tests/support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace
{

// The free function is a template argument, so the deleter carries no state and needs no
// constructor argument.
template <typename T, void (*F)(T*)>
struct deleter_t
{
    void operator()(T* p) const { F(p); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, deleter_t<EVP_PKEY, EVP_PKEY_free>>;
using x509_ptr = std::unique_ptr<X509, deleter_t<X509, X509_free>>;
using bio_ptr = std::unique_ptr<BIO, deleter_t<BIO, BIO_free_all>>;

[[noreturn]] void fail(const char* what)
{
    char text[256] = {};
    // Takes the oldest entry off this thread's OpenSSL error queue, which is nearest to the root
    // cause.
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    throw std::runtime_error(std::string("test_ca_t: ") + what + ": " + text);
}

pkey_ptr make_key()
{
    pkey_ptr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key)
        fail("key generation");
    return key;
}

std::string bio_text(BIO* bio)
{
    char* data = nullptr;
    // data points into the BIO's own buffer and has no terminator, so the text is copied by length
    // while the BIO still exists.
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, size_t(n));
}

std::string cert_to_pem(X509* cert)
{
    bio_ptr bio(BIO_new(BIO_s_mem()));
    if (!PEM_write_bio_X509(bio.get(), cert))
        fail("PEM_write_bio_X509");
    return bio_text(bio.get());
}

std::string key_to_pem(EVP_PKEY* key)
{
    bio_ptr bio(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase: the key is written unencrypted, and key_from_pem() can read it
    // without a prompt.
    if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
        fail("PEM_write_bio_PrivateKey");
    return bio_text(bio.get());
}

x509_ptr cert_from_pem(const std::string& pem)
{
    // The BIO reads pem in place without copying it, so pem has to outlive the BIO.
    bio_ptr bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    x509_ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert)
        fail("PEM_read_bio_X509");
    return cert;
}

pkey_ptr key_from_pem(const std::string& pem)
{
    bio_ptr bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    pkey_ptr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key)
        fail("PEM_read_bio_PrivateKey");
    return key;
}

// `value` is in OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. "hash" is computed from the public key of `cert` and "keyid" is read from `issuer`, so
// both must be filled in before this is called.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext)
        fail("X509V3_EXT_conf_nid");
    // The certificate takes a copy, at the end of its list (-1), so ext is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named `common_name`, valid from an hour ago for two days.
x509_ptr new_cert(EVP_PKEY* key, const std::string& common_name)
{
    x509_ptr cert(X509_new());
    // The field counts from zero: 2 means version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    // Random serial numbers keep the certificates of one authority apart without a counter.
    // Clearing the top bit turns 0xff into 0x7f, for example.
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f; // positive
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Offsets are in seconds from now; the hour in the past tolerates clocks that differ a little.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    // This is the certificate's own name object, so the entries added below change the certificate
    // directly and nothing is freed here.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Sonvia tests"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    return cert;
}

} // namespace

test_ca_t::test_ca_t(const std::string& common_name)
{
    pkey_ptr key = make_key();
    x509_ptr cert = new_cert(key.get(), common_name);
    // new_cert() leaves the issuer unset; naming the subject as issuer makes this a root.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // issue() needs this extension: its "keyid:always" copies the identifier from here and fails
    // if there is none.
    add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above.
    if (!X509_sign(cert.get(), key.get(), EVP_sha256()))
        fail("X509_sign (CA)");
    m_ca.cert_pem = cert_to_pem(cert.get());
    m_ca.key_pem = key_to_pem(key.get());
}

test_cert_t test_ca_t::issue(const std::vector<std::string>& dns_names,
                             const std::vector<std::string>& ip_addresses) const
{
    // Parsed afresh on each call, so issue() changes no member.
    x509_ptr ca_cert = cert_from_pem(m_ca.cert_pem);
    pkey_ptr ca_key = key_from_pem(m_ca.key_pem);

    pkey_ptr key = make_key();
    const std::string cn = !dns_names.empty()      ? dns_names.front()
                           : !ip_addresses.empty() ? ip_addresses.front()
                                                   : "server";
    x509_ptr cert = new_cert(key.get(), cn);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));

    std::string san;
    for (const auto& dns : dns_names)
        san += (san.empty() ? "" : ",") + std::string("DNS:") + dns;
    for (const auto& ip : ip_addresses)
        san += (san.empty() ? "" : ",") + std::string("IP:") + ip;

    add_ext(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid:always");
    // With both lists empty the extension is left out, and "server" as common name is all that
    // names the host.
    if (!san.empty())
        add_ext(cert.get(), ca_cert.get(), NID_subject_alt_name, san);
    if (!X509_sign(cert.get(), ca_key.get(), EVP_sha256()))
        fail("X509_sign (server)");
    return {cert_to_pem(cert.get()), key_to_pem(key.get())};
}

namespace
{

std::mutex s_files_mx;
// Never deleted, so the list is still valid when the exit handler runs, whatever the order in
// which statics are destroyed.
std::vector<std::string>* s_files = nullptr;

void remove_files()
{
    std::lock_guard<std::mutex> lock(s_files_mx);
    if (!s_files)
        return;
    for (const auto& path : *s_files)
        std::remove(path.c_str());
}

} // namespace

std::string write_pem_file(const std::string& pem, const std::string& name_hint)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/sonvia-test-" + name_hint + "-XXXXXX.pem";
    // Replaces the X's inside path itself; 4 is the length of the ".pem" suffix that must stay.
    const int fd = mkstemps(path.data(), 4);
    if (fd < 0)
        throw std::runtime_error("write_pem_file: cannot create " + path);
    const char* data = pem.data();
    size_t left = pem.size();
    // write() may take only part of the data, so the rest is offered again from where it stopped.
    while (left > 0)
    {
        const ssize_t n = ::write(fd, data, left);
        if (n <= 0)
        {
            ::close(fd);
            throw std::runtime_error("write_pem_file: cannot write " + path);
        }
        data += n;
        left -= size_t(n);
    }
    ::close(fd);

    std::lock_guard<std::mutex> lock(s_files_mx);
    // The first file creates the list and registers the handler, so it runs once however many
    // files follow.
    if (!s_files)
    {
        s_files = new std::vector<std::string>;
        std::atexit(remove_files);
    }
    s_files->push_back(path);
    return path;
}
