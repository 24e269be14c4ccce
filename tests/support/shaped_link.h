#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// A slow, delayed, lossy IPv4 link between two private network namespaces, for tests that need
// what an internet link does to a stream (the kernel here has a token bucket shaper but no delay
// or loss emulation).
//
// Namespace A is the client's side (10.77.0.1), B the server's (10.77.0.2); each has its loopback
// up and a tun device holding the /30 between them. One forwarder thread reads the IP packets
// either side sends and writes them into the other side after shaping them:
// - A packet may be lost on entry (a seeded random draw, so the draws are reproducible; which
//   packets they hit follows the traffic), then waits at the direction's bottleneck: it leaves at
//   max(arrival, previous departure) + size * 8 / rate. A packet that would find more than the
//   queue limit waiting there is dropped (tail drop); an empty queue always takes one packet.
// - It then takes the one-way delay and is written into the other side. Packets keep their
//   order within a direction, also when the delay is shortened while they are on their way.
// Only IPv4 is carried; anything else a side sends is discarded uncounted.
//
// The namespaces are made once per process. Creating a link moves the calling thread into A; a
// new thread starts in its creator's namespace, so every thread the calling thread starts
// afterwards is in A too, including the lazily made process-wide threads of the code under test,
// and those stay there for the life of the process. A later link could not move them, so the
// namespaces, tun devices and forwarder are made by the first link (or unavailable_reason()) and
// every later link of the process reuses them: only the shaping and the counters are its own.
// A link leaves the calling thread in A when it goes; restore_original_namespace() moves a
// thread back. Sockets keep the namespace they were made in, whichever thread uses them.
//
// Intended for a test binary of its own: its tests create a link, build servers in B with
// run_in_b() and the code under test on the test's thread (in A), and connect to address_b().
// One link at a time per process. Needs root (or CAP_SYS_ADMIN and CAP_NET_ADMIN) and
// /dev/net/tun; unavailable_reason() says why not, for GTEST_SKIP.
//
// Limits: the tun devices' MTU is 1500 and they take no segmentation offload, so TCP sends
// segments of at most 1448 bytes of payload. A packet is never delivered before it is due, but
// may be a little after: the forwarder's timed wake-ups come some 0.1 to 0.3 ms late on a loaded
// machine, now and then a few milliseconds. Each direction holds at most 64 MiB on its way (more
// is dropped as at a full queue), and each tun device queues 10000 packets for the forwarder.
// Unshaped, the link carries some 600 Mbit/s.
class shaped_link_t
{
public:
    struct direction_t
    {
        uint64_t rate_bps = 0;                // bottleneck rate in bits per second; 0: unlimited
        size_t queue_limit_bytes = 64 * 1024; // bytes waiting at the bottleneck before tail drop
        double loss = 0;                      // probability that a packet is lost, 0..1
    };

    struct shaping_t
    {
        direction_t a_to_b;
        direction_t b_to_a;
        std::chrono::microseconds delay{0}; // one way, each direction: the round trip is twice this
        uint64_t seed = 1;                  // of the loss draws
    };

    struct counters_t
    {
        uint64_t packets = 0, bytes = 0; // written into the other side
        uint64_t dropped_queue_full = 0; // packets
        uint64_t dropped_loss = 0;       // packets
    };

    // Makes the namespaces if this is the process's first link, moves the calling thread into A
    // and applies `shaping`. Throws std::runtime_error when unavailable_reason() is not empty,
    // std::logic_error while another link of the process exists.
    explicit shaped_link_t(const shaping_t& shaping);
    shaped_link_t(); // pass-through
    // Returns the link to pass-through (no rate, delay or loss), so connections left over close
    // at once; packets still on their way are delivered. The thread it moved stays in A.
    ~shaped_link_t();

    shaped_link_t(const shaped_link_t&) = delete;
    shaped_link_t& operator=(const shaped_link_t&) = delete;

    // Empty when links can be made in this process; otherwise why not, in a few words. Makes the
    // namespaces on its first call (without moving the calling thread).
    static std::string unavailable_reason();

    // From any thread, at any time. Applies to packets arriving from now on; packets already
    // waiting keep their times. The loss draws restart from the seed when it changes.
    void set_shaping(const shaping_t& shaping);
    shaping_t shaping() const;

    // Counted since this link was made.
    counters_t a_to_b() const;
    counters_t b_to_a() const;

    static std::string address_a() { return "10.77.0.1"; }
    static std::string address_b() { return "10.77.0.2"; }

    // Runs `work` on a thread of its own in B and waits for it; rethrows what it throws. Threads
    // and sockets it makes stay in B: construct a server there.
    void run_in_b(const std::function<void()>& work) const;

    // Moves the calling thread back to the network namespace the process's first link (or
    // unavailable_reason()) was made from. Threads it made meanwhile stay where they are.
    static void restore_original_namespace();
};
