/*
 * Builds the TLS settings under which a client connection accepts its peer, tied to one host
 * before any handshake starts. The host is checked first, then the protocol range, the trust
 * anchors, peer verification and the expected name are set in turn. A failing step throws
 * boost::system::system_error, so the caller gets a complete context or none. As the expected name
 * is stored in the context, connections to another host need a context of their own.
 */
#include "common/ws_tls_context.h"

#include <arpa/inet.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/error.hpp>

namespace
{

bool is_ip_address(const std::string& host)
{
    // Sixteen bytes hold either form: inet_pton writes 4 for IPv4 and 16 for IPv6.
    unsigned char address[16];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

void throw_ssl_error(const char* what)
{
    // ERR_get_error takes the oldest entry off this thread's OpenSSL error queue.
    throw boost::system::system_error(
        boost::system::error_code(static_cast<int>(::ERR_get_error()), boost::asio::error::get_ssl_category()), what);
}

} // namespace

std::shared_ptr<boost::asio::ssl::context> make_ws_tls_client_context(const std::string& host,
                                                                      const std::string& ca_file)
{
    namespace ssl = boost::asio::ssl;
    // OpenSSL reads an empty name as "check no name at all".
    if (host.empty())
        throw boost::system::system_error(boost::asio::error::invalid_argument, "no host to verify");
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = context->native_handle();

    if (SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1)
        throw_ssl_error("TLS 1.3 not available");
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION);

    if (ca_file.empty())
        context->set_default_verify_paths();
    else
        context->load_verify_file(ca_file);
    context->set_verify_mode(ssl::verify_peer);

    // The name check runs inside OpenSSL's chain verification, so a wrong host fails the
    // handshake exactly like an untrusted certificate.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(native);
    // A wildcard must fill its whole label: "*.example.com" can match, "w*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int set = is_ip_address(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                        : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (set != 1)
        throw_ssl_error("cannot set the expected peer name");
    return context;
}
