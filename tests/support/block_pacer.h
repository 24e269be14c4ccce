#pragma once
// Host blocks played by hand in a test, either as fast as the message loop allows or, once
// started, on the wall clock's beat as a real-time host plays them (what a receiver's play
// clock and time code follow).
//
// Message thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include "tests/support/message_pump.h"

namespace sonvia::test
{
class block_pacer_t
{
public:
    explicit block_pacer_t(double rate) : m_rate(rate) {}

    /// From now on the frame `played` and those after it come on the wall clock's beat.
    void start(int64_t played)
    {
        m_from = std::chrono::steady_clock::now();
        m_from_played = played;
    }
    void stop() { m_from.reset(); }

    /// How far the blocks, `played` frames so far, are behind the wall clock (started only).
    double behind_s(int64_t played) const
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - *m_from).count() -
               double(played - m_from_played) / m_rate;
    }

    /// Runs the message loop and plays blocks (`play` advances `played`) until cond holds or
    /// the time is up; started, each block waits for its beat.
    bool settle(const std::function<void()>& play, const int64_t& played, const std::function<bool()>& cond,
                std::chrono::milliseconds timeout) const
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            play();
            if (m_from)
            {
                const auto due =
                    *m_from + std::chrono::microseconds((played - m_from_played) * 1000000 / int64_t(m_rate));
                sonvia_test::pump_messages(1);
                std::this_thread::sleep_until(due);
            }
            else
                sonvia_test::pump_messages(10);
            if (cond())
                return true;
            if (std::chrono::steady_clock::now() >= until)
                return false;
        }
    }

private:
    const double m_rate;
    std::optional<std::chrono::steady_clock::time_point> m_from;
    int64_t m_from_played = 0;
};
} // namespace sonvia::test
