// HTTP transport on libcurl: one multi handle driven by one worker thread per
// http_client_t. Completions are classified on the worker and handed to the
// client's dispatcher; a completion carries its own callback and result and
// never refers back to the client, so it may run after the client is gone.
//
// curl never looks a name up itself: its resolver runs each lookup on a thread of
// its own, which the requester's shutdown (at the latest when the bundle is
// unloaded) would have to wait for, for as long as the name servers take. The
// URL's host is looked up by the bundle's lookup service, which can be given up
// at any moment, and handed to curl as a pre-resolved address (CURLOPT_RESOLVE);
// curl still connects to, and checks the certificate of, the URL's host name.
// Redirects are followed here, each through the same lookup; proxies are not
// used, as their names would need curl's resolver.

#include "common/thread_name.h"
#include "common/http_request.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <vector>

#include "common/logger.h"
#include "common/name_lookup.h"

namespace
{

const char* const c_ctx = "http_request.linux::make_post_request_async";
constexpr unsigned c_area_curl = lgr_area_curl;
// Coordinator replies are small JSON documents; a larger body is a transport
// failure rather than an unbounded allocation.
constexpr size_t c_max_reply_bytes = 4u << 20;
constexpr long c_max_redirects = 5;

void curl_global_once()
{
    static std::once_flag s_once;
    std::call_once(s_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(const char* a, const char* b)
{
    for (; *a && *b; ++a, ++b)
        if (std::tolower((unsigned char)*a) != std::tolower((unsigned char)*b))
            return false;
    return *a == *b;
}

bool starts_with_ci(const std::string& s, const char* prefix)
{
    const size_t n = std::strlen(prefix);
    return s.size() >= n && iequals(s.substr(0, n).c_str(), prefix);
}

std::string type_name(const std::exception& e)
{
    int status = 0;
    char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled) ? demangled : typeid(e).name();
    std::free(demangled);
    return name;
}

struct request_t
{
    std::string url;
    bool is_post = false;
    std::string body;
    http_callback_t callback;
    bool started_on_https = false; // of the first request of a redirect chain
    long redirects = 0;            // followed so far in the chain

    bool numeric_host = false; // the URL names an address: curl takes it as it is
    std::string resolved;      // "host:port:address,..." for CURLOPT_RESOLVE
    std::chrono::steady_clock::time_point lookup_deadline;

    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    curl_slist* resolve = nullptr;
    std::string reply;
    bool reply_too_large = false;
    char error_text[CURL_ERROR_SIZE] = {};

    ~request_t()
    {
        if (easy)
            curl_easy_cleanup(easy);
        if (headers)
            curl_slist_free_all(headers);
        if (resolve)
            curl_slist_free_all(resolve);
    }
};

// curl asks before it would look a name up on a thread of its own: only an address
// written in the URL (which curl converts without a lookup) may go on. A name is
// always pre-resolved, so a refusal here means a name curl was not given.
int on_resolver_start(void*, void*, void* user)
{
    return static_cast<const request_t*>(user)->numeric_host ? 0 : 1;
}

struct url_host_t
{
    std::string host; // without the brackets of an IPv6 address
    std::string port;
    bool numeric = false;
    bool ok = false;
};

url_host_t host_of(const std::string& url)
{
    url_host_t out;
    CURLU* u = curl_url();
    if (!u)
        return out;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
    {
        out.host = host;
        out.port = port;
        if (out.host.size() >= 2 && out.host.front() == '[')
        {
            out.host = out.host.substr(1, out.host.size() - 2);
            out.numeric = true;
        }
        in_addr v4{};
        out.numeric = out.numeric || inet_pton(AF_INET, out.host.c_str(), &v4) == 1;
        out.ok = !out.host.empty();
    }
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(u);
    return out;
}

size_t on_reply_bytes(char* data, size_t size, size_t count, void* user)
{
    auto* req = static_cast<request_t*>(user);
    const size_t n = size * count;
    if (req->reply.size() + n > c_max_reply_bytes)
    {
        req->reply_too_large = true;
        return 0; // makes curl fail the transfer with CURLE_WRITE_ERROR
    }
    req->reply.append(data, n);
    return n;
}

struct outcome_t
{
    request_error_e error = req_err_no_connection;
    nlohmann::json json;
};

outcome_t transport_failure(const request_t& req, long code, const std::string& description)
{
    lgr_err(
        c_area_curl,
        "%s - internet connection (or other similar error) requested URL: %s curl error: %s, code: %ld, domain: %s\n",
        c_ctx, req.url.c_str(), description.c_str(), code, "curl");
    return {req_err_no_connection, nullptr};
}

// What a finished transfer means to the caller.
outcome_t classify(request_t& req, CURLcode result)
{
    if (result != CURLE_OK)
    {
        std::string description = curl_easy_strerror(result);
        if (req.reply_too_large)
            description += " (reply larger than the allowed size)";
        else if (req.error_text[0])
            description += std::string(" (") + req.error_text + ")";
        return transport_failure(req, long(result), description);
    }

    const char* content_type = nullptr;
    if (curl_easy_getinfo(req.easy, CURLINFO_CONTENT_TYPE, &content_type) != CURLE_OK || !content_type)
    {
        lgr_err(c_area_curl, "%s No content type was given from the server at url: %s", c_ctx, req.url.c_str());
        return {req_err_server, nullptr};
    }
    if (!iequals(content_type, "application/json"))
    {
        lgr_err(c_area_curl, "%s Content-Type is: %s At url: %s", c_ctx, content_type, req.url.c_str());
        return {req_err_server, nullptr};
    }

    // A body that is not JSON (or not valid UTF-8, which the parser rejects)
    // still counts as a reply; the caller gets a null value.
    try
    {
        return {req_err_none, nlohmann::json::parse(req.reply)};
    }
    catch (const std::exception& e)
    {
        lgr_err(c_area_curl, "%s - exception of type %s which says: %s during parsing response: \n", c_ctx,
                type_name(e).c_str(), e.what());
        return {req_err_none, nullptr};
    }
}

} // namespace

struct http_client_t::impl_t
{
    std::shared_ptr<dispatcher_t> dispatcher;
    std::string ca_file;
    long connect_timeout_ms = 0;
    long request_timeout_ms = 0;

