#pragma once

#include <string>
#include <vector>

// Certificates made at test time with OpenSSL, so no key material lives in the
// repository. A test_ca_t is a self-signed authority (EC P-256) that issues
// server certificates; tests trust its cert_pem() (written to a file with
// write_pem_file) and give a server the issued certificate and key.
//
// Negative cases: a second test_ca_t is an authority the client does not
// trust; issue({"other.invalid"}, {}) gives a certificate for another host.

// A certificate with its private key, both PEM.
struct test_cert_t
{
    std::string cert_pem;
    std::string key_pem;
};

class test_ca_t
{
public:
    explicit test_ca_t(const std::string& common_name = "Sonvia Test CA");

    const std::string& cert_pem() const { return m_ca.cert_pem; }
    const std::string& key_pem() const { return m_ca.key_pem; }

    // A server certificate (serverAuth) signed by this authority, valid from an
    // hour ago for two days, naming the given DNS names and IP addresses as
    // subject alternative names. The common name is the first name given.
    test_cert_t issue(const std::vector<std::string>& dns_names = {"localhost"},
                      const std::vector<std::string>& ip_addresses = {"127.0.0.1"}) const;

private:
    test_cert_t m_ca;
};

// Writes `pem` to a fresh file in the system's temporary folder and returns
// its path; `name_hint` becomes part of the file name. The file is removed at
// process exit.
std::string write_pem_file(const std::string& pem, const std::string& name_hint = "cert");
