#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/test_ca.h"

// A loopback stand-in for the coordinator service: an HTTP/1.1 server on
// 127.0.0.1 (plain, or TLS with a test certificate) that records every request
// and answers from a script.
//
// Replies are chosen in this order: the handler (when set and it returns a
// reply), the reply scripted for the POST body's "message_type" ("login",
// "crd_authorize_by_token", "crd_gen_one_time_token", "find_agent", ...), the
// reply scripted for the request path ("/coord/agents/"), else 404 with a
// plain-text body.

// One request as it arrived.
struct fake_http_request_t
{
    std::string method;                         // "GET", "POST"
    std::string target;                         // path and query, e.g. "/coord/login/"
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;

    // The body parsed as JSON; null when it is not JSON.
    nlohmann::json json() const;
    // The body's "message_type" text, or "".
    std::string message_type() const;
    // A header's value ("" when absent); `name` in any case.
    std::string header(const std::string& name) const;
};

// One scripted answer.
struct fake_http_reply_t
{
    unsigned status = 200;
    // Empty leaves the Content-Type header out.
    std::string content_type = "application/json";
    std::string body;
    // Wait this long before answering (time-out tests).
    std::chrono::milliseconds delay{0};
    // Close the connection instead of answering.
    bool drop_connection = false;
    // Sent as the Location header when not empty (redirects).
    std::string location;

    // A JSON reply; `value` is serialised compactly.
    static fake_http_reply_t json(const nlohmann::json& value, unsigned status = 200);
    // A reply with any body and Content-Type.
    static fake_http_reply_t text(const std::string& body, const std::string& content_type, unsigned status = 200);
};

class fake_coordinator_t
{
public:
    struct options_t
    {
        // Serve HTTPS with `certificate` (for example test_ca_t::issue()).
        bool tls = false;
        test_cert_t certificate;
    };

    using handler_t = std::function<std::optional<fake_http_reply_t>(const fake_http_request_t&)>;

    // Starts listening on 127.0.0.1 at a free port, serving on its own thread.
    fake_coordinator_t();
    explicit fake_coordinator_t(options_t options);
    // Closes the listener and every connection.
    ~fake_coordinator_t();

    fake_coordinator_t(const fake_coordinator_t&) = delete;
    fake_coordinator_t& operator=(const fake_coordinator_t&) = delete;

    uint16_t port() const;
    bool tls() const;
    // "http://" or "https://" + host + ":" + port, e.g. "https://localhost:40123".
    std::string base_url(const std::string& host = "127.0.0.1") const;

    // Scripts the reply for a "message_type" or a path (replacing an earlier
    // one); it is given to every matching request until replaced.
    void reply_to(const std::string& message_type_or_path, fake_http_reply_t reply);
    void set_handler(handler_t handler);

    // Every request received so far, in order of arrival.
    std::vector<fake_http_request_t> requests() const;
    // The requests of one "message_type", in arrival order.
    std::vector<fake_http_request_t> requests_of(const std::string& message_type) const;
    // Waits until at least `count` requests have arrived.
    bool wait_for_requests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // A loopback TCP port on which nothing listens (for refused connections).
    static uint16_t unused_port();

private:
    struct impl_t;
    std::unique_ptr<impl_t> m_impl;
};
