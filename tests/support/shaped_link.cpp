/*
 * Carries IPv4 packets between two network namespaces through tun devices, shaping them in user
 * space. One process-wide state, built on first use, owns the namespaces, the devices and a
 * forwarder thread; link objects hold no data and work on that state. The forwarder polls both
 * devices and hands each packet it reads to admit(), which drops it or gives it a due time, and
 * deliver_due() writes it to the other side once that time has come. The mutex guards shaping,
 * random generators and counters, which other threads reach too; the packet queues belong to the
 * forwarder.
 */
#include "tests/support/shaped_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "common/thread_name.h"

namespace
{
using clock_type = std::chrono::steady_clock;

// Both sides can use the same name because interface names are per namespace.
constexpr const char* k_tun_name = "sonvia-link";
constexpr const char* k_netmask = "255.255.255.252";
// What one direction may hold on its way (bottleneck and delay) before it drops like a full
// queue: without a rate, only the delay holds packets, and nothing else bounds them.
constexpr size_t k_in_flight_limit = 64u * 1024 * 1024;
// The packets a tun device holds for the forwarder; the kernel drops what a side sends beyond
// them, unseen by the counters. Room for a fast TCP sender's bursts while the forwarder is busy.
constexpr int k_tun_queue_packets = 10000;
// Packets read from one side before the other side and the due packets get their turn.
constexpr int k_read_batch = 64;

// Reads errno, so it must run before another call can overwrite it.
std::string errno_text(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// Sole owner of a descriptor, with -1 for none. Declaring the moves rules out copies, so no
// descriptor is closed twice.
class fd_t
{
public:
    fd_t() = default;
    explicit fd_t(int fd) : m_fd(fd) {}
    ~fd_t() { reset(); }
    fd_t(fd_t&& other) noexcept : m_fd(other.release()) {}
    fd_t& operator=(fd_t&& other) noexcept
    {
        // Without this check a self-move would close the descriptor it is meant to keep.
        if (this != &other)
        {
            reset();
            m_fd = other.release();
        }
        return *this;
    }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    void reset()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

// unshare() and setns() change one thread's namespace, so this opens thread-self; /proc/self would
// give the main thread's.
fd_t own_namespace()
{
    return fd_t(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
}

// Sets `flags` on the interface `name` of the calling thread's namespace.
std::string raise_flags(int sock, const char* name, short flags)
{
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    // SIOCSIFFLAGS replaces the whole set, so the current flags are read first and kept.
    if (::ioctl(sock, SIOCGIFFLAGS, &ifr) != 0)
        return errno_text("SIOCGIFFLAGS");
    ifr.ifr_flags = short(ifr.ifr_flags | flags);
    if (::ioctl(sock, SIOCSIFFLAGS, &ifr) != 0)
        return errno_text("SIOCSIFFLAGS");
    return {};
}

std::string set_address(int sock, const char* name, unsigned long request, const char* address)
{
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &in.sin_addr);
    // Address and netmask share one union in ifreq, so ifr_addr serves both requests.
    std::memcpy(&ifr.ifr_addr, &in, sizeof in);
    if (::ioctl(sock, request, &ifr) != 0)
        return errno_text(request == SIOCSIFADDR ? "SIOCSIFADDR" : "SIOCSIFNETMASK");
    return {};
}

// One side: a new network namespace with its loopback up and a tun device holding `address`.
// Runs on a thread of its own, which the namespace dies with; the namespace lives on in `ns`.
struct side_t
{
    fd_t ns, tun;
};

// Returns an empty string on success. unshare() must come first: the sockets and the tun device
// opened after it belong to the thread's new namespace.
std::string make_side(const std::string& address, side_t& side)
{
    if (::unshare(CLONE_NEWNET) != 0)
        return errno == EPERM ? "not allowed to make a network namespace (needs root)"
                              : errno_text("no private network namespace (unshare)");
    side.ns = own_namespace();
    if (!side.ns.valid())
        return errno_text("no handle of the new namespace");
    const fd_t sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.valid())
        return errno_text("no socket in the new namespace");
    if (auto error = raise_flags(sock.get(), "lo", IFF_UP); !error.empty())
        return "loopback: " + error;

    side.tun = fd_t(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!side.tun.valid())
        return errno_text("no /dev/net/tun");
    ifreq ifr{};
    // IFF_NO_PI leaves out the 4-byte header before each packet; admit() expects the IP header at
    // byte 0.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, k_tun_name, IFNAMSIZ - 1);
    if (::ioctl(side.tun.get(), TUNSETIFF, &ifr) != 0)
        return errno_text("no tun device (TUNSETIFF)");
    ifr.ifr_qlen = k_tun_queue_packets;
    if (::ioctl(sock.get(), SIOCSIFTXQLEN, &ifr) != 0)
        return errno_text("tun device: SIOCSIFTXQLEN");
    // All three calls run, in this order, before the loop looks for the first error. The netmask
    // needs an address already set.
    for (auto error : {set_address(sock.get(), k_tun_name, SIOCSIFADDR, address.c_str()),
                       set_address(sock.get(), k_tun_name, SIOCSIFNETMASK, k_netmask),
                       raise_flags(sock.get(), k_tun_name, IFF_UP | IFF_RUNNING)})
        if (!error.empty())
            return "tun device: " + error;
    return {};
}

// Runs `work` on a new thread and returns what it returns; a thread's namespace changes go with it.
std::string on_own_thread(const std::function<std::string()>& work)
{
    std::string result;
    // join() comes before `result` is read, so the reference capture needs no lock.
    std::thread([&] { result = work(); }).join();
    return result;
}

struct packet_t
{
    clock_type::time_point due;
    std::vector<uint8_t> data;
};

// One direction of the link. Its queues belong to the forwarder thread; the rest is under the
// shared mutex.
struct lane_t
{
    int to = -1; // the tun device of the side it goes to

    // forwarder thread
    std::deque<packet_t> line;                                        // arrival to delivery, in order
    // Filled only while a rate is set. A packet waiting here is also in `line`, so its size counts
    // in both byte totals.
    std::deque<std::pair<clock_type::time_point, size_t>> bottleneck; // departure and size, in order
    size_t bottleneck_bytes = 0, line_bytes = 0;
    // When the bottleneck finishes its last accepted packet, and the latest due time given so far.
    clock_type::time_point free_at{}, last_due{};

    // shared mutex
    std::mt19937_64 random;
    shaped_link_t::counters_t counters;
};

// The constructor records failures in `error` instead of throwing, since a throw would make the
// next shared_state() call start again.
struct shared_t
{
    std::string error;
    fd_t original, wake;
    side_t a, b;

    mutable std::mutex mx;
    shaped_link_t::shaping_t shaping; // mx
    std::array<lane_t, 2> lanes;      // [0] A to B, [1] B to A
    std::atomic<bool> stopping{false};
    std::atomic<bool> link_exists{false};
    std::thread forwarder;

    shared_t()
    {
        original = own_namespace();
        if (!original.valid())
        {
            error = errno_text("no handle of this thread's network namespace");
            return;
        }
        error = on_own_thread([this] { return make_side(shaped_link_t::address_a(), a); });
        if (error.empty())
            error = on_own_thread(
                [this]
                {
                    auto made = make_side(shaped_link_t::address_b(), b);
                    // Tries on this short-lived thread the setns() that links depend on, so a
                    // refusal shows up as the unavailable reason.
                    if (made.empty() && ::setns(a.ns.get(), CLONE_NEWNET) != 0)
                        made = errno_text("cannot enter a network namespace (setns)");
                    return made;
                });
        wake = fd_t(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (error.empty() && !wake.valid())
            error = errno_text("eventfd");
        if (!error.empty())
            return;
        // A lane's index is the side it reads from, as in forward(), so its target is the opposite
        // device.
        lanes[0].to = b.tun.get();
        lanes[1].to = a.tun.get();
        forwarder = std::thread([this] { forward(); });
    }

    ~shared_t()
    {
        if (!forwarder.joinable())
            return;
        // The flag alone would not end a ppoll() without a timeout; the write makes `wake`
        // readable and brings the loop back to its check.
        stopping = true;
        const uint64_t one = 1;
        (void)!::write(wake.get(), &one, sizeof one);
        forwarder.join();
    }

    // The caller holds mx. The XOR gives the two directions different draws from one seed.
    void reseed(uint64_t seed)
    {
        lanes[0].random.seed(seed);
        lanes[1].random.seed(seed ^ 0x9e3779b97f4a7c15ull);
    }

    // A packet read from `lane`'s side at `now`: lost, dropped or queued for delivery.
    void admit(lane_t& lane, const uint8_t* data, size_t size, clock_type::time_point now)
    {
        // The top four bits are the IP version: 0x45 gives 4, 0x60 gives 6. Other packets leave
        // before the loss draw and so do not shift its sequence.
        if (size == 0 || (data[0] >> 4) != 4)
            return;
        std::lock_guard<std::mutex> lock(mx);
        const bool a_to_b = &lane == &lanes[0];
        const auto& way = a_to_b ? shaping.a_to_b : shaping.b_to_a;
        if (way.loss > 0 && std::uniform_real_distribution<double>(0, 1)(lane.random) < way.loss)
        {
            ++lane.counters.dropped_loss;
            return;
        }
        // Packets whose departure has passed no longer wait, so their bytes are taken off before
        // the limit is tested.
        while (!lane.bottleneck.empty() && lane.bottleneck.front().first <= now)
        {
            lane.bottleneck_bytes -= lane.bottleneck.front().second;
            lane.bottleneck.pop_front();
        }
        // With a limit of 10,000 bytes, a burst of 1000-byte packets gets ten in; the eleventh
        // would make 11,000 and is dropped unless one has departed.
        if (lane.line_bytes + size > k_in_flight_limit ||
            (way.rate_bps > 0 && !lane.bottleneck.empty() && lane.bottleneck_bytes + size > way.queue_limit_bytes))
        {
            ++lane.counters.dropped_queue_full;
            return;
        }
        auto departure = now;
        if (way.rate_bps > 0)
        {
            // 1000 bytes at 1,000,000 bit/s give 8,000,000 ns. Multiplying first keeps the
            // precision, and a 64 KiB packet stays far below the 64-bit limit.
            const auto serialisation = std::chrono::nanoseconds(uint64_t(size) * 8'000'000'000ull / way.rate_bps);
            // An idle bottleneck starts at once, a busy one after its last packet: two such
            // packets arriving together leave after 8 and 16 ms.
            departure = std::max(now, lane.free_at) + serialisation;
            lane.free_at = departure;
            lane.bottleneck.emplace_back(departure, size);
            lane.bottleneck_bytes += size;
        }
        // Never ahead of a packet sent before it, whatever the delay was then.
        lane.last_due = std::max(departure + shaping.delay, lane.last_due);
        lane.line.push_back({lane.last_due, std::vector<uint8_t>(data, data + size)});
        lane.line_bytes += size;
    }

    // Due times never decrease along the line, so the first packet not yet due ends the loop. A
    // packet that cannot be written whole is discarded uncounted.
    void deliver_due(lane_t& lane, clock_type::time_point now)
    {
        while (!lane.line.empty() && lane.line.front().due <= now)
        {
            const auto& data = lane.line.front().data;
            const bool written = ::write(lane.to, data.data(), data.size()) == ssize_t(data.size());
            lane.line_bytes -= data.size();
            {
                // Locked for the counters alone, so callers on other threads do not wait for the
                // write.
                std::lock_guard<std::mutex> lock(mx);
                if (written)
                {
                    ++lane.counters.packets;
                    lane.counters.bytes += data.size();
                }
            }
            // Comes last because `data` refers into this element.
            lane.line.pop_front();
        }
    }

    void forward()
    {
        shared::set_current_thread_name("sonvia-link");
        // The kernel's default timer slack (50 us) would come on top of every wait.
        ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        // Larger than the longest IPv4 packet, 65,535 bytes, so no read cuts one short.
        std::vector<uint8_t> buffer(65536);
        std::array<pollfd, 3> fds{{{a.tun.get(), POLLIN, 0}, {b.tun.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}}};
        while (!stopping)
        {
            auto now = clock_type::now();
            std::optional<clock_type::time_point> next;
            for (auto& lane : lanes)
            {
                deliver_due(lane, now);
                if (!lane.line.empty())
                    next = next ? std::min(*next, lane.line.front().due) : lane.line.front().due;
            }
            timespec timeout{};
            if (next)
            {
                // Takes the clock again because delivering used up time; a due time already past
                // becomes a zero wait.
                const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(*next - clock_type::now());
                const auto ns = std::max<int64_t>(wait.count(), 0);
                timeout.tv_sec = time_t(ns / 1'000'000'000);
                timeout.tv_nsec = long(ns % 1'000'000'000);
            }
            // With both lines empty there is no timeout, and a packet or `wake` ends the wait.
            if (::ppoll(fds.data(), fds.size(), next ? &timeout : nullptr, nullptr) < 0 && errno != EINTR)
                break;
            for (size_t side = 0; side < 2; ++side)
            {
                if (!(fds[side].revents & POLLIN))
                    continue;
                for (int i = 0; i < k_read_batch; ++i)
                {
                    const ssize_t n = ::read(fds[side].fd, buffer.data(), buffer.size());
                    // The devices are non-blocking, so an empty one ends the batch here.
                    if (n <= 0)
                        break;
                    // Needs a fresh time: `now` dates from before the wait and would make the
                    // packet due too early.
                    admit(lanes[side], buffer.data(), size_t(n), clock_type::now());
                }
            }
        }
    }
};

// Built by the first caller, whose namespace becomes `original`; destroyed at process exit, which
// joins the forwarder.
shared_t& shared_state()
{
    static shared_t state;
    return state;
}
} // namespace

shaped_link_t::shaped_link_t(const shaping_t& shaping)
{
    auto& state = shared_state();
    if (!state.error.empty())
        throw std::runtime_error("shaped_link_t: " + state.error);
    // Testing and setting in one step lets just one of two competing threads through.
    if (state.link_exists.exchange(true))
        throw std::logic_error("shaped_link_t: another link of this process exists");
    if (::setns(state.a.ns.get(), CLONE_NEWNET) != 0)
    {
        // The destructor does not run after a throwing constructor, so the claim is given up here.
        state.link_exists = false;
        throw std::runtime_error("shaped_link_t: " + errno_text("cannot enter namespace A (setns)"));
    }
    std::lock_guard<std::mutex> lock(state.mx);
    state.shaping = shaping;
    // Reseeds even when the seed is unchanged, so a later link repeats the draws of an earlier
    // one.
    state.reseed(shaping.seed);
    for (auto& lane : state.lanes)
        lane.counters = {};
}

shaped_link_t::shaped_link_t() : shaped_link_t(shaping_t{}) {}

shaped_link_t::~shaped_link_t()
{
    // Done before the claim is given up; afterwards it could overwrite the shaping of a new link.
    set_shaping({});
    shared_state().link_exists = false;
}

std::string shaped_link_t::unavailable_reason()
{
    return shared_state().error;
}

void shaped_link_t::set_shaping(const shaping_t& shaping)
{
    auto& state = shared_state();
    std::lock_guard<std::mutex> lock(state.mx);
    // With the same seed the sequence runs on, so changing just the rate or delay does not replay
    // earlier losses.
    if (shaping.seed != state.shaping.seed)
        state.reseed(shaping.seed);
    state.shaping = shaping;
}

shaped_link_t::shaping_t shaped_link_t::shaping() const
{
    auto& state = shared_state();
    std::lock_guard<std::mutex> lock(state.mx);
    return state.shaping;
}

shaped_link_t::counters_t shaped_link_t::a_to_b() const
{
    auto& state = shared_state();
    std::lock_guard<std::mutex> lock(state.mx);
    return state.lanes[0].counters;
}

shaped_link_t::counters_t shaped_link_t::b_to_a() const
{
    auto& state = shared_state();
    std::lock_guard<std::mutex> lock(state.mx);
    return state.lanes[1].counters;
}

void shaped_link_t::run_in_b(const std::function<void()>& work) const
{
    // An exception leaving a thread's function would end the process, so it is carried over and
    // rethrown after the join.
    std::exception_ptr failure;
    std::thread(
        [&]
        {
            try
            {
                if (::setns(shared_state().b.ns.get(), CLONE_NEWNET) != 0)
                    throw std::runtime_error("shaped_link_t: " + errno_text("cannot enter namespace B (setns)"));
                work();
            }
            catch (...)
            {
                failure = std::current_exception();
            }
        })
        .join();
    if (failure)
        std::rethrow_exception(failure);
}

void shaped_link_t::restore_original_namespace()
{
    auto& state = shared_state();
    // Without a handle of the original namespace no link could be made, so there is nothing to
    // undo.
    if (state.original.valid() && ::setns(state.original.get(), CLONE_NEWNET) != 0)
        throw std::runtime_error("shaped_link_t: " + errno_text("cannot return to the original namespace (setns)"));
}
