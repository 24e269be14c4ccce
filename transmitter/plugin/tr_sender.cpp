#include "transmitter/plugin/tr_sender.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <sys/prctl.h>

#include "common/thread_name.h"

namespace
{
using clock = tr_sender_t::clock;

int64_t to_ns(clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

clock::time_point from_ns(int64_t ns)
{
    return clock::time_point(std::chrono::duration_cast<clock::duration>(std::chrono::nanoseconds(ns)));
}

// Longest sleep while a stream flows (a block period is far shorter).
constexpr auto c_longest_sleep = std::chrono::milliseconds(50);

timespec to_timespec(clock::time_point t)
{
    const int64_t ns = to_ns(t);
    return timespec{time_t(ns / 1000000000), long(ns % 1000000000)};
}
} // namespace

tr_sender_t::tr_sender_t() : tr_sender_t(timing_t{}) {}

tr_sender_t::tr_sender_t(timing_t timing) : m_timing(timing)
{
    m_thread = std::thread([this] { run(); });
}

tr_sender_t::~tr_sender_t()
{
    m_stop.store(true);
    m_net->wake();
    if (m_thread.joinable())
        m_thread.join();
}

std::shared_ptr<tr_sender_t> tr_sender_t::shared()
{
    static std::mutex s_mx;
    static std::weak_ptr<tr_sender_t> s_sender;
    std::lock_guard<std::mutex> lock(s_mx);
    std::shared_ptr<tr_sender_t> sender = s_sender.lock();
    if (!sender)
    {
        sender = std::make_shared<tr_sender_t>();
        s_sender = sender;
    }
    return sender;
}

void tr_sender_t::add(source_t& source)
{
    std::lock_guard<std::mutex> lock(m_mx);
    source.m_seen_blocks = source.m_ended_blocks.load(std::memory_order_acquire);
    source.m_last_sent = clock::time_point{};
    source.m_rhythm.reset();
    m_sources.push_back(&source);
}

void tr_sender_t::remove(source_t& source)
{
    std::lock_guard<std::mutex> lock(m_mx);
    m_sources.erase(std::remove(m_sources.begin(), m_sources.end(), &source), m_sources.end());
}

void tr_sender_t::block_ended(source_t& source) noexcept
{
    source.m_ended_ns.store(to_ns(clock::now()), std::memory_order_relaxed);
    // Sequentially consistent, as the thread's "idle, then look for ended
    // blocks": either it sees this block or this sees it idle. (One such store
    // a block; the records themselves are published with plain stores.)
    source.m_ended_blocks.store(source.m_ended_blocks.load(std::memory_order_relaxed) + 1);
    if (m_idle.load() && source.has_records() && m_idle.exchange(false))
        m_net->wake();
}

void tr_sender_t::run()
{
    shared::set_current_thread_name("sv-tr-sender");
    // The wake-ups aim at block ends to within a fraction of a millisecond; the
    // default timer slack (50 us) would be most of that margin.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    std::unique_lock<std::mutex> lock(m_mx);
    while (!m_stop.load())
    {
        m_wakeups.fetch_add(1, std::memory_order_relaxed);
        bool streaming = false;
        const clock::time_point next = serve_all(clock::now(), streaming);
        // Outside the source lock: add() and remove() do not wait for every
        // client's handlers (a source's own poll after sending runs in serve()).
        lock.unlock();
        if (streaming)
        {
            if (const clock::time_point now = clock::now(); now >= m_next_net_poll)
            {
                m_next_net_poll = now + m_timing.net_poll;
                m_net->poll_all();
            }
            sleep_until(next);
        }
        else
        {
            // Whatever woke the thread may be a client's loop.
            m_net->poll_all();
            sleep_idle();
        }
        lock.lock();
    }
}

void tr_sender_t::sleep_idle()
{
    m_idle.store(true);
    bool pending = false;
    bool looks = m_net->needs_looks();
    {
        std::lock_guard<std::mutex> lock(m_mx);
        for (const source_t* s : m_sources)
        {
            pending = pending || s->m_ended_blocks.load() != s->m_seen_blocks || s->has_records();
            looks = looks || s->needs_looks();
        }
    }
    if (!pending)
        m_net->wait_until(looks ? clock::now() + m_timing.idle : clock::time_point::max());
    m_idle.store(false);
}

clock::time_point tr_sender_t::serve_all(clock::time_point now, bool& streaming)
{
    // While a stream flows the thread still looks at the idle interval between
    // blocks. Without that look (one wake-up less per 512-frame block) the
    // long sleep up to a block's end woke later on a loaded machine, and the
    // added latency grew by about 0.1 ms.
    clock::time_point next = now + m_timing.idle;
    for (source_t* s : m_sources)
    {
        const uint32_t blocks = s->m_ended_blocks.load(std::memory_order_acquire);
        if (blocks != s->m_seen_blocks)
        {
            s->m_rhythm.observe(s->m_ended_ns.load(std::memory_order_relaxed), blocks - s->m_seen_blocks);
            s->m_seen_blocks = blocks;
        }
        const clock::time_point at = clock::now();
        if (s->serve(at))
            s->m_last_sent = at;
        if (at - s->m_last_sent < m_timing.stream_gap)
        {
            streaming = true;
            next = std::min(next, next_look(*s, clock::now()));
        }
    }
    return next;
}

clock::time_point tr_sender_t::next_look(source_t& s, clock::time_point now) const
{
    const int64_t expected_ns = s.m_rhythm.next_end_ns();
    if (expected_ns == 0)
        return now + m_timing.coarse;
    const clock::time_point expected = from_ns(expected_ns);
    const auto period = std::chrono::nanoseconds(s.m_rhythm.period_ns());
    const auto late_after = std::min(std::chrono::duration_cast<clock::duration>(period * m_timing.late_fraction),
                                     std::chrono::duration_cast<clock::duration>(m_timing.late_limit));
    if (now < expected - m_timing.lead)
        return expected - m_timing.lead;
    if (now >= expected + late_after)
        return now + m_timing.coarse;
    // A block later than expected is looked for at growing intervals (each as
    // long as it is late so far): an on-time block is found within `fine`,
    // a late one costs a few wake-ups instead of one per `fine`.
    return now + std::max<clock::duration>(m_timing.fine, now - expected);
}

void tr_sender_t::sleep_until(clock::time_point when)
{
    // steady_clock is CLOCK_MONOTONIC; an absolute deadline does not drift with
    // the time spent serving. The cap bounds how long stopping can take.
    const timespec until = to_timespec(std::min(when, clock::now() + c_longest_sleep));
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR)
    {
    }
}
