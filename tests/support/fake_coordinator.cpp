/*
 * Serves scripted HTTP replies on loopback from one background thread, so that a test can point a
 * real client at it. The acceptor turns each socket into a session, which its own pending
 * callbacks keep alive and which loops through read, answer and write until the connection ends. A
 * session passes each request to the shared server state, which records it, wakes waiting tests
 * and picks the reply. The mutex guards the recorded requests, the script and the handler, which
 * the test and the server thread share; the port and the TLS flag are set before that thread
 * starts and only read afterwards.
 */
#include "tests/support/fake_coordinator.h"

#include "common/string_utils.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

nlohmann::json fake_http_request_t::json() const
{
    // With exceptions off, bad input gives a discarded value instead of a throw; it is turned into
    // null so that callers can simply test is_object().
    auto js = nlohmann::json::parse(body, nullptr, false);
    return js.is_discarded() ? nlohmann::json() : js;
}

std::string fake_http_request_t::message_type() const
{
    const auto js = json();
    // A body that is an array, a number or null has no type, and neither has an object whose
    // message_type is not a string.
    if (js.is_object())
        if (auto it = js.find("message_type"); it != js.end() && it->is_string())
            return it->get<std::string>();
    return {};
}

std::string fake_http_request_t::header(const std::string& name) const
{
    // The session stores the names in lower case, so only the name asked for has to be converted
    // here.
    auto it = headers.find(shared::to_lower(name));
    return it == headers.end() ? std::string() : it->second;
}

fake_http_reply_t fake_http_reply_t::json(const nlohmann::json& value, unsigned status)
{
    // The content type keeps its default of application/json.
    fake_http_reply_t reply;
    reply.status = status;
    reply.body = value.dump();
    return reply;
}

fake_http_reply_t fake_http_reply_t::text(const std::string& body, const std::string& content_type, unsigned status)
{
    fake_http_reply_t reply;
    reply.status = status;
    reply.content_type = content_type;
    reply.body = body;
    return reply;
}

namespace
{

// The server's state, shared by the sessions.
struct server_t
{
    // Declared before the io_context so that it outlives the TLS streams that
    // the io_context's shutdown destroys.
    ssl::context ssl_ctx{ssl::context::tls_server};
    net::io_context io;
    // Built from io, so it must stay declared after it; it is then also destroyed before it.
    tcp::acceptor acceptor{io};
    bool tls = false;
    uint16_t port = 0;
    std::thread thread;

    // Guards requests, script and handler; cv is notified when a request is added.
    mutable std::mutex mx;
    mutable std::condition_variable cv;
    std::vector<fake_http_request_t> requests;
    // Message types and request paths share this one key space.
    std::map<std::string, fake_http_reply_t> script;
    fake_coordinator_t::handler_t handler;

    // Records the request and picks its reply, on the server thread. The request counts as
    // received from here on, even when its reply is delayed or the connection is dropped.
    fake_http_reply_t answer_for(const fake_http_request_t& request)
    {
        // The handler is copied under the lock and called without it, so it may itself call
        // requests() or reply_to() without a deadlock. While it runs, the other connections wait,
        // as they share the thread.
        fake_coordinator_t::handler_t h;
        {
            std::lock_guard<std::mutex> lock(mx);
            requests.push_back(request);
            h = handler;
        }
        cv.notify_all();
        if (h)
            if (auto reply = h(request))
                return *reply;
        std::lock_guard<std::mutex> lock(mx);
        const std::string type = request.message_type();
        if (!type.empty())
            if (auto it = script.find(type); it != script.end())
                return it->second;
        // The query is cut off before the lookup: "/coord/agents/?id=7" has its '?' at index 14,
        // so the key is "/coord/agents/". Without a '?', find gives npos and the whole target is
        // the key.
        const std::string path = request.target.substr(0, request.target.find('?'));
        if (auto it = script.find(path); it != script.end())
            return it->second;
        return fake_http_reply_t::text("no scripted reply", "text/plain", 404);
    }

