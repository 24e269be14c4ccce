// plugin_processor_t: the sender thread's work for this instance, which turns
// the audio callback's outbox records into messages on the current session
// client.
//
// Records addressed to a client that is no longer current are dropped. All
// logging of the audio path happens here, off the audio thread.

#include "transmitter/plugin/plugin_processor.h"

#include <chrono>
#include <cstring>
#include <string>

#include "common/logger.h"
#include "transmitter/client/tr_messages.h"
#include "transmitter/plugin/tr_outbox_records.h"

namespace
{
// While nothing arrives: how often the client is looked up again, and after
// how long the sender gives up its copy.
constexpr auto c_idle_refresh = std::chrono::milliseconds(20);
constexpr auto c_release_after = std::chrono::milliseconds(100);
// How long a new connection may count as opening its window (see tcp_path).
constexpr auto c_connection_start = std::chrono::seconds(5);

// Whether two weak or shared references name the same object (a handle, a client).
template <typename A, typename B>
bool same_owner(const A& a, const B& b)
{
    return !a.owner_before(b) && !b.owner_before(a);
}

template <typename T>
T read_value(const tr_outbox_t::record_t& r)
{
    T value{};
    std::memcpy(&value, r.data, r.size < sizeof value ? r.size : sizeof value);
    return value;
}

void log_send_error(const char* format, const ws_client_t::error_code& ec)
{
    if (ec)
        lgr_err(lgr_area_websocket, format, ec.value(), ec.message().c_str());
}
} // namespace

size_t plugin_processor_t::queued_send_bytes() const
{
    return outbox.pending_bytes() + backlog.load(std::memory_order_acquire);
}

bool plugin_processor_t::serve_outbox(tr_sender_t::clock::time_point now)
{
    // The audio thread only try-locks client_mx and treats a busy lock as "no
    // client" for that block, so the sender keeps its own copy of the client
    // and takes the lock only when a record names another client, or now and
    // then while idle (to keep the backlog figure fresh). After a quiet spell it
    // lets go of its copy, so a retired client is not kept alive by it.
    send_state_t& st = send_state;
    const bool waiting = outbox.pending_records() != 0;
    if (st.client && waiting)
        st.hdl = st.client->current_hdl();
    bool any = false;
    tr_outbox_t::record_t r;
    while (outbox.pop(r))
    {
        if (!st.client || r.tag != st.client.get())
        {
            st.client = client();
            st.hdl = st.client ? st.client->current_hdl() : ws_client_t::connection_hdl();
            st.last_refresh = now;
        }
        if (r.kind == tr_rec::k_format)
        {
            // Committed to the client the record names; a stale one leaves the format
            // marked, and the next block asks again for the current client.
            if (st.client && r.tag == st.client.get())
                commit_audio_format_to(*st.client);
            format_commit_pending.store(false, std::memory_order_release);
        }
        else if (st.client && r.tag == st.client.get())
            handle_record(r, st.client, st.hdl);
        outbox.done();
        any = true;
    }
    if (any)
    {
        st.last_record = now;
        // Writes what was just queued, here on the sender thread.
        if (st.client)
            sender->net_driver()->poll(*st.client);
    }
    else if (now - st.last_record >= c_idle_refresh && now - st.last_refresh >= c_idle_refresh)
    {
        // Only once records have stopped: while they flow, every block's records name
        // the client, and the audio thread must not find client_mx taken by this look.
        st.last_refresh = now;
        st.client = client();
        st.hdl = st.client ? st.client->current_hdl() : ws_client_t::connection_hdl();
        if (!st.client)
            forget_backlog();
    }
    // Without its copy of the client (let go while no records come, as in a spell of held
    // blocks) the sender keeps the last figures until the next look.
    if (st.client)
        measure_backlog(now);
    if (!any && now - st.last_record >= c_release_after)
        st.client.reset();
    if (const uint64_t refused = outbox.refused(); refused != st.refused_seen)
    {
        lgr_err(lgr_area_audio, "plugin_processor_t::sender - outbox full, %llu records dropped\n",
                static_cast<unsigned long long>(refused - st.refused_seen));
        st.refused_seen = refused;
    }
    return any;
}

void plugin_processor_t::forget_backlog()
{
    backlog_delay_us.store(0, std::memory_order_relaxed);
    link_queue_us.store(0, std::memory_order_relaxed);
    window_growing.store(false, std::memory_order_relaxed);
    link_taken.store(0, std::memory_order_relaxed);
    link_acked.store(0, std::memory_order_relaxed);
    least_round_trip_us.store(0, std::memory_order_relaxed);
    backlog.store(0, std::memory_order_release);
}

