// plugin_processor_recv_t on the audio thread: prepareToPlay readies the
// scratch buffers, the meters, the client and the player for a rate and block
// size; processBlock plays the current session or a recording, feeds the
// recorder and the meters and hands due received MIDI to the host.

#include <algorithm>
#include <cstring>

#include "common/audio_block_code.h"
#include "common/config.h"
#include "common/no_denormals.h"
#include "common/steady_clock_us.h"
#include "receiver/midi/wall_clock.h"
#include "receiver/plugin/plugin_processor_recv.h"
#include "receiver/sync/sync.h"

namespace
{
bool is_connected(const ws_client_recv_t& client)
{
    return (client.state_bits.load() & rc_state_connected) == rc_state_connected;
}

/// The client's decoder as this block holds it: taken once at the block's start, let go by
/// end() before the session copy (which keeps the client alive) is released.
class block_decoder_t
{
public:
    explicit block_decoder_t(ws_client_recv_t* client)
        : slot(client ? &client->audio_decoder() : nullptr), decoder(slot ? slot->begin_use() : nullptr)
    {
    }
    ~block_decoder_t() { end(); }
    block_decoder_t(const block_decoder_t&) = delete;
    block_decoder_t& operator=(const block_decoder_t&) = delete;

    decoder_t* get() const { return decoder; }
    void end()
    {
        if (slot)
            slot->end_use();
        slot = nullptr;
        decoder = nullptr;
    }

private:
    audio_decoder_slot_t* slot;
    decoder_t* decoder;
};
} // namespace

void plugin_processor_recv_t::prepareToPlay(double rate, int block)
{
    const int outs = getTotalNumOutputChannels();
    if (meter)
    {
        mtr::set_num_channels(*meter, outs);
        std::lock_guard<std::mutex> lock(meter->mutex);
        meter->sample_rate = rate;
    }
    if (const std::shared_ptr<ws_client_recv_t> client = get_ws(cur_session_id.load()))
    {
        if (client->host_rate.load() == rate)
            client->prepare_to_play();
        else
        {
            // The replaced decoder is dropped here, on the message thread.
            std::shared_ptr<decoder_t> old = client->recreate_decoder(rate);
            client->burst_start_us.store(0);
            client->last_arrival_us.store(0);
        }
    }
    if (player)
        player->prepare_to_play(block, rate);

    // Room for every channel beyond the outputs, for the block size announced.
    scratch_frames = std::max(block, 1);
    scratch.assign(size_t(c_max_channels) * size_t(scratch_frames), 0.0f);

    // The play time restarts with the host: audio counted before this call was played on the
    // old anchor, and kept it would put every later block that far in the future (the time
    // code would lag the stream by all the audio played so far). It reads the precise clock, not
    // the processor's whole-second wall_clock_s (kept for the host state). Following the
    // sender's clock, the blocks are also counted at the host device's real rate, so the time
    // code stays on the audio it labels however long the host plays.
    play_clock.restart(double(wall_clock_now()), double(steady_clock_us()) / 1e6,
                       g_config->audio_clock_drift_compensation);
    reanchor.exchange(false);
}

