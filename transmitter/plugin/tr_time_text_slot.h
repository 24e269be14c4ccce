#pragma once
// tr_time_text_slot_t: the latest play-position text, written by the audio
// thread and read by a window on its own timer.
//
// A window must not get a queued task per audio block: it reads whatever text
// is newest when it repaints. The writer never waits and never allocates (a
// sequence counter around two 64-bit words); a reader retries while a write is
// under way.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

class tr_time_text_slot_t
{
public:
    /// Longest text kept (the time texts are at most 15 characters).
    static constexpr size_t c_max_length = 15;

    /// Audio thread (one writer). Returns whether the text differs from the previous one.
    bool write(const char* text, size_t length) noexcept
    {
        char buffer[16] = {};
        std::memcpy(buffer, text, length < c_max_length ? length : c_max_length);
        uint64_t words[2];
        std::memcpy(words, buffer, sizeof words);
        // The only writer reads its own words back.
        const bool changed = m_words[0].load(std::memory_order_relaxed) != words[0] ||
                             m_words[1].load(std::memory_order_relaxed) != words[1];
        const uint32_t s = m_seq.load(std::memory_order_relaxed);
        m_seq.store(s + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        m_words[0].store(words[0], std::memory_order_relaxed);
        m_words[1].store(words[1], std::memory_order_relaxed);
        m_seq.store(s + 2, std::memory_order_release);
        return changed;
    }

    /// Any thread: the newest text ("" before the first write).
    std::string read() const
    {
        uint64_t words[2];
        for (;;)
        {
            const uint32_t before = m_seq.load(std::memory_order_acquire);
            words[0] = m_words[0].load(std::memory_order_relaxed);
            words[1] = m_words[1].load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (!(before & 1) && m_seq.load(std::memory_order_relaxed) == before)
                break;
        }
        char buffer[17] = {};
        std::memcpy(buffer, words, sizeof words);
        return buffer;
    }

    /// Changes on every write; lets a reader skip an unchanged text.
    uint32_t version() const noexcept { return m_seq.load(std::memory_order_acquire); }

private:
    std::atomic<uint32_t> m_seq{0};
    std::atomic<uint64_t> m_words[2] = {};
};
