// base_rc_processor_t: the clients' events passed on to the windows, the
// listener's chat identity and the small accessors of the window.

#include <cstdio>

#include "common/audio_block_code.h"
#include "common/logger.h"
#include "common/steady_clock_us.h"
#include "common/timecode.h"
#include "receiver/core/base_rc_processor.h"
#include "receiver/core/rc_session_link.h"

namespace
{
// An empty string counts as blank too, because the loop finds nothing to object to. Only the six
// ASCII whitespace characters are matched, whatever the locale, so a name made of other Unicode
// spaces passes as visible text.
bool is_blank(const std::string& s)
{
    for (const char c : s)
        if (!(c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'))
            return false;
    return true;
}

// The separator decides the width of the last field. With '.', 1 h 2 min 3 s and 45 reads
// "01:02:03.045"; with ':', it reads "01:02:03:45".
std::string timecode_text(const shared::timecode_t& tc)
{
    char text[32];
    if (tc.separator == '.')
        std::snprintf(text, sizeof text, "%02u:%02u:%02u.%03u", unsigned(tc.hours), unsigned(tc.minutes),
                      unsigned(tc.seconds), unsigned(tc.frames));
    else
        std::snprintf(text, sizeof text, "%02u:%02u:%02u%c%02u", unsigned(tc.hours), unsigned(tc.minutes),
                      unsigned(tc.seconds), tc.separator, unsigned(tc.frames));
    return text;
}
} // namespace

// ---- Client events -------------------------------------------------------------------------

void base_rc_processor_t::push_error(uint32_t, const std::string& text)
{
    // Errors go to stderr alone: the windows are not told and the text does not show which session
    // it came from.
    std::fprintf(stderr, "processor_recv_t::push_error: %s\n", text.c_str());
}

void base_rc_processor_t::send_new_streams(uint32_t index,
                                           const std::vector<std::shared_ptr<shared::output_t>>& outputs)
{
    // The windows run on the caller's thread while listeners_lock is held shared, so a callback
    // must not do anything that needs that lock exclusively.
    for_each_listener([&](processor_recv_events_t& l) { l.send_new_streams(index, outputs); });
}

void base_rc_processor_t::mute_has_changed(uint32_t index, bool muted)
{
    for_each_listener([&](processor_recv_events_t& l) { l.mute_has_changed(index, muted); });
}

void base_rc_processor_t::stream_has_changed(uint32_t index, const std::string& output_id,
                                             const rc_channel_names_t& channel_names)
{
    // The record changes before the windows hear of it, so a window that reads the session back
    // from its callback finds the new stream. The windows are told even when the session is
    // already gone.
    if (const std::shared_ptr<sess_info_t> info = get_sess_info(index))
    {
        // Held for the assignment only; the callbacks below run without it and may lock the fields
        // again.
        std::lock_guard<std::mutex> lock(info->fields_mx);
        info->output_id = output_id;
    }
    for_each_listener([&](processor_recv_events_t& l) { l.output_changed(index, output_id, channel_names); });
}

void base_rc_processor_t::midi_stream_has_changed(uint32_t index, const std::string& midi_output_id)
{
    if (const std::shared_ptr<sess_info_t> info = get_sess_info(index))
    {
        std::lock_guard<std::mutex> lock(info->fields_mx);
        info->midi_output_id = midi_output_id;
    }
    for_each_listener([&](processor_recv_events_t& l) { l.midi_output_changed(index, midi_output_id); });
}

void base_rc_processor_t::request_password(uint32_t index)
{
    // A stored password answers the request without troubling the listener. With no password or no
    // client, the request is handled as a connection status change instead.
    const std::shared_ptr<sess_info_t> info = get_sess_info(index);
    if (!info)
        return;
    const std::string password = info->get_password();
    // This reference keeps the client alive through the call even if the session drops it
    // meanwhile.
    const std::shared_ptr<ws_client_recv_t> client = info->get_client();
    if (client && !password.empty())
        client->set_password(password);
    else
        connection_status_changed(index);
}

void base_rc_processor_t::latency_has_changed(uint32_t index, double seconds)
{
    for_each_listener([&](processor_recv_events_t& l) { l.latency_changed(index, seconds); });
}

// The general route for a sender time: it looks the session up and reads the clock itself, whereas
// a held block already has both. An unknown session leaves no report.
void base_rc_processor_t::set_transmission_time(uint32_t index, double seconds,
                                                const std::optional<shared::timecode_frame_rate_t>& /*rate*/)
{
    // The windows read the time in the session's current frame rate (time_report_text).
    if (get_sess_info(index))
        report_transmission_time(index, seconds, steady_clock_us());
}

// Two ways lead to a report. The timed one passes when 33 ms have gone by: with blocks every 10
// ms, a report at 0 ms is followed by ones at 40 ms and 80 ms. Between those, another session or a
// jump passes at once: 5.0 s to 6.5 s does, 5.0 s to 6.0 s does not. A jump leaves
// time_report_at_us alone, so the timed rhythm goes on undisturbed.
SONVIA_AUDIO_BLOCK_CODE void base_rc_processor_t::report_transmission_time(uint32_t index, double seconds,
                                                                           uint64_t now_us)
{
    // The report left last is the time last shown: one writer (the audio thread).
    const uint32_t last_index = time_report_index.load(std::memory_order_relaxed);
    const double last_seconds = time_report_seconds.load(std::memory_order_relaxed);
    if (time_report_at_us == 0 || now_us - time_report_at_us >= 33000)
        time_report_at_us = now_us;
    else if (last_index == index && !(std::abs(last_seconds - seconds) > 1.0))
        return;
    // Readers check the sequence around their copy.
    const bool changed = last_index != index || last_seconds != seconds;
    // With a single writer, a plain load and store are enough to advance the sequence. It goes
    // from, say, 4 to 5 while the fields change, then to 6.
    const uint64_t seq = time_report_seq.load(std::memory_order_relaxed);
    time_report_seq.store(seq + 1, std::memory_order_relaxed);
    // Keeps the field stores from being seen ahead of the odd number. Without it a reader could
    // copy a new field and still find the old sequence unchanged.
    std::atomic_thread_fence(std::memory_order_release);
    time_report_index.store(index, std::memory_order_relaxed);
    time_report_seconds.store(seconds, std::memory_order_relaxed);
    // Publishes the pair: a reader that loads this even number with acquire also sees both fields.
    time_report_seq.store(seq + 2, std::memory_order_release);
    // Repeating the same time still advances the sequence but wakes no window, so timers that
    // stopped while the time stood still stay stopped.
    if (changed)
        time_wake.notify();
}

// Never waits for the writer. A caller starting with `seen` at 0 gets nothing until the first
// report, which brings the sequence to 2. Use `report` only after true: on false it may already
// hold a mixed pair.
bool base_rc_processor_t::take_time_report(uint64_t& seen, time_report_t& report) const
{
    const uint64_t before = time_report_seq.load(std::memory_order_acquire);
    if (before == seen || (before & 1u) != 0)
        return false;
    report.index = time_report_index.load(std::memory_order_relaxed);
    report.seconds = time_report_seconds.load(std::memory_order_relaxed);
    // Keeps the second look at the sequence after the two field reads; otherwise the check could
    // pass before the copy was complete.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (time_report_seq.load(std::memory_order_relaxed) != before)
        return false; // rewritten meanwhile: the next look finds the newer one
    seen = before;
    return true;
}

std::string base_rc_processor_t::time_report_text(const time_report_t& report) const
{
    std::optional<shared::timecode_frame_rate_t> rate;
    // A session that is gone or has no client leaves the rate empty, so its last report can still
    // be shown.
    if (const std::shared_ptr<ws_client_recv_t> client = get_ws(report.index))
        rate = client->frame_rate();
    // At 1000 frames a second one frame is one millisecond: 3.25 s becomes 3 s and frame 250.
    const shared::timecode_frame_rate_t r = rate ? *rate : shared::timecode_frame_rate_t{1000.0, false, false};
    return timecode_text(shared::timecode_from_loc(report.seconds, r));
}

SONVIA_AUDIO_BLOCK_CODE void base_rc_processor_t::set_mtc_time_for_next_audio_buffer(uint32_t index, double position,
                                                                                     double block_time)
{
    // Audio thread: the generator takes the report under its state lock and
    // allocates nothing; only the session that drives it is heard. The
    // session is the one the block holds: no lookup, no lock here.
    if (mtc_generator && index == mtcg_session_id.load())
        mtc_generator->set_mtc_time_for_next_audio_buffer(position, block_time);
    // Null between blocks. A call outside a held block, or for a session other than the held one,
    // takes the route with the lookup and its own clock reading.
    const audio_session_t* held = block_session.load(std::memory_order_relaxed);
    if (held && held->index == index && held->info)
        report_transmission_time(index, position, block_now_us.load(std::memory_order_relaxed));
    else
        set_transmission_time(index, position, std::nullopt);
}

bool base_rc_processor_t::schedule_mtc_event(uint32_t index, bool /*reset*/, bool playing, double position,
                                             double block_time, double offset)
{
    if (mtc_generator && index == mtcg_session_id.load())
        return mtc_generator->schedule_mtc_event(playing, position, block_time, offset);
    // A session that does not drive the generator, or a call before the generator exists, gets
    // true with nothing scheduled.
    return true;
}

// Authorized means either that auth_status is set, or that the for_authorization field was present
// in the last alter message and the flag is now false. With neither field ever received the answer
// is no, since a false flag alone proves nothing. An unknown session is reported as not
// authorized.
void base_rc_processor_t::handle_auth_status(uint32_t index)
{
    const std::shared_ptr<sess_info_t> info = get_sess_info(index);
    bool authorized = false;
    if (info)
        authorized =
            (!info->for_authorization.load() && info->has_for_authorization.load()) || info->auth_status.load();
    const nlohmann::json message = {{"message_type", "auth_status"}, {"is_authorized", authorized}};
    for_each_listener([&](processor_recv_events_t& l) { l.handle_auth_message(index, message); });
}

void base_rc_processor_t::received_auth_message(uint32_t index, nlohmann::json m)
{
    const std::string type = m.value("message_type", std::string());
    const std::shared_ptr<sess_info_t> info = get_sess_info(index);
    if (!info)
        return;
    if (type == "s2a_chat_alter_user")
    {
        // A change meant for another listener is ignored. get_user_id takes identity_mx itself, so
        // this check must stay outside the locked block below.
        if (m.value("user_web_id", std::string()) != get_user_id())
            return;
        {
            std::lock_guard<std::mutex> lock(identity_mx);
            if (m.contains("new_user_web_id"))
            {
                user_id = m.at("new_user_web_id").get<std::string>();
                // The mark is what tells the next save of the settings that this instance changed
                // the identity.
                user_id_change.mark();
            }
            if (m.contains("user_meta"))
            {
                // Without a display_name the present name stays. It is assigned directly because
                // set_user_name would lock identity_mx a second time.
                user_name = m.at("user_meta").value("display_name", user_name);
                user_name_change.mark();
            }
        }
        // Must be stored before handle_auth_status, which reads it. An alter message without the
        // field resets it.
        info->has_for_authorization.store(m.contains("for_authorization"));
        if (m.contains("for_authorization"))
        {
            info->for_authorization.store(m.at("for_authorization").get<bool>());
            handle_auth_status(index);
        }
        // When both fields arrive, the windows are told twice: the first message still uses the
        // old auth_status, the second the new one.
        if (m.contains("auth_status"))
        {
            info->auth_status.store(m.at("auth_status").get<bool>());
            handle_auth_status(index);
        }
    }
    else if (type == "s2a_chat_introduce")
    {
        // Fields the message lacks keep their stored values, and has_for_authorization is left as
        // it was.
        info->auth_status.store(m.value("auth_status", info->auth_status.load()));
        info->for_authorization.store(m.value("for_authorization", info->for_authorization.load()));
        // Records that the message carried a name as a string, not that the name differed from
        // ours.
        bool name_taken = false;
        const auto meta = m.find("user_meta");
        if (meta != m.end() && meta->is_object())
        {
            const auto name = meta->find("display_name");
            if (name != meta->end() && name->is_string())
            {
                // No introduction to every session here, as the reply below answers this one.
                // Called without identity_mx, which set_user_name locks.
                set_user_name(name->get<std::string>(), false);
                name_taken = true;
            }
        }
        handle_auth_status(index);
        const std::string uid = m.value("user_web_id", std::string());
        // The reply is addressed with the id the message used. If we hold "A" and the message says
        // "B", it carries user_web_id "B" and new_user_web_id "A". If we hold none, we adopt "B"
        // and ask for no change.
        nlohmann::json reply = {{"message_type", "b2s_chat_introduce"}, {"user_web_id", uid}};
        bool same_id = false;
        {
            std::lock_guard<std::mutex> lock(identity_mx);
            reply["user_meta"] = {{"display_name", user_name}};
            if (!user_id.empty())
                reply["new_user_web_id"] = user_id;
            else
            {
                user_id = uid;
                user_id_change.mark();
            }
            same_id = user_id == uid;
        }
        // The other side already has both our name and our id, so there is nothing left to tell
        // it.
        if (name_taken && same_id)
            return;
        if (const std::shared_ptr<ws_client_recv_t> client = info->get_client())
            client->send_chat_message(reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
}

void base_rc_processor_t::disable_remote_recorder(uint32_t index, bool value)
{
    // The windows' callback carries only the index, so the flag has to be in the record before
    // they are called.
    if (const std::shared_ptr<sess_info_t> info = get_sess_info(index))
        info->remote_recorder_disabled.store(value);
    for_each_listener([&](processor_recv_events_t& l) { l.disable_remote_recorder(index); });
}

// ---- Listener identity ---------------------------------------------------------------------

std::string base_rc_processor_t::get_user_name() const
{
    std::lock_guard<std::mutex> lock(identity_mx);
    return user_name;
}

std::string base_rc_processor_t::get_user_id() const
{
    std::lock_guard<std::mutex> lock(identity_mx);
    return user_id;
}

void base_rc_processor_t::set_user_name(const std::string& name, bool introduce)
{
    bool has_id = false;
    {
        std::lock_guard<std::mutex> lock(identity_mx);
        // An unchanged name stops here as well, which spares a file write and a round of
        // introductions.
        if (name.empty() || is_blank(name) || name == user_name)
            return;
        user_name = name;
        user_name_change.mark();
        has_id = !user_id.empty();
    }
    // Runs after identity_mx is released: send_b2s_chat_introduce takes that lock again, and other
    // threads need not wait for the file.
    save_gui_settings();
    // Without an id there is nobody to introduce yet; the name then goes out in the reply that
    // adopts one.
    if (has_id && introduce)
        for (const uint32_t index : session_indices())
            send_b2s_chat_introduce(index);
}

void base_rc_processor_t::send_b2s_chat_introduce(uint32_t index)
{
    const std::shared_ptr<ws_client_recv_t> client = get_ws(index);
    if (!client)
        return;
    // Id and name are copied under one lock, so they belong together, and the sending happens
    // outside it.
    nlohmann::json m;
    {
        std::lock_guard<std::mutex> lock(identity_mx);
        m = {{"message_type", "b2s_chat_introduce"},
             {"user_web_id", user_id},
             {"user_meta", {{"display_name", user_name}}}};
    }
    // Invalid UTF-8 in a name is replaced in the output; the default handler would throw instead.
    client->send_chat_message(m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// ---- Accessors and setters ------------------------------------------------------------------

std::string base_rc_processor_t::output_id(uint32_t index) const
{
    const std::shared_ptr<sess_info_t> info = get_sess_info(index);
    return info ? info->get_output_id() : std::string();
}

std::string base_rc_processor_t::midi_output_id(uint32_t index) const
{
    const std::shared_ptr<sess_info_t> info = get_sess_info(index);
    return info ? info->get_midi_output_id() : std::string();
}

std::optional<shared::audio_format> base_rc_processor_t::audio_format(uint32_t index) const
{
    const std::shared_ptr<ws_client_recv_t> client = get_ws(index);
    // No value covers both a missing client and one whose format bit is not set yet; the format is
    // read only after that bit.
    if (!client || !(client->state_bits.load() & rc_state_format))
        return std::nullopt;
    return client->format();
}

std::string base_rc_processor_t::session_link(uint32_t index) const
{
    // Built from the session's current output id, so the link follows a change of stream.
    const std::shared_ptr<sess_info_t> info = get_sess_info(index);
    return info ? rc_make_session_link(info->coordinator_base, info->sess_id, info->get_output_id()) : std::string();
}

std::string base_rc_processor_t::session_password(uint32_t index) const
{
    const std::shared_ptr<sess_info_t> info = get_sess_info(index);
    return info ? info->get_password() : std::string();
}

// Storing the password lets request_password answer later, even when no client exists now. An
// empty one is stored and passed on too, but request_password treats it as none.
void base_rc_processor_t::set_sess_password(uint32_t index, const std::string& password)
{
    const std::shared_ptr<sess_info_t> info = get_sess_info(index);
    if (!info)
        return;
    {
        std::lock_guard<std::mutex> lock(info->fields_mx);
        info->password = password;
    }
    if (const std::shared_ptr<ws_client_recv_t> client = info->get_client())
        client->set_password(password);
}

void base_rc_processor_t::set_midi_out_global_enable(bool on)
{
    // Stored first, because the callback carries no value and the windows have to read the switch
    // back.
    midi_out_enabled.store(on);
    for_each_listener([](processor_recv_events_t& l) { l.midi_state_changed(); });
}

void base_rc_processor_t::set_midi_out_type_enable(int type, bool on)
{
    (type == 1 ? midi_out_daw_enabled : midi_out_virtual_enabled).store(on);
    for_each_listener([](processor_recv_events_t& l) { l.midi_state_changed(); });
}

void base_rc_processor_t::set_midi_latency(double seconds)
{
    // NaN counts as 0, like a value below the range.
    midi_latency.store(seconds > 2.0 ? 2.0 : (seconds > 0.0 ? seconds : 0.0));
    midi_late.store(false);
    // Both values are in place before any window is called, and every window hears of the state
    // before any hears of the error flag.
    for_each_listener([](processor_recv_events_t& l) { l.midi_state_changed(); });
    for_each_listener([](processor_recv_events_t& l) { l.midi_error_state_changed(); });
}
