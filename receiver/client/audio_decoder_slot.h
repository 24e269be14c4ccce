#pragma once
// audio_decoder_slot_t: how the audio thread reaches its client's current decoder.
//
// The client owns its decoders through shared pointers; loading one of those atomically costs
// a lock from the C++ library's shared pool (taken by the network thread too) and two
// reference-count updates on a line other cores write. The audio thread instead reads a plain
// pointer that the client publishes next to its shared pointer, and names the decoder it
// holds for the span of one block in a hazard slot. A replaced decoder is freed only while
// that slot does not name it (may_be_in_use), so its rings are never freed under a block that
// still plays from them, and never freed on the audio thread.
//
//     // client, when it installs a decoder (after storing its shared pointer):
//     slot.publish(dec.get());
//     // audio thread, once per block:
//     if (decoder_t* d = slot.begin_use()) { ...pull from *d...; }
//     slot.end_use();
//     // client, before freeing a decoder it replaced:
//     if (!slot.may_be_in_use(old.get())) old.reset();
//
// One audio thread per slot. Every operation is lock-free and never allocates.

#include <atomic>

class decoder_t;

class audio_decoder_slot_t
{
public:
    /// Any thread but the audio thread, after the decoder's shared pointer is stored: the
    /// audio thread's next block plays from `decoder` (null: none).
    void publish(decoder_t* decoder) { current.store(decoder, std::memory_order_seq_cst); }

    /// Audio thread: the current decoder, named as held until end_use (null: none).
    decoder_t* begin_use()
    {
        decoder_t* d = current.load(std::memory_order_seq_cst);
        for (;;)
        {
            held.store(d, std::memory_order_seq_cst);
            // Published again between the two loads: name the newer one instead, so that a
            // decoder freed after its replacement is never the one held.
            decoder_t* const again = current.load(std::memory_order_seq_cst);
            if (again == d)
                return d;
            d = again;
        }
    }

    /// Audio thread: the block no longer uses what begin_use returned.
    void end_use() { held.store(nullptr, std::memory_order_release); }

    /// Any thread, for a decoder no longer published: whether a block may still play from it.
    bool may_be_in_use(const decoder_t* decoder) const
    {
        return decoder != nullptr && held.load(std::memory_order_seq_cst) == decoder;
    }

private:
    std::atomic<decoder_t*> current{nullptr};
    std::atomic<decoder_t*> held{nullptr};
};
