#include "common/name_lookup.h"

#include <netdb.h>
#include <sys/prctl.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>

#include "common/thread_name.h"

// Defined by ThreadSanitizer's run-time only: tells, in a test run under it, that the C
// library's resolver threads must not be used, even by code built without instrumentation.
extern "C" void __tsan_init() __attribute__((weak));

namespace
{
bool thread_sanitizer_present()
{
    return &__tsan_init != nullptr;
}

// While a lookup is unanswered the thread looks for its answer this often.
constexpr std::chrono::milliseconds c_pending_poll{20};

boost::system::error_code lookup_error(int gai_code)
{
    namespace err = boost::asio::error;
    switch (gai_code)
    {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
    case EAI_ADDRFAMILY:
        return err::host_not_found;
    case EAI_AGAIN:
        return err::host_not_found_try_again;
    case EAI_SERVICE:
        return err::service_not_found;
    case EAI_MEMORY:
        return err::no_memory;
    case EAI_SYSTEM:
        return boost::system::error_code(errno ? errno : EIO, boost::system::system_category());
    default:
        return err::no_recovery;
    }
}

// One lookup handed to getaddrinfo_a. Once handed over, the C library's helper thread reads
// the name, service and hints and writes the record until it has answered.
struct gai_request_t
{
    std::string host;
    std::string port;
    addrinfo hints{};
    gaicb cb{};
    bool handed_over = false; // to getaddrinfo_a: its helper answers into cb
    int own_answer = 0;       // when not handed over: the result code for cb
};

// Lookups given up while a helper thread works on them: never freed, so the helper's late
// writes land in memory nobody else uses. Kept reachable (leak checkers see them as held) by
// a list that is itself never freed.
void park_forever(gai_request_t* request)
{
    struct parked_t
    {
        std::mutex mx;
        std::vector<gai_request_t*> requests;
    };
    static auto* const s_parked = new parked_t;
    std::lock_guard<std::mutex> lock(s_parked->mx);
    s_parked->requests.push_back(request);
}

int answer_code(gai_request_t* request)
{
    return request->handed_over ? gai_error(&request->cb) : request->own_answer;
}

void free_answered(gai_request_t* request)
{
    if (answer_code(request) == 0 && request->cb.ar_result)
        freeaddrinfo(request->cb.ar_result);
    delete request;
}

class gai_resolver_t final : public name_lookup_t::resolver_t
{
public:
    void* start(const std::string& host, const std::string& port) override
    {
        auto* request = new gai_request_t;
        request->host = host;
        request->port = port;
        // As asio's resolver asks by default: stream sockets, families configured here.
        request->hints.ai_family = AF_UNSPEC;
        request->hints.ai_socktype = SOCK_STREAM;
        request->hints.ai_flags = AI_ADDRCONFIG;
        request->cb.ar_name = request->host.c_str();
        request->cb.ar_service = request->port.empty() ? nullptr : request->port.c_str();
        request->cb.ar_request = &request->hints;

        if (thread_sanitizer_present())
        {
            // ThreadSanitizer cannot follow the C library's helper threads (they allocate
            // unseen and crash it), so a test run under it looks up right here.
            request->own_answer = getaddrinfo(request->cb.ar_name, request->cb.ar_service, request->cb.ar_request,
                                              &request->cb.ar_result);
            return request;
        }
        // A helper thread the C library starts here is named after this thread; named so, it
        // would pass for one of ours (and outlive the bundle, as it may).
        char own_name[16] = {};
        prctl(PR_GET_NAME, own_name, 0, 0, 0);
        prctl(PR_SET_NAME, "libc-lookup", 0, 0, 0);
        gaicb* list[1] = {&request->cb};
        sigevent no_signal{};
        no_signal.sigev_notify = SIGEV_NONE;
        const int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &no_signal);
        prctl(PR_SET_NAME, own_name, 0, 0, 0);
        request->handed_over = rc == 0;
        if (rc != 0)
            request->own_answer = rc == EAI_SYSTEM || rc == EAI_MEMORY ? rc : EAI_AGAIN;
        return request;
    }

    bool answered(void* token, boost::system::error_code& ec, name_lookup_t::results_t& results) override
    {
        auto* request = static_cast<gai_request_t*>(token);
        const int code = answer_code(request);
        if (code == EAI_INPROGRESS)
            return false;
        if (code == 0)
        {
            results = name_lookup_t::results_t::create(request->cb.ar_result, request->host, request->port);
            ec = {};
        }
        else
            ec = lookup_error(code);
        free_answered(request);
        return true;
    }

    void abandon(void* token) override
    {
        auto* request = static_cast<gai_request_t*>(token);
        if (!request->handed_over)
        {
            free_answered(request);
            return;
        }
        switch (gai_cancel(&request->cb))
        {
        case EAI_CANCELED: // taken off the queue before a helper saw it
        case EAI_ALLDONE:  // answered already
            free_answered(request);
            return;
        default: // EAI_NOTCANCELED: a helper is working on it
            park_forever(request);
            return;
        }
    }
};