    CURLM* multi = nullptr;
    std::thread worker;

    std::shared_ptr<name_lookup_t> lookup; // taken with the first name to look up
    const std::shared_ptr<name_lookup_t::reply_to_t> lookup_reply = std::make_shared<name_lookup_t::reply_to_t>();

    std::mutex mx;
    std::deque<std::unique_ptr<request_t>> queued;                  // under mx
    std::map<std::uint64_t, std::unique_ptr<request_t>> looking_up; // under mx: by lookup id
    std::uint64_t last_lookup = 0;                                  // under mx
    bool stopping = false;                                          // under mx

    // Worker thread only.
    std::map<CURL*, std::unique_ptr<request_t>> active;

    // Starts a request: a URL that names an address goes to curl at once, a name is
    // looked up first (the answer comes to resolved()).
    void enqueue(std::unique_ptr<request_t> req)
    {
        const url_host_t at = host_of(req->url);
        req->numeric_host = at.numeric;
        {
            std::lock_guard<std::mutex> lock(mx);
            if (at.ok && !at.numeric && !stopping)
            {
                if (!lookup)
                    lookup = name_lookup_t::shared();
                const std::uint64_t id = ++last_lookup;
                // The connect time-out covers the lookup, as it does curl's own.
                req->lookup_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(connect_timeout_ms);
                looking_up.emplace(id, std::move(req));
                lookup->look_up(at.host, at.port, lookup_reply, id);
                return;
            }
            // An address, or a URL curl will refuse before any lookup.
            queued.push_back(std::move(req));
        }
        curl_multi_wakeup(multi);
    }