    void accept();
};

} // namespace

struct fake_coordinator_t::impl_t : server_t
{
};

namespace
{

// One connection; keeps reading requests until the peer closes.
template <class Stream>
class session_t : public std::enable_shared_from_this<session_t<Stream>>
{
public:
    // The arguments after the server go to the stream: the socket alone for plain TCP, the socket
    // and the TLS context for HTTPS.
    template <class... Args>
    session_t(server_t& server, Args&&... args)
        : m_server(server), m_stream(std::forward<Args>(args)...), m_timer(server.io)
    {
    }

    // Must be called on an object already held by a shared_ptr, because the callbacks take
    // shared_from_this(). If the TLS handshake fails, no new callback is queued and the session is
    // destroyed with the last one.
    void start()
    {
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>)
            read();
        else
            m_stream.async_handshake(ssl::stream_base::server,
                                     [self = this->shared_from_this()](beast::error_code ec)
                                     {
                                         if (!ec)
                                             self->read();
                                     });
    }

private:
    void read()
    {
        // Each request is read into an empty message, so nothing of the previous one carries over.
        // m_buffer is kept, as it may already hold the first bytes of the next request.
        m_request = {};
        http::async_read(m_stream, m_buffer, m_request,
                         [self = this->shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec)
    {
        // Also the normal end: a client that closes a kept-alive connection arrives here as an
        // error.
        if (ec)
            return close();
        fake_http_request_t request;
        request.method = std::string(m_request.method_string());
        request.target = std::string(m_request.target());
        // If a field name is repeated, the last value replaces the earlier ones.
        for (const auto& field : m_request)
            request.headers[shared::to_lower(std::string(field.name_string()))] = std::string(field.value());
        request.body = m_request.body();
        m_keep_alive = m_request.keep_alive();
        m_version = m_request.version();

        m_reply = m_server.answer_for(request);
        // The delay is a timer and not a sleep, so other connections are still served while this
        // one waits.
        if (m_reply.delay.count() > 0)
        {
            m_timer.expires_after(m_reply.delay);
            m_timer.async_wait(
                [self = this->shared_from_this()](beast::error_code wait_ec)
                {
                    if (!wait_ec)
                        self->answer();
                });
        }
        else
            answer();
    }

    void answer()
    {
        // Checked after the delay, so a reply with both set holds the connection open for that
        // time and then drops it.
        if (m_reply.drop_connection)
            return close();
        m_response = {};
        m_response.version(m_version);
        m_response.result(m_reply.status);
        m_response.set(http::field::server, "fake-coordinator");
        if (!m_reply.content_type.empty())
            m_response.set(http::field::content_type, m_reply.content_type);
        if (!m_reply.location.empty())
            m_response.set(http::field::location, m_reply.location);
        m_response.body() = m_reply.body;
        m_response.keep_alive(m_keep_alive);
        // Sets the Content-Length from the body, so it has to follow the assignment of the body.
        m_response.prepare_payload();
        http::async_write(m_stream, m_response,
                          [self = this->shared_from_this()](beast::error_code ec, size_t)
                          {
                              if (ec || !self->m_keep_alive)
                                  return self->close();
                              // The client asked to keep the connection, so the next request is
                              // read from the same stream.
                              self->read();
                          });
    }

    void close()
    {
        // Errors are ignored because the peer may have closed first.
        beast::error_code ignored;
        beast::get_lowest_layer(m_stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(m_stream).socket().close(ignored);
    }

    server_t& m_server;
    Stream m_stream;
    net::steady_timer m_timer;
    beast::flat_buffer m_buffer;
    http::request<http::string_body> m_request;
    // A member, since the asynchronous write uses it until its callback runs; m_reply likewise has
    // to outlast the delay.
    http::response<http::string_body> m_response;
    fake_http_reply_t m_reply;
    bool m_keep_alive = false;
    unsigned m_version = 11;
};

} // namespace

void server_t::accept()
{
    acceptor.async_accept(
        [this](beast::error_code ec, tcp::socket socket)
        {
            if (ec)
                return; // the acceptor was closed
            if (tls)
                std::make_shared<session_t<beast::ssl_stream<beast::tcp_stream>>>(*this, std::move(socket), ssl_ctx)
                    ->start();
            else
                std::make_shared<session_t<beast::tcp_stream>>(*this, std::move(socket))->start();
            // Queues the next accept; the pending accept also keeps io.run() from returning while
            // no client is connected.
            accept();
        });
}

fake_coordinator_t::fake_coordinator_t() : fake_coordinator_t(options_t{}) {}

fake_coordinator_t::fake_coordinator_t(options_t options) : m_impl(std::make_unique<impl_t>())
{
    auto& m = *m_impl;
    m.tls = options.tls;
    if (m.tls)
    {
        m.ssl_ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
        m.ssl_ctx.use_certificate_chain(net::buffer(options.certificate.cert_pem));
        m.ssl_ctx.use_private_key(net::buffer(options.certificate.key_pem), ssl::context::pem);
    }
    // Port 0 lets the system choose a free port, which can be read back only after the bind.
    const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    m.acceptor.open(endpoint.protocol());
    m.acceptor.set_option(net::socket_base::reuse_address(true));
    m.acceptor.bind(endpoint);
    m.acceptor.listen();
    m.port = m.acceptor.local_endpoint().port();
    // Queued before the thread starts, because run() returns at once when there is no work.
    m.accept();
    m.thread = std::thread([&m] { m.io.run(); });
}

fake_coordinator_t::~fake_coordinator_t()
{
    auto& m = *m_impl;
    net::post(m.io,
              [&m]
              {
                  beast::error_code ignored;
                  m.acceptor.close(ignored);
              });
    m.io.stop();
    // The thread uses m_impl by reference, so it must have ended before the members are destroyed.
    m.thread.join();
    // The io_context's destructor destroys the pending handlers and with them
    // every session and socket.
}

uint16_t fake_coordinator_t::port() const
{
    return m_impl->port;
}

bool fake_coordinator_t::tls() const
{
    return m_impl->tls;
}

std::string fake_coordinator_t::base_url(const std::string& host) const
{
    return std::string(m_impl->tls ? "https://" : "http://") + host + ":" + std::to_string(m_impl->port);
}

void fake_coordinator_t::reply_to(const std::string& message_type_or_path, fake_http_reply_t reply)
{
    std::lock_guard<std::mutex> lock(m_impl->mx);
    // Counts from the next lookup on: a request already waiting out its delay keeps the reply it
    // was given.
    m_impl->script[message_type_or_path] = std::move(reply);
}

void fake_coordinator_t::set_handler(handler_t handler)
{
    std::lock_guard<std::mutex> lock(m_impl->mx);
    // An empty handler removes the current one and leaves the script to answer.
    m_impl->handler = std::move(handler);
}

std::vector<fake_http_request_t> fake_coordinator_t::requests() const
{
    std::lock_guard<std::mutex> lock(m_impl->mx);
    return m_impl->requests;
}

std::vector<fake_http_request_t> fake_coordinator_t::requests_of(const std::string& message_type) const
{
    std::vector<fake_http_request_t> out;
    // Works on a copy, so the bodies are parsed without holding the lock. An empty message_type
    // selects the requests that have none.
    for (const auto& r : requests())
        if (r.message_type() == message_type)
            out.push_back(r);
    return out;
}

bool fake_coordinator_t::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_impl->mx);
    // Counts from the server's start, not from this call: after two requests, waiting for the next
    // one takes a count of 3.
    return m_impl->cv.wait_for(lock, timeout, [&] { return m_impl->requests.size() >= count; });
}

uint16_t fake_coordinator_t::unused_port()
{
    // Binds to port 0 to learn a free port, then closes the listener. Nothing reserves the port
    // after the return.
    net::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    const uint16_t port = acceptor.local_endpoint().port();
    acceptor.close();
    return port;
}
