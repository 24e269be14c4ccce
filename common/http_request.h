#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/dispatcher.h"

// Asynchronous JSON requests to the coordinator service.
//
// Only transport errors, the reply's Content-Type and the JSON parse decide
// the outcome; the HTTP status code is never looked at (a 401 with a JSON body
// is a success here, the callers read the server's "code" member).

// Transport result handed to every callback.
enum request_error_e : int
{
    // A reply arrived whose Content-Type is "application/json". The JSON is
    // null when the body did not parse.
    req_err_none = 0,
    // Transport failure: no connection, refused, time-out, TLS failure, or the
    // requester was shut down before the reply arrived.
    req_err_no_connection = 1,
    // A reply arrived without a Content-Type or with one other than
    // "application/json" (a character-set parameter does not qualify).
    req_err_server = 2,
};

// Called exactly once per request, on the requester's dispatcher (the JUCE
// message thread in plug-ins); only when that thread is already gone (the
// bundle shutting down) is the callback destroyed without running. With
// req_err_no_connection and req_err_server the JSON value is null. The
// callback must not assume that whoever started the request still exists.
using http_callback_t = std::function<void(request_error_e, const nlohmann::json&)>;

// POSTs the compact serialisation of `body` with Content-Type
// "application/json" to `url`. Returns at once; may be called on any thread.
// The debug log line shows the body with secrets masked.
void make_post_request_async(const std::string& url, const nlohmann::json& body, http_callback_t callback);

// GETs `url` without a body. Returns at once; may be called on any thread.
void make_get_request_async(const std::string& url, http_callback_t callback);

// The requester behind the two functions above: one worker thread drives all
// transfers of one instance. Peer certificates and host names are always
// verified.
class http_client_t
{
public:
    struct options_t
    {
        // Where callbacks run; null means the JUCE message thread.
        std::shared_ptr<dispatcher_t> dispatcher;
        // PEM file of certificate authorities used in place of the system's
        // CA bundle file (tests trust their own CA this way); the system's
        // certificate folder stays trusted, as with OpenSSL's SSL_CERT_FILE.
        // When empty, the file named by $SSL_CERT_FILE is used if set, else
        // the system bundle.
        std::string ca_file;
        std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
        // Whole request, connection included.
        std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};
    };

    http_client_t();
    explicit http_client_t(options_t options);

    // Ends every request still in flight with req_err_no_connection (posted
    // through the dispatcher like any other completion) and joins the worker.
    // Completions never refer back to this object, so they are safe to run
    // after it is gone.
    ~http_client_t();

    http_client_t(const http_client_t&) = delete;
    http_client_t& operator=(const http_client_t&) = delete;

    void post_async(const std::string& url, const nlohmann::json& body, http_callback_t callback);
    void get_async(const std::string& url, http_callback_t callback);

    // The requester used by make_post_request_async and make_get_request_async,
    // made with default options on first use.
    static std::shared_ptr<http_client_t> process_client();
    // Replaces it (tests install one with their CA and dispatcher); null makes
    // the next use create a default one again. The previous requester shuts
    // down when its last user lets go of it.
    static void set_process_client(std::shared_ptr<http_client_t> client);

private:
    struct impl_t;
    std::unique_ptr<impl_t> m_impl;
};

// The text logged for a request body: a copy of `body` whose values under
// secret keys (passwords and tokens, at any depth) are replaced by "*******",
// serialised compactly. `holds_password` tells whether a password was masked.
std::string http_masked_body_text(const nlohmann::json& body, bool* holds_password = nullptr);