    // Lookup thread: the answer for request `id`.
    void resolved(std::uint64_t id, const boost::system::error_code& ec, const name_lookup_t::results_t& results)
    {
        std::unique_ptr<request_t> req;
        {
            std::lock_guard<std::mutex> lock(mx);
            const auto it = looking_up.find(id);
            if (it == looking_up.end())
                return; // timed out, or the requester is stopping
            req = std::move(it->second);
            looking_up.erase(it);
        }
        const url_host_t at = host_of(req->url);
        std::string addresses;
        for (const auto& entry : results)
        {
            const auto address = entry.endpoint().address();
            const std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
            if (addresses.find(text) == std::string::npos)
                addresses += (addresses.empty() ? "" : ",") + text;
        }
        if (ec || addresses.empty())
        {
            auto outcome =
                transport_failure(*req, long(CURLE_COULDNT_RESOLVE_HOST),
                                  std::string(curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST)) + " (" + at.host + ": " +
                                      (ec ? ec.message() : std::string("no address")) + ")");
            complete(std::move(req), std::move(outcome));
            return;
        }
        req->resolved = at.host + ":" + at.port + ":" + addresses;
        {
            std::lock_guard<std::mutex> lock(mx);
            if (stopping)
            {
                // The worker has made its last look: fail it here, once.
                auto outcome = transport_failure(*req, -1, "the requester shut down before the request started");
                complete(std::move(req), std::move(outcome));
                return;
            }
            queued.push_back(std::move(req));
        }
        curl_multi_wakeup(multi);
    }

