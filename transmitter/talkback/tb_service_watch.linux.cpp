#include "transmitter/talkback/tb_service_watch.h"

#include "common/logger.h"
#include "common/thread_name.h"
#include "plug-in/sonvia-talkback-xpc/talkback_protocol.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using clock_type = std::chrono::steady_clock;

// After a failed attempt while the socket exists (bound, not listening yet, or left behind by
// a service that ended): 10, 20, ... 320 ms, about 0.6 s in all.
constexpr int c_quick_retries = 6;
constexpr std::chrono::milliseconds c_quick_first{10};
// Where nothing can be watched.
constexpr std::chrono::milliseconds c_backoff_first{1000};
constexpr std::chrono::milliseconds c_backoff_max{60000};
// Longest wait of a watch that could not make its wake-up descriptor.
constexpr int c_no_wake_fd_poll_ms = 1000;

constexpr uint32_t c_dir_events = IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR;

std::string base_name(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What a client without a connection waits for: `name` appearing in `dir`.
struct wanted_t
{
    std::string dir;
    std::string name;
};

} // namespace

struct tb_service_watch_t::state_t
{
    std::mutex mx;
    std::vector<std::shared_ptr<tb_watch_client_t>> clients;
    bool stop = false;
    int wake_fd = -1;
    std::thread thread;

    // Watch thread only.
    // Failed attempts since the client lost its connection or its socket last appeared.
    struct retry_t
    {
        int tries = 0;
        clock_type::time_point last_failure;
        bool socket_exists = false; // at the last failure
    };
    std::map<const tb_watch_client_t*, retry_t> retries;
    int inotify_fd = -1;
    std::map<std::string, int> wd_of_dir;
    std::map<int, std::string> dir_of_wd;
};

namespace
{

std::mutex& watch_mx()
{
    static auto* mx = new std::mutex; // outlives every static destructor
    return *mx;
}

std::weak_ptr<tb_service_watch_t>& current_watch()
{
    static auto* w = new std::weak_ptr<tb_service_watch_t>;
    return *w;
}

// The folder to watch for `socket_path` and the name to wait for there, when one can be
// watched: the socket's folder, or its parent while the folder does not exist yet.
bool watch_for(tb_service_watch_t::state_t& s, const std::string& socket_path, wanted_t& out)
{
    if (s.inotify_fd < 0)
        return false;
    const std::string folder = tb::socket_folder(socket_path);
    const wanted_t choices[] = {{folder, base_name(socket_path)}, {tb::socket_folder(folder), base_name(folder)}};
    for (const wanted_t& w : choices)
    {
        if (s.wd_of_dir.count(w.dir))
        {
            out = w;
            return true;
        }
        const int wd = ::inotify_add_watch(s.inotify_fd, w.dir.c_str(), c_dir_events);
        if (wd >= 0)
        {
            s.wd_of_dir[w.dir] = wd;
            s.dir_of_wd[wd] = w.dir;
            out = w;
            return true;
        }
        if (errno != ENOENT && errno != ENOTDIR)
            break;
    }
    return false;
}

} // namespace

std::shared_ptr<tb_service_watch_t> tb_service_watch_t::acquire()
{
    std::lock_guard<std::mutex> lock(watch_mx());
    std::shared_ptr<tb_service_watch_t> w = current_watch().lock();
    if (!w)
    {
        w.reset(new tb_service_watch_t());
        current_watch() = w;
    }
    return w;
}

tb_service_watch_t::tb_service_watch_t() : m_state(std::make_unique<state_t>())
{
    m_state->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_state->wake_fd < 0)
        lgr_err(lgr_area_talkback, "tb_service_watch_t - no eventfd (%s): changes are looked for every second",
                std::strerror(errno));
    m_state->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_state->inotify_fd < 0)
        lgr_err(lgr_area_talkback, "tb_service_watch_t - no inotify (%s): the service is looked for on a back-off",
                std::strerror(errno));
    m_state->thread = std::thread([this] { run(); });
}

tb_service_watch_t::~tb_service_watch_t()
{
    {
        std::lock_guard<std::mutex> lock(m_state->mx);
        m_state->stop = true;
    }
    changed();
    m_state->thread.join();
    for (int fd : {m_state->wake_fd, m_state->inotify_fd})
        if (fd >= 0)
            ::close(fd);
}

void tb_service_watch_t::add(std::shared_ptr<tb_watch_client_t> client)
{
    {
        std::lock_guard<std::mutex> lock(m_state->mx);
        m_state->clients.push_back(std::move(client));
    }
    changed();
}

void tb_service_watch_t::remove(const tb_watch_client_t* client)
{
    {
        std::lock_guard<std::mutex> lock(m_state->mx);
        auto& c = m_state->clients;
        c.erase(std::remove_if(c.begin(), c.end(), [client](const auto& p) { return p.get() == client; }), c.end());
    }
    changed();
}

void tb_service_watch_t::changed() noexcept
{
    if (m_state->wake_fd >= 0)
    {
        const uint64_t one = 1;
        (void)!::write(m_state->wake_fd, &one, sizeof(one));
    }
}

