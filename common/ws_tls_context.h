#pragma once

// TLS client context of a relay connection.
//
// Relay connections carry a bearer token, so the peer is always checked: the certificate
// chain against the system trust store (OpenSSL's default paths, which honour
// $SSL_CERT_FILE and $SSL_CERT_DIR) or, in tests, against a given CA file; the
// certificate's name against the host (a DNS name or an IP address); TLS 1.3 only,
// compression off. There is deliberately no way to turn verification off.

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

// Builds the context for one connection to `host`. `ca_file`, when not empty, is a PEM
// file of the authorities to trust instead of the system store. Throws
// boost::system::system_error when the trust anchors cannot be loaded.
std::shared_ptr<boost::asio::ssl::context> make_ws_tls_client_context(const std::string& host,
                                                                      const std::string& ca_file);