    // Worker: lookups that took longer than the connect time-out fail as curl's would.
    void fail_slow_lookups()
    {
        std::vector<std::unique_ptr<request_t>> late;
        {
            std::lock_guard<std::mutex> lock(mx);
            const auto now = std::chrono::steady_clock::now();
            for (auto it = looking_up.begin(); it != looking_up.end();)
            {
                if (it->second->lookup_deadline <= now)
                {
                    late.push_back(std::move(it->second));
                    it = looking_up.erase(it);
                }
                else
                    ++it;
            }
        }
        for (auto& req : late)
        {
            auto outcome = transport_failure(*req, long(CURLE_OPERATION_TIMEDOUT),
                                             std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) +
                                                 " (the host name was not found in time)");
            complete(std::move(req), std::move(outcome));
        }
    }

    bool any_lookup_pending()
    {
        std::lock_guard<std::mutex> lock(mx);
        return !looking_up.empty();
    }

    // A redirect to follow: the next request of the chain, or null when the reply is
    // the answer (not a redirect) or the chain must end with `failure`.
    std::unique_ptr<request_t> next_in_chain(request_t& req, outcome_t& failure, bool& failed)
    {
        failed = false;
        long status = 0;
        char* location = nullptr;
        curl_easy_getinfo(req.easy, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(req.easy, CURLINFO_REDIRECT_URL, &location);
        const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (!redirect || !location || !*location)
            return nullptr;
        failed = true;
        if (req.redirects >= c_max_redirects)
        {
            failure =
                transport_failure(req, long(CURLE_TOO_MANY_REDIRECTS), curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS));
            return nullptr;
        }
        // A chain that started on https never goes on over plain http.
        const std::string next_url = location;
        if (!(starts_with_ci(next_url, "https:") || (!req.started_on_https && starts_with_ci(next_url, "http:"))))
        {
            failure = transport_failure(req, long(CURLE_UNSUPPORTED_PROTOCOL),
                                        "a redirect to " + next_url + " is not followed");
            return nullptr;
        }
        failed = false;
        auto next = std::make_unique<request_t>();
        next->url = next_url;
        // As curl follows: 307 and 308 repeat the POST, the others turn it into a GET.
        next->is_post = req.is_post && (status == 307 || status == 308);
        if (next->is_post)
            next->body = req.body;
        next->callback = std::move(req.callback);
        next->started_on_https = req.started_on_https;
        next->redirects = req.redirects + 1;
        return next;
    }

    // Hands the outcome to the dispatcher. Exactly one call per request.
    void complete(std::unique_ptr<request_t> req, outcome_t outcome)
    {
        auto task = [callback = std::move(req->callback), error = outcome.error, json = std::move(outcome.json)]()
        {
            if (!callback)
                return;
            try
            {
                callback(error, json);
            }
            catch (const std::exception& e)
            {
                lgr_err(c_area_curl, "%s - the reply callback threw %s: %s\n", c_ctx, type_name(e).c_str(), e.what());
            }
            catch (...)
            {
                lgr_err(c_area_curl, "%s - the reply callback threw\n", c_ctx);
            }
        };
        req.reset();
        if (!dispatcher->post(std::move(task)))
            lgr_err(c_area_curl, "%s - the completion thread is gone, a reply is dropped\n", c_ctx);
    }

    bool start(request_t& req)
    {
        req.easy = curl_easy_init();
        if (!req.easy)
            return false;
        CURL* e = req.easy;
        curl_easy_setopt(e, CURLOPT_PRIVATE, &req);
        curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L); // followed by next_in_chain
        curl_easy_setopt(e, CURLOPT_PROXY, "");
        curl_easy_setopt(e, CURLOPT_RESOLVER_START_FUNCTION, &on_resolver_start);
        curl_easy_setopt(e, CURLOPT_RESOLVER_START_DATA, &req);
        if (!req.resolved.empty())
        {
            req.resolve = curl_slist_append(nullptr, req.resolved.c_str());
            curl_easy_setopt(e, CURLOPT_RESOLVE, req.resolve);
        }
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, request_timeout_ms);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!ca_file.empty())
            curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, req.error_text);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_reply_bytes);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &req);
        if (req.is_post)
        {
            req.headers = curl_slist_append(req.headers, "Content-Type: application/json");
            req.headers = curl_slist_append(req.headers, "Expect:");
            curl_easy_setopt(e, CURLOPT_HTTPHEADER, req.headers);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
            curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, req.body.c_str());
        }
        return curl_multi_add_handle(multi, e) == CURLM_OK;
    }

    void run()
    {
        for (;;)
        {
            std::deque<std::unique_ptr<request_t>> fresh;
            {
                std::lock_guard<std::mutex> lock(mx);
                if (stopping)
                    break;
                fresh.swap(queued);
            }
            for (auto& req : fresh)
            {
                if (start(*req))
                {
                    CURL* easy = req->easy;
                    active.emplace(easy, std::move(req));
                }
                else
                {
                    auto outcome = transport_failure(*req, -1, "could not start the request");
                    complete(std::move(req), std::move(outcome));
                }
            }

            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left))
            {
                if (msg->msg != CURLMSG_DONE)
                    continue;
                CURL* easy = msg->easy_handle;
                const CURLcode result = msg->data.result;
                curl_multi_remove_handle(multi, easy);
                auto it = active.find(easy);
                if (it == active.end())
                    continue;
                auto req = std::move(it->second);
                active.erase(it);
                if (result == CURLE_OK)
                {
                    outcome_t failure;
                    bool failed = false;
                    if (auto next = next_in_chain(*req, failure, failed))
                    {
                        enqueue(std::move(next));
                        continue;
                    }
                    if (failed)
                    {
                        complete(std::move(req), std::move(failure));
                        continue;
                    }
                }
                auto outcome = classify(*req, result);
                complete(std::move(req), std::move(outcome));
            }
            fail_slow_lookups();
            // With no transfer and no lookup there is nothing to look at until a request or
            // the stop wakes the poll (curl_multi_wakeup); a transfer's own timers shorten the
            // wait, and a pending lookup's time-out is looked at every second.
            const bool idle = active.empty() && !any_lookup_pending();
            curl_multi_poll(multi, nullptr, 0, idle ? std::numeric_limits<int>::max() : 1000, nullptr);
        }

        for (auto& [easy, req] : active)
        {
            curl_multi_remove_handle(multi, easy);
            auto outcome = transport_failure(*req, -1, "the requester shut down before the reply arrived");
            complete(std::move(req), std::move(outcome));
        }
        active.clear();
    }
};

http_client_t::http_client_t() : http_client_t(options_t{}) {}