void tb_service_watch_t::run()
{
    shared::set_current_thread_name("sv-tb-watch");
    state_t& s = *m_state;
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<tb_watch_client_t>> clients;
    // Per polled connection: its client (index into clients).
    std::vector<size_t> fd_client;
    // Per client without a connection: what it waits for (empty dir: nothing watchable).
    std::map<size_t, wanted_t> waiting;
    std::set<std::string> dirs_in_use, new_dirs;
    // Clients to try now: a watch was just set up for them, or an event came.
    std::vector<bool> try_now;

    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock(s.mx);
            if (s.stop)
                break;
            clients = s.clients;
        }
        for (auto it = s.retries.begin(); it != s.retries.end();)
        {
            const bool live =
                std::any_of(clients.begin(), clients.end(), [&](const auto& c) { return c.get() == it->first; });
            it = live ? std::next(it) : s.retries.erase(it);
        }

        fds.assign({{s.wake_fd, POLLIN, 0}});
        if (s.inotify_fd >= 0)
            fds.push_back({s.inotify_fd, POLLIN, 0});
        const size_t first_client_fd = fds.size();
        fd_client.clear();
        waiting.clear();
        dirs_in_use.clear();
        try_now.assign(clients.size(), false);
        for (size_t i = 0; i < clients.size(); ++i)
        {
            const int fd = clients[i]->watched_fd();
            if (fd == -2)
                continue;
            if (fd >= 0)
            {
                fds.push_back({fd, POLLIN, 0});
                fd_client.push_back(i);
                s.retries.erase(clients[i].get());
                continue;
            }
            wanted_t w;
            const size_t dirs_before = s.wd_of_dir.size();
            if (watch_for(s, clients[i]->socket_path(), w))
            {
                dirs_in_use.insert(w.dir);
                if (s.wd_of_dir.size() != dirs_before)
                    new_dirs.insert(w.dir);
            }
            waiting[i] = w;
        }
        // A watch made just now cannot have seen what happened before it (the socket may have
        // appeared since the last attempt): look once more.
        for (const auto& [i, w] : waiting)
            if (new_dirs.count(w.dir))
                try_now[i] = true;
        new_dirs.clear();
        // Folders nobody waits on any more.
        for (auto it = s.wd_of_dir.begin(); it != s.wd_of_dir.end();)
        {
            if (dirs_in_use.count(it->first))
            {
                ++it;
                continue;
            }
            ::inotify_rm_watch(s.inotify_fd, it->second);
            s.dir_of_wd.erase(it->second);
            it = s.wd_of_dir.erase(it);
        }

        // When each waiting client is tried again without an event, if at all.
        std::map<size_t, clock_type::time_point> due;
        for (const auto& [i, w] : waiting)
        {
            const auto r = s.retries.find(clients[i].get());
            if (r == s.retries.end() || r->second.tries == 0)
                continue;
            const int step = r->second.tries - 1;
            if (!w.dir.empty() && r->second.socket_exists && step < c_quick_retries)
                due[i] = r->second.last_failure + c_quick_first * (1 << step);
            else if (w.dir.empty())
                due[i] = r->second.last_failure +
                         std::min<std::chrono::milliseconds>(c_backoff_max, c_backoff_first * (1 << std::min(step, 6)));
        }

        int timeout_ms = -1;
        if (std::none_of(try_now.begin(), try_now.end(), [](bool b) { return b; }))
        {
            const auto now = clock_type::now();
            for (const auto& [i, when] : due)
            {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
                const int ms = int(std::clamp<long long>(left, 0, INT_MAX));
                timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
            }
            // Without its wake-up descriptor nothing would end an unbounded wait, not even the
            // destructor's stop: look at the clients again at least once a second.
            if (s.wake_fd < 0)
                timeout_ms = timeout_ms < 0 ? c_no_wake_fd_poll_ms : std::min(timeout_ms, c_no_wake_fd_poll_ms);
            const int n = ::poll(fds.data(), fds.size(), timeout_ms);
            if (n < 0 && errno != EINTR)
            {
                lgr_err(lgr_area_talkback, "tb_service_watch_t - poll: %s", std::strerror(errno));
                std::this_thread::sleep_for(c_backoff_first);
                continue;
            }
        }

        if (fds[0].revents & POLLIN)
        {
            uint64_t count = 0;
            (void)!::read(s.wake_fd, &count, sizeof(count));
            continue; // the set of clients or connections changed: look again first
        }
        if (s.inotify_fd >= 0 && (fds[1].revents & POLLIN))
        {
            alignas(inotify_event) char buf[4096];
            for (;;)
            {
                const ssize_t got = ::read(s.inotify_fd, buf, sizeof(buf));
                if (got <= 0)
                    break;
                for (ssize_t at = 0; at < got;)
                {
                    const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                    at += ssize_t(sizeof(inotify_event) + e->len);
                    const auto d = s.dir_of_wd.find(e->wd);
                    if (d == s.dir_of_wd.end())
                        continue;
                    if (e->mask & IN_IGNORED) // the folder went away: watched afresh next time
                    {
                        s.wd_of_dir.erase(d->second);
                        s.dir_of_wd.erase(d);
                        continue;
                    }
                    const std::string name = e->len > 0 ? std::string(e->name) : std::string();
                    for (const auto& [i, w] : waiting)
                        if (w.dir == d->second && w.name == name)
                        {
                            try_now[i] = true;
                            s.retries.erase(clients[i].get()); // a fresh appearance: quick retries again
                        }
                }
            }
        }
        for (size_t k = first_client_fd; k < fds.size(); ++k)
            if (fds[k].revents != 0)
                try_now[fd_client[k - first_client_fd]] = true;
        const auto now = clock_type::now();
        for (const auto& [i, when] : due)
            if (when <= now)
                try_now[i] = true;

        for (size_t i = 0; i < clients.size(); ++i)
        {
            if (!try_now[i])
                continue;
            if (clients[i]->on_watch_event())
            {
                s.retries.erase(clients[i].get());
                continue;
            }
            // Not there (yet): tried again as `due` says, next time round.
            state_t::retry_t& r = s.retries[clients[i].get()];
            r.last_failure = clock_type::now();
            struct stat st
            {
            };
            // Without a socket there is nothing to try before it appears.
            r.socket_exists = ::lstat(clients[i]->socket_path().c_str(), &st) == 0;
            ++r.tries;
        }
    }
}