std::mutex g_test_resolver_mx;
std::shared_ptr<name_lookup_t::resolver_t> g_test_resolver; // guarded by g_test_resolver_mx

std::shared_ptr<name_lookup_t::resolver_t> current_resolver()
{
    {
        std::lock_guard<std::mutex> lock(g_test_resolver_mx);
        if (g_test_resolver)
            return g_test_resolver;
    }
    return name_lookup_t::system_resolver();
}
} // namespace

struct name_lookup_t::state_t
{
    struct request_t
    {
        std::string host;
        std::string port;
        std::shared_ptr<reply_to_t> reply_to;
        std::uint64_t id;
    };
    struct active_t
    {
        std::shared_ptr<resolver_t> resolver;
        void* token;
        std::shared_ptr<reply_to_t> reply_to;
        std::uint64_t id;
    };

    std::mutex mx;
    std::condition_variable wake;
    std::deque<request_t> queue; // guarded by mx
    bool stop = false;           // guarded by mx
};

std::shared_ptr<name_lookup_t> name_lookup_t::shared()
{
    static std::mutex s_mx;
    static std::weak_ptr<name_lookup_t> s_lookup;
    std::lock_guard<std::mutex> lock(s_mx);
    std::shared_ptr<name_lookup_t> lookup = s_lookup.lock();
    if (!lookup)
    {
        lookup = std::make_shared<name_lookup_t>();
        s_lookup = lookup;
    }
    return lookup;
}

std::shared_ptr<name_lookup_t::resolver_t> name_lookup_t::system_resolver()
{
    // Never destroyed: a service still running while the bundle's static objects go (until
    // its last holder lets go of it) may still start a lookup with it.
    static const auto* const s_resolver = new std::shared_ptr<resolver_t>(std::make_shared<gai_resolver_t>());
    return *s_resolver;
}

void name_lookup_t::set_resolver_for_tests(std::shared_ptr<resolver_t> resolver)
{
    std::lock_guard<std::mutex> lock(g_test_resolver_mx);
    g_test_resolver = std::move(resolver);
}

name_lookup_t::name_lookup_t() : m_state(std::make_unique<state_t>()) {}

name_lookup_t::~name_lookup_t()
{
    {
        std::lock_guard<std::mutex> lock(m_state->mx);
        m_state->stop = true;
        m_state->queue.clear();
    }
    m_state->wake.notify_all();
    if (!m_thread.joinable())
        return;
    // The thread never waits on a lookup, so it ends within one look for the stop. Letting
    // go of the service from within an answer would make the thread end itself: it must not.
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();
    else
        m_thread.join();
}

void name_lookup_t::look_up(std::string host, std::string port, std::shared_ptr<reply_to_t> reply_to, std::uint64_t id)
{
    {
        std::lock_guard<std::mutex> lock(m_state->mx);
        if (m_state->stop)
            return;
        m_state->queue.push_back({std::move(host), std::move(port), std::move(reply_to), id});
        if (!m_thread.joinable())
            m_thread = std::thread(&name_lookup_t::run, this);
    }
    m_state->wake.notify_one();
}

void name_lookup_t::run()
{
    shared::set_current_thread_name("sv-lookup");
    state_t& state = *m_state;
    std::vector<state_t::active_t> active;
    std::unique_lock<std::mutex> lock(state.mx);
    while (true)
    {
        if (active.empty())
            state.wake.wait(lock, [&] { return state.stop || !state.queue.empty(); });
        else
            state.wake.wait_for(lock, c_pending_poll, [&] { return state.stop || !state.queue.empty(); });
        if (state.stop)
            break;
        std::deque<state_t::request_t> fresh;
        fresh.swap(state.queue);
        lock.unlock();

        for (auto& request : fresh)
        {
            std::shared_ptr<resolver_t> resolver = current_resolver();
            void* token = resolver->start(request.host, request.port);
            active.push_back({std::move(resolver), token, std::move(request.reply_to), request.id});
        }

        for (auto it = active.begin(); it != active.end();)
        {
            boost::system::error_code ec;
            results_t results;
            if (!it->resolver->answered(it->token, ec, results))
            {
                ++it;
                continue;
            }
            try
            {
                std::lock_guard<std::mutex> reply_lock(it->reply_to->mx);
                if (it->reply_to->alive && it->reply_to->deliver)
                    it->reply_to->deliver(it->id, ec, results);
            }
            catch (const std::exception&)
            {
                // Not delivered: the client's own lookup time-out fails the attempt.
            }
            it = active.erase(it);
        }
        lock.lock();
    }
    lock.unlock();
    for (auto& entry : active)
        entry.resolver->abandon(entry.token);
}
