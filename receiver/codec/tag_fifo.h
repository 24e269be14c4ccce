#pragma once
// A first-in first-out queue of decoder tags with a fixed capacity, made once.
//
// A decoder's queued tags are pushed on the network thread and handed back by
// the audio thread's pull; a queue that allocated on push and freed on pop
// would have the audio thread free what the network thread allocated. This one
// never allocates after construction: a push into a full queue is refused.
// Not synchronised: the decoder's queue_mutex guards it.

#include <cstddef>
#include <memory>

#include "receiver/codec/decoder_tag.h"

class tag_fifo_t
{
public:
    explicit tag_fifo_t(size_t capacity)
        : slots(new decoder_tag_t[capacity > 0 ? capacity : 1]), cap(capacity > 0 ? capacity : 1)
    {
    }

    /// False (nothing queued) when full.
    bool push_back(const decoder_tag_t& tag)
    {
        if (count == cap)
            return false;
        slots[(head + count) % cap] = tag;
        ++count;
        return true;
    }
    bool empty() const { return count == 0; }
    size_t size() const { return count; }
    size_t capacity() const { return cap; }
    /// The i-th oldest (i < size()).
    const decoder_tag_t& at(size_t i) const { return slots[(head + i) % cap]; }
    const decoder_tag_t& front() const { return slots[head]; }
    void pop_front()
    {
        head = (head + 1) % cap;
        --count;
    }
    void clear()
    {
        head = 0;
        count = 0;
    }

private:
    std::unique_ptr<decoder_tag_t[]> slots;
    size_t cap;
    size_t head = 0;
    size_t count = 0;
};