void plugin_processor_t::measure_backlog(tr_sender_t::clock::time_point now)
{
    send_state_t& st = send_state;
    // A client counts what it was handed from 0.
    if (!same_owner(st.dated_client, st.client))
    {
        st.backlog_delay.reset();
        st.dated_client = st.client;
    }
    // What waits is read before what was handed: a message handed in between makes the
    // oldest waiting byte look younger, never older.
    const size_t waiting = st.client->buffered_amount(st.hdl);
    const uint64_t handed = st.client->handed_bytes();
    backlog_delay_us.store(st.backlog_delay.observe(now, handed, waiting).count(), std::memory_order_relaxed);
    // Read after what waits: this thread alone writes to the socket, so every byte the socket
    // had taken when `waiting` was read is among those it has taken now.
    const tcp_path_t path = st.client->link_path(st.hdl);
    link_queue_us.store(path.queue_delay.count(), std::memory_order_relaxed);
    link_taken.store(path.taken_bytes, std::memory_order_relaxed);
    link_acked.store(path.acked_bytes, std::memory_order_relaxed);
    least_round_trip_us.store(path.least_round_trip.count(), std::memory_order_relaxed);
    // A connection whose congestion control never leaves its slow start (as some do not) is
    // taken for opening only for its first seconds.
    if (!same_owner(st.seen_hdl, st.hdl))
    {
        st.seen_hdl = st.hdl;
        st.seen_hdl_since = now;
    }
    window_growing.store(path.initial_slow_start && now - st.seen_hdl_since < c_connection_start,
                         std::memory_order_relaxed);
    backlog.store(waiting, std::memory_order_release);
}

bool plugin_processor_t::send_needs_looks() const
{
    // A first block after a pause must find the figures current: until serve_outbox has
    // let go of its client copy, seen the connection's unsent bytes drain, and seen the
    // relay acknowledge all that was sent (the pause counts from then), it keeps looking.
    // A peer that stops acknowledging keeps it looking until the client gives up the
    // connection.
    return send_state.client != nullptr || backlog.load(std::memory_order_relaxed) != 0 ||
           link_taken.load(std::memory_order_relaxed) != link_acked.load(std::memory_order_relaxed);
}

void plugin_processor_t::handle_record(const tr_outbox_t::record_t& r, const std::shared_ptr<ws_client_t>& c,
                                       const ws_client_t::connection_hdl& hdl)
{
    switch (r.kind)
    {
    case tr_rec::k_transport:
    {
        const auto v = read_value<tr_rec::transport_t>(r);
        shared::transport_state state;
        state.is_transport_control_allowed = false;
        state.is_transport_started = v.started != 0;
        state.transport_pos = v.position;
        c->send_sync(tr_msg::p2s_transport(state), hdl);
        break;
    }
    case tr_rec::k_clock_rst:
    {
        const auto v = read_value<tr_rec::clock_rst_t>(r);
        const nlohmann::json js =
            tr_msg::p2s_clock_rst_time(daw_tag, v.smp, v.sec, v.nsec, v.sample_rate, v.is_playing != 0);
        c->send_sync(js, hdl);
        if (lgr_enabled(lgr_area_midi | lgr_area_sync, lgr_lod_dbg))
            lgr_dbg(lgr_area_midi | lgr_area_sync,
                    "plugin_processor_t::processBlock, this=%p, p2s_clock_rst_time sent: %s", static_cast<void*>(this),
                    tr_msg::dump_pretty(js).c_str());
        break;
    }
    case tr_rec::k_clock:
    {
        const auto v = read_value<tr_rec::clock_t>(r);
        c->send_sync(tr_msg::p2s_clock(daw_tag, v.smp, v.bs, v.sec, v.nsec), hdl);
        break;
    }
    case tr_rec::k_sync:
    {
        const auto v = read_value<tr_rec::sync_t>(r);
        std::optional<double> ppq, eo;
        std::optional<tr_msg::sync_frame_rate_t> frame_rate;
        if (v.has_ppq)
            ppq = v.ppq;
        if (v.has_edit_origin)
            eo = v.edit_origin;
        if (v.has_frame_rate)
            frame_rate = tr_msg::sync_frame_rate_t{v.frame_base, v.drop_frame != 0, v.pull_down != 0};
        c->send_sync(tr_msg::p2s_sync(v.seconds, ppq, eo, frame_rate), hdl);
        break;
    }
    case tr_rec::k_packet:
    case tr_rec::k_last_packet:
    {
        // Every packet is attempted; the block's last one reports.
        const auto ec = c->send_binary(hdl, r.data, r.size);
        if (r.kind == tr_rec::k_last_packet)
            log_send_error("ws_client_t::send_audio - error, code: %d message: %s\n", ec);
        break;
    }
    case tr_rec::k_raw_channel:
    {
        // Raw channels of one block stop at their first failed send.
        if (send_state.failed_raw && send_state.failed_raw_seq == r.seq)
            break;
        const auto ec = c->send_binary(hdl, r.data, r.size);
        if (ec)
        {
            send_state.failed_raw = true;
            send_state.failed_raw_seq = r.seq;
            log_send_error("ws_client_t::send_audio - error, code: %d message: %s\n", ec);
        }
        break;
    }
    case tr_rec::k_midi:
    {
        const auto v = read_value<tr_rec::midi_t>(r);
        const size_t header = sizeof(tr_rec::midi_t);
        const uint8_t* bytes = r.size > header ? r.data + header : nullptr;
        const size_t size = r.size > header ? r.size - header : 0;
        const auto ec = c->send_text(hdl, tr_msg::dump_compact(tr_msg::p2s_midi(bytes, size, v.sec, v.nsec)));
        log_send_error("ws_client_t::send_midi - error, code: %d message: %s\n", ec);
        break;
    }
    case tr_rec::k_slow_warning:
        c->owner->display_s2p_error_message("Internet connection unstable, not enough bandwith to send all channels");
        lgr_err(lgr_area_websocket,
                "ws_client_t::send_audio - Too slow connection to the server, dropping audio packets\n");
        break;
    default:
        break;
    }
}