SONVIA_AUDIO_BLOCK_CODE void plugin_processor_recv_t::processBlock(juce::AudioBuffer<float>& buffer,
                                                                   juce::MidiBuffer& midi)
{
    const no_denormals_t no_denormals;
    const int n = buffer.getNumSamples();
    const int outs = std::min(getTotalNumOutputChannels(), buffer.getNumChannels());
    const double rate = getSampleRate();
    // The block's one clock read: the stream's burst timing, the play time, the time report and
    // the meter all take it from here.
    const uint64_t now_us = steady_clock_us();
    const double block_time_s = play_clock.block(n, rate, double(now_us) / 1e6);

    // The session, its record and its client, as this thread keeps them between changes: no
    // lookup and no lock shared with other threads in an ordinary block.
    const audio_session_t* session = hold_audio_session(cur_session_id.load(), now_us);
    ws_client_recv_t* const client = session ? session->client.get() : nullptr;
    const bool playing_file = player && player->is_playing();
    const bool plays = playing_file || (client && is_connected(*client));
    // The decoder, taken once for the block (no lock, no reference count) and passed down.
    block_decoder_t block_decoder(client);
    decoder_t* const dec = block_decoder.get();

    if (SONVIA_RARELY(!plays || n <= 0 || rate <= 0))
    {
        for (int ch = 0; ch < outs; ++ch)
            buffer.clear(ch, 0, n);
        if (client)
        {
            // Nothing plays: the rings start empty when the stream comes back.
            if (dec)
                dec->request_reset();
        }
        else if (sync_user && session)
        {
            // Leaving the DAW's anchor frees nothing here: the sync state keeps its entry for other users.
            kx_sync_cx().sync_daw_user_remove(daw_tag, this);
            sync_user = false;
        }
    }
    else
    {
        ws_client_recv_time_t play_time;
        play_time.play_time_us = uint64_t(block_time_s * 1000000.0);
        play_time.now_us = now_us;

        // The source's channel count, read once; it sizes the pointer array.
        int c = 0;
        if (playing_file)
            c = player->num_channels();
        else if (dec)
            c = dec->format.num_channels; // the decoder's own format: read without the client's lock
        c = std::clamp(c, 0, c_max_channels);

        // Only the entries handed on are set (the outputs', then the scratch channels'): clearing
        // all 64 would write eight cache lines in every block.
        float* ptrs[c_max_channels];
        const int outs_used = std::min(outs, c_max_channels);
        for (int ch = 0; ch < outs_used; ++ch)
            ptrs[ch] = buffer.getWritePointer(ch);

        // Channels beyond the outputs are decoded into the scratch buffer and
        // dropped. A block longer than announced has no room there: those
        // channels stay unplayed in that block (the outputs still play).
        int extra = std::max(0, c - outs_used);
        if (SONVIA_RARELY(extra > 0) && (n > scratch_frames || size_t(extra) * size_t(n) > scratch.size()))
            extra = 0;
        for (int i = 0; i < extra; ++i)
            ptrs[outs_used + i] = scratch.data() + size_t(i) * size_t(n);
        const int taken = extra > 0 ? c : std::min(c, outs_used);

        // The stream's pull fills every frame of the channels it takes (silence where it has
        // none): only the outputs beyond them are cleared. A recording's reader is not held
        // to that.
        for (int ch = playing_file ? 0 : taken; ch < outs; ++ch)
            buffer.clear(ch, 0, n);
        if (taken > 0)
        {
            if (playing_file)
                player->render(ptrs, taken, n);
            else
                client->take_audio(*dec, ptrs, unsigned(taken), unsigned(n), play_time);
            if (recorder)
                recorder->push_block(ptrs, taken, n, rate);
        }

        // Received MIDI due in this block, at its place in the block. The
        // queue is only try-locked: when a network thread holds it, the
        // messages follow one block later.
        if (SONVIA_RARELY(received_midi->has_daw_midi()))
        {
            const long double now = midi_clock();
            const long double end = now + (long double)(n) / (long double)(rate);
            received_midi->take_due_daw_midi(now, end, rate, c_max_block_midi,
                                             [&](const uint8_t* bytes, size_t size, int32_t offset)
                                             { midi.addEvent(bytes, int(size), std::min(offset, int32_t(n - 1))); });
        }

        // Only the block's extremes here, and only while a window draws them; the windows
        // turn them into levels.
        if (meter && mtr::is_read(*meter))
        {
            mtr::push_block_peaks(*meter, ptrs, outs_used, n, now_us);
            if (meter->above_floor.load(std::memory_order_relaxed))
                meter_wake.notify();
        }
    }
    block_decoder.end();
    if (session)
        release_audio_session();

    // The time code saw the play clock far behind the wall clock: the machine slept or the wall
    // clock was set (a host that stopped calling, the block clock caught at this block's start).
    // Asked again against the clock as it stands now, so that a stop caught there is not
    // anchored a second time, one block early, at the wall clock after this block.
    if (SONVIA_RARELY(reanchor.load()))
    {
        const double wall_s = double(wall_clock_now());
        if (wall_s - play_clock.played_until() > c_reanchor_gap_s)
            play_clock.reanchor(wall_s, double(steady_clock_us()) / 1e6);
    }
    played_until_s.store(play_clock.played_until());
}