http_client_t::http_client_t(options_t options) : m_impl(std::make_unique<impl_t>())
{
    curl_global_once();
    auto& m = *m_impl;
    m.dispatcher = options.dispatcher ? options.dispatcher : message_thread_dispatcher();
    m.ca_file = options.ca_file;
    if (m.ca_file.empty())
        if (const char* env = std::getenv("SSL_CERT_FILE"); env && *env)
            m.ca_file = env;
    m.connect_timeout_ms = long(options.connect_timeout.count());
    m.request_timeout_ms = long(options.request_timeout.count());
    m.multi = curl_multi_init();
    m.lookup_reply->deliver = [&m](std::uint64_t id, const boost::system::error_code& ec,
                                   const name_lookup_t::results_t& results) { m.resolved(id, ec, results); };
    m.worker = std::thread(
        [&m]
        {
            shared::set_current_thread_name("sv-http");
            m.run();
        });
}

http_client_t::~http_client_t()
{
    auto& m = *m_impl;
    {
        // From here on no answer of a lookup reaches this requester.
        std::lock_guard<std::mutex> lock(m.lookup_reply->mx);
        m.lookup_reply->alive = false;
    }
    {
        std::lock_guard<std::mutex> lock(m.mx);
        m.stopping = true;
    }
    curl_multi_wakeup(m.multi);
    if (m.worker.joinable())
        m.worker.join();
    // Requests queued after the worker's last look, and those whose host is still being
    // looked up (the lookups are given up with the service, if this was its last user).
    for (auto& req : m.queued)
    {
        auto outcome = transport_failure(*req, -1, "the requester shut down before the request started");
        m.complete(std::move(req), std::move(outcome));
    }
    m.queued.clear();
    for (auto& [id, req] : m.looking_up)
    {
        auto outcome = transport_failure(*req, -1, "the requester shut down before the request started");
        m.complete(std::move(req), std::move(outcome));
    }
    m.looking_up.clear();
    m.lookup.reset();
    curl_multi_cleanup(m.multi);
}

void http_client_t::post_async(const std::string& url, const nlohmann::json& body, http_callback_t callback)
{
    auto req = std::make_unique<request_t>();
    req->url = url;
    req->started_on_https = starts_with_ci(url, "https:");
    req->is_post = true;
    // Invalid UTF-8 in a string is replaced rather than thrown at the caller.
    req->body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    req->callback = std::move(callback);

    bool holds_password = false;
    const std::string logged = http_masked_body_text(body, &holds_password);
    lgr_dbg(c_area_curl, "curl, Request to: %s, msg: %s", url.c_str(), logged.c_str());
    if (holds_password && starts_with_ci(url, "http:"))
        lgr_err(c_area_curl, "make_post_request_async - warning: a password is sent over plain http to %s\n",
                url.c_str());

    m_impl->enqueue(std::move(req));
}

void http_client_t::get_async(const std::string& url, http_callback_t callback)
{
    auto req = std::make_unique<request_t>();
    req->url = url;
    req->started_on_https = starts_with_ci(url, "https:");
    req->callback = std::move(callback);
    m_impl->enqueue(std::move(req));
}

namespace
{

std::mutex s_process_client_mx;
std::shared_ptr<http_client_t> s_process_client;

} // namespace

std::shared_ptr<http_client_t> http_client_t::process_client()
{
    std::lock_guard<std::mutex> lock(s_process_client_mx);
    if (!s_process_client)
        s_process_client = std::make_shared<http_client_t>();
    return s_process_client;
}

void http_client_t::set_process_client(std::shared_ptr<http_client_t> client)
{
    std::shared_ptr<http_client_t> previous;
    {
        std::lock_guard<std::mutex> lock(s_process_client_mx);
        previous = std::exchange(s_process_client, std::move(client));
    }
    // `previous` may shut down here, outside the lock.
}

void make_post_request_async(const std::string& url, const nlohmann::json& body, http_callback_t callback)
{
    http_client_t::process_client()->post_async(url, body, std::move(callback));
}

void make_get_request_async(const std::string& url, http_callback_t callback)
{
    http_client_t::process_client()->get_async(url, std::move(callback));
}
