// ws_client_recv_t: what the client does with each message from the relay,
// and the operations that send protocol messages for the owner.

#include "receiver/client/ws_client_recv.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>

#include "common/logger.h"
#include "common/steady_clock_us.h"
#include "common/url_text.h"
#include "receiver/codec/video_tag_processor.h"
#include "receiver/sync/sync.h"

using nlohmann::json;

namespace
{

constexpr uint32_t c_area = lgr_area_websocket;
constexpr uint32_t c_area_ws_audio = lgr_area_websocket | lgr_area_audio;

// A key that is absent, null or of another type gives false. Handlers test with this before
// calling at() and get(), so a malformed message takes the handler's own log-and-return path
// instead of an exception.
bool has_string(const json& m, const char* key)
{
    const auto it = m.find(key);
    return it != m.end() && it->is_string();
}

bool has_number(const json& m, const char* key)
{
    const auto it = m.find(key);
    return it != m.end() && it->is_number();
}

// Two absent rates are equal, and an absent and a present one differ. The first test has to stay
// first: after it, checking `a` alone is enough to know that both can be dereferenced.
bool same_rate(const std::optional<shared::timecode_frame_rate_t>& a,
               const std::optional<shared::timecode_frame_rate_t>& b)
{
    if (a.has_value() != b.has_value())
        return false;
    if (!a)
        return true;
    return a->rate == b->rate && a->drop_frame == b->drop_frame && a->pull_down == b->pull_down;
}

// "Only the first such message in the process" is logged.
std::atomic<bool> s_logged_wrong_rst{false};
// Kept apart from the flag above: that one covers a reset lacking its basic fields, this one a
// reset that has them but lacks "sr" or "smp". With one shared flag, the first kind seen would
// silence the other.
std::atomic<bool> s_logged_wrong_rst_kind{false};
std::atomic<bool> s_logged_wrong_clock{false};
std::atomic<bool> s_logged_old_clock{false};

} // namespace

// ---- Dispatch ---------------------------------------------------------------------------

const std::map<std::string, ws_client_recv_t::handler_t>& ws_client_recv_t::handlers()
{
    // Built once, at the first call, and shared by all sessions. A type mapped to nullptr is known
    // but ignored, so it is not logged as unknown the way a type absent from the table is. Five
    // chat types share one handler, which passes the whole message on.
    static const std::map<std::string, handler_t> table = {
        {"p2s_audio_format", &ws_client_recv_t::on_audio_format},
        {"s2a_outputs", &ws_client_recv_t::on_s2a_outputs},
        {"s2b_limit_connections_reached", &ws_client_recv_t::on_s2b_limit_connections_reached},
        {"s2b_requires_password", &ws_client_recv_t::on_s2b_requires_password},
        {"s2b_session_verify_result", &ws_client_recv_t::on_s2b_session_verify_result},
        {"s2b_session_name", &ws_client_recv_t::on_s2b_session_name},
        {"s2b_latency", &ws_client_recv_t::on_s2b_latency},
        {"s2b_mute", &ws_client_recv_t::on_s2b_muted},
        {"s2b_sync", &ws_client_recv_t::on_s2b_sync},
        {"s2a_chat_alter_user", &ws_client_recv_t::on_chat_message},
        {"s2a_chat_introduce", &ws_client_recv_t::on_chat_message},
        {"s2a_chat_new_user", &ws_client_recv_t::on_chat_message},
        {"s2a_chat_user_disconnected", &ws_client_recv_t::on_chat_message},
        {"s2a_chat_list_users", &ws_client_recv_t::on_chat_message},
        {"p2s_transport", nullptr},
        {"s2b_clock_rst_time", &ws_client_recv_t::on_s2b_clock_rst_time},
        {"s2b_clock", &ws_client_recv_t::on_s2b_clock},
        {"s2b_measure_latency", &ws_client_recv_t::on_s2b_measure_latency},
        {"s2a_disable_remote_recorder", &ws_client_recv_t::on_s2a_disable_remote_recorder},
        {"s2b_output_changed", &ws_client_recv_t::on_s2b_output_changed},
        {"s2b_midi_output_changed", &ws_client_recv_t::on_s2b_midi_output_changed},
        {"s2b_channel_names", &ws_client_recv_t::on_s2b_channel_names_changed},
        {"p2s_midi", &ws_client_recv_t::on_midi},
        {"s2b_video_format", &ws_client_recv_t::on_s2b_video_format},
        {"s2b_video_was_sought", &ws_client_recv_t::on_s2b_video_was_sought},
        {"s2b_network_warning", &ws_client_recv_t::on_s2b_network_warning},
    };
    return table;
}

void ws_client_recv_t::on_message(connection_hdl, endpoint_t::message_ptr message)
{
    if (stopping.load() || !message)
        return;
    // When playback runs short, take_audio only raises a flag, because it must not log or lock on
    // the audio thread. The report is made from here, ahead of handling the message.
    report_pending_warnings();
    try
    {
        const auto opcode = message->get_opcode();
        if (opcode == websocketpp::frame::opcode::text)
            on_text(message->get_payload());
        else if (opcode == websocketpp::frame::opcode::binary)
            on_binary(message->get_payload());
    }
    catch (const std::exception& e)
    {
        // The owner or a decoder failed: drop this message, keep the connection.
        lgr_err(c_area, "ws_client_recv_t::on_message - error: %s\n", e.what());
    }
}

// Errors are sorted by how much they concern: a bad frame is dropped before dispatch, a bad value
// or JSON type in a handler is logged here with the message type, and other exceptions go up to
// on_message. Nothing a handler changed before it threw is rolled back, so handlers should read
// and check their fields before they store anything.
void ws_client_recv_t::on_text(const std::string& text)
{
    json m;
    try
    {
        m = json::parse(text);
    }
    catch (const json::parse_error& e)
    {
        // The parser's text quotes the frame: only its position is logged.
        lgr_err(c_area, "ws_client_recv_t::on_message - a text frame is not JSON (error %d at byte %zu)\n", e.id,
                e.byte);
        return;
    }
    if (!m.is_object())
    {
        lgr_err(c_area, "ws_client_recv_t::on_message - a text frame is not a JSON object\n");
        return;
    }
    // A missing or non-string type becomes an empty string. The table has no such key, so the
    // message ends in the unknown-message branch and needs no case of its own.
    const auto type_it = m.find("message_type");
    const std::string type = type_it != m.end() && type_it->is_string() ? type_it->get<std::string>() : std::string();
    const auto handler = handlers().find(type);
    if (handler == handlers().end())
    {
        lgr_dbg(c_area, "ws_client_recv_t::on_message - warning: Unknown message gotten: %s\n", text.c_str());
        return;
    }
    if (!handler->second)
        return;
    try
    {
        (this->*handler->second)(m);
    }
    catch (const rc_msg::bad_value_t& e)
    {
        lgr_err(c_area, "ws_client_recv_t::on_message - %s ignored: %s\n", type.c_str(), e.what());
    }
    catch (const json::exception& e)
    {
        // Type and missing-key errors name the key and the type, never the message.
        lgr_err(c_area, "ws_client_recv_t::on_message - %s dropped: %s\n", type.c_str(), e.what());
    }
}

void ws_client_recv_t::on_binary(const std::string& payload)
{
    // Tested before the audio path because a video frame must not reach the decoder or touch the
    // arrival times: counted as an arrival, it would hide a pause in the audio and keep a new
    // burst from starting.
    if (rc_msg::is_video_frame(payload.data(), payload.size()))
    {
        if (!video_capable)
            return; // never asked for; nothing would show it
        {
            // Shared is enough here: install_decoder_locked takes this lock exclusively while it
            // replaces the tag decoder and rebinds the video processor, so the record and its tag
            // belong to the same decoder.
            std::shared_lock<std::shared_mutex> lock(tag_lock);
            if (video_tags && tag_decoder)
            {
                // The bytes stay in the record and the tag carries just the record's index, which
                // puts the packet at its place in the audio stream. The last six bytes are left
                // out of the stored copy, so a payload shorter than that must never get past
                // is_video_frame.
                video_tag_processor_t::record_t* record = video_tags->get_free_record();
                record->kind = decoder_tag_video_packet;
                record->payload.assign(payload.begin(), payload.end() - 6);
                tag_decoder->push_tag(decoder_tag_video_packet, record->index);
            }
        }
        // Called after the lock's scope has ended, so the owner's code does not run under
        // tag_lock. It is also called when there was no decoder to queue the packet for.
        events->video_packet_arrived(session_index);
        return;
    }

    // No state lock for this: the copy alone keeps the decoder, and taking the lock at every
    // message would pull its cache line away from the audio thread, which takes it every block.
    const std::shared_ptr<decoder_t> dec = std::atomic_load(&decoder_);
    // A gap longer than one latency starts a new burst, which take_audio
    // plays one latency after its first message.
    const uint64_t now = steady_clock_us();
    const uint64_t start = burst_start_us.load();
    const uint64_t last = last_arrival_us.load();
    // The gap is measured from the previous audio message, not from the start of the burst. With a
    // latency of 0.5 s and the last arrival at 10,000,000 us, a message at 10,400,000 continues
    // the burst. One at 10,600,000 starts a new burst, and take_audio then waits until 11,100,000
    // before it pulls.
    if (start == 0 || double(now - last) > 1000000.0 * latency.load())
        burst_start_us.store(now);
    last_arrival_us.store(now);

    // Without a decoder, or with an empty payload, the message still counts as an arrival and is
    // reported below. A decoding error is caught right here for the same reason: samples_arrived
    // must follow in either case.
    if (dec && !payload.empty())
    {
        try
        {
            dec->note_arrival(now);
            dec->decode_impl(payload.data(), payload.size());
        }
        catch (const std::exception& e)
        {
            lgr_err(c_area_ws_audio, "ws_client_recv_t::on_message - cannot decode: %s\n", e.what());
        }
    }
    events->samples_arrived(session_index, payload.size());
}

// ---- Decoder exchange -------------------------------------------------------------------

namespace
{

// Returns null on failure after logging, and the callers then leave the current decoder in place.
// The tag mask and the clock setting are applied before the decoder is returned, so no other
// thread can meet it half configured.
std::shared_ptr<decoder_t> make_decoder(const shared::audio_format& format, double host_rate, double latency,
                                        bool video_capable, bool follow_clock)
{
    std::shared_ptr<decoder_t> dec;
    try
    {
        dec = decoder_create(format, host_rate, latency);
    }
    catch (const std::exception& e)
    {
        lgr_err(c_area_ws_audio, "ws_client_recv_t - cannot create the decoder: %s\n", e.what());
        return {};
    }
    if (dec)
    {
        // Video records are only queued for an owner that shows them.
        const uint32_t no_video =
            (1u << decoder_tag_reset) | (1u << decoder_tag_sync) | (1u << decoder_tag_clock_reset);
        // The mask has one bit per tag class. Without video, the reset, sync and clock-reset bits
        // stay set, since take_audio needs those for the time code.
        dec->enabled_tags.store(video_capable ? c_decoder_all_tags : no_video);
        dec->follow_clock.store(follow_clock);
    }
    return dec;
}

} // namespace

// The caller must hold state_lock exclusively and pass a decoder that is not null. tag_lock is
// taken second, the same order as in take_audio. The previous decoder, null the first time, is
// returned so that the caller can retire it once state_lock is released.
std::shared_ptr<decoder_t> ws_client_recv_t::install_decoder_locked(const std::shared_ptr<decoder_t>& dec)
{
    std::unique_lock<std::shared_mutex> lock(tag_lock);
    tag_decoder = dec;
    // A sync already taken from the old decoder has its position in that decoder's frame count.
    // Left pending, it would be measured against the new decoder's play position and give a wrong
    // time.
    sync_pending.store(false);
    if (video_tags)
        video_tags->set_decoder(dec.get());
    else
        video_tags = std::make_shared<video_tag_processor_t>(dec.get());
    // This copy keeps the old decoder alive past the exchange. Its tags are migrated before
    // decoder_ is switched, so whoever loads decoder_ gets the new decoder only when that is done.
    std::shared_ptr<decoder_t> old = std::atomic_load(&decoder_);
    if (old)
        dec->migrate_tags_from(old);
    std::atomic_store(&decoder_, dec);
    // This is a plain pointer with no share in the ownership. The callers therefore pass the
    // previous decoder to retire_decoder instead of simply letting it go.
    audio_decoder_.publish(dec.get());
    // The new decoder starts empty: the burst that played from the old one is over, and the
    // next binary message begins one. Done under the lock, so that no block plays the empty
    // decoder as the old burst, already playing, running short.
    burst_start_us.store(0);
    last_arrival_us.store(0);
    return old;
}

// The caller holds state_lock exclusively, which also keeps format_ steady. An empty result can
// mean that no format has arrived, that creation failed, or that there was no decoder to replace,
// so it cannot be used to tell success from failure.
std::shared_ptr<decoder_t> ws_client_recv_t::recreate_decoder_locked(double rate)
{
    if (!(state_bits.load() & rc_state_format))
        return {};
    std::shared_ptr<decoder_t> dec =
        make_decoder(format_, rate, latency.load(), video_capable, options.follow_sender_clock);
    if (!dec)
        return {}; // the current decoder keeps playing
    return install_decoder_locked(dec);
}

std::shared_ptr<decoder_t> ws_client_recv_t::recreate_decoder(double rate)
{
    // Written as a negated range so that NaN is refused too: its comparisons are false, which a
    // test for "below or above" would let through.
    if (!(rate >= c_decoder_min_host_rate && rate <= c_decoder_max_host_rate))
    {
        lgr_err(c_area_ws_audio, "ws_client_recv_t::recreate_decoder - host rate %g refused\n", rate);
        return {};
    }
    // Stored even if no decoder can be built yet: on_audio_format reads it when the first format
    // arrives.
    host_rate.store(rate);
    std::shared_ptr<decoder_t> old;
    {
        // Exclusive, so that a stream format arriving meanwhile is not undone
        // by a decoder of the previous format.
        std::unique_lock<std::shared_mutex> lock(state_lock);
        old = recreate_decoder_locked(rate);
    }
    retire_decoder(old);
    return old;
}

// The removal has to come first. A format message without a new output id passes the same id
// twice, so that the channel is rebuilt with the new format, and the reverse order would remove
// the channel just created.
void ws_client_recv_t::move_sync_channel(const std::string& from, const std::string& to,
                                         const shared::audio_format& format)
{
    kx_sync_cx().sync_remove_channel({session_id, from});
    kx_sync_cx().sync_create_channel({session_id, to}, format);
}

// ---- Handlers ---------------------------------------------------------------------------

void ws_client_recv_t::on_audio_format(const json& m)
{
    // Everything is read before any member changes, so a bad value throws and leaves the session
    // as it was. A new latency needs no separate rebuild as in on_s2b_latency, since the decoder
    // made below already uses it.
    const rc_msg::audio_format_msg_t msg = rc_msg::read_audio_format(m);
    if (msg.latency_sec)
        latency.store(*msg.latency_sec);
    // The sender's clocks count its samples less its encoder's delay, which the format may change.
    sender_rate.counter_may_jump();

    std::shared_ptr<decoder_t> old;
    // Built before state_lock is taken. take_audio plays silence when it cannot get that lock, so
    // holding it just for the exchange keeps the silent stretch short.
    std::shared_ptr<decoder_t> dec =
        make_decoder(msg.format, host_rate.load(), latency.load(), video_capable, options.follow_sender_clock);
    if (dec)
    {
        std::unique_lock<std::shared_mutex> lock(state_lock);
        // format_ changes only together with the decoder. If creation fails, it still describes
        // the decoder that plays on, and a later change of latency or host rate rebuilds that one.
        format_ = msg.format;
        state_bits.fetch_or(rc_state_format);
        old = install_decoder_locked(dec);
    }
    else
    {
        lgr_err(c_area_ws_audio, "Cannot create decoder for format: %s\n", m.at("codec").get<std::string>().c_str());
    }
    retire_decoder(std::move(old));

    std::string previous, id;
    {
        std::unique_lock<std::shared_mutex> lock(state_lock);
        previous = output_id_;
        id = previous;
        if (msg.output_id)
        {
            // The id goes into the connection URL.
            if (shared::is_usable_output_id(*msg.output_id))
                id = *msg.output_id;
            else
                lgr_err(c_area, "ws_client_recv_t::on_audio_format - \"output_id\" is not an output id, ignored\n");
        }
        output_id_ = id;
        // install_decoder_locked has already cleared these if a decoder was made; this also covers
        // the case where none was.
        burst_start_us.store(0);
        last_arrival_us.store(0);
    }
    move_sync_channel(previous, id, msg.format);
    events->stream_has_changed(session_index, id, msg.names);
    events->connection_status_changed(session_index);
}

void ws_client_recv_t::on_s2a_outputs(const json& m)
{
    stream_db_t db = rc_msg::read_outputs(m);
    // The list is taken while the database is still local, because the move below empties it. The
    // owner then gets this copy with no lock held.
    const auto list = db.ordered();
    {
        std::unique_lock<std::shared_mutex> lock(state_lock);
        streams = std::move(db);
        state_bits.fetch_or(rc_state_outputs);
    }
    events->send_new_streams(session_index, list);
    events->connection_status_changed(session_index);
}

void ws_client_recv_t::on_s2b_limit_connections_reached(const json&)
{
    state_bits.fetch_or(rc_state_listener_limit);
}

void ws_client_recv_t::on_s2b_requires_password(const json& m)
{
    // A missing "requires" counts as true. An explicit false clears all three password bits, so an
    // earlier rejection does not linger once the session is open to everyone.
    if (!m.value("requires", true))
    {
        state_bits.fetch_and(~uint32_t(rc_state_pwd_required | rc_state_pwd_rejected | rc_state_pwd_accepted));
        events->connection_status_changed(session_index);
        return;
    }
    std::string proof;
    {
        std::shared_lock<std::shared_mutex> lock(state_lock);
        proof = enc_pwd;
    }
    // A proof kept by set_password is sent without asking the user again. With none, the owner is
    // asked, and its later call of set_password sends the answer. The proof is copied out first so
    // that the send does not hold state_lock.
    state_bits.fetch_or(rc_state_pwd_required);
    if (!proof.empty())
        send_text(rc_msg::b2s_session_verify_password(proof).dump());
    else
        events->request_password(session_index);
}

void ws_client_recv_t::on_s2b_session_verify_result(const json& m)
{
    // A missing result counts as a rejection. Accepted and rejected exclude each other, but they
    // change in two atomic steps, so another thread may briefly see both bits set.
    if (m.value("result", false))
    {
        state_bits.fetch_or(rc_state_pwd_accepted);
        state_bits.fetch_and(~uint32_t(rc_state_pwd_rejected));
    }
    else
    {
        state_bits.fetch_or(rc_state_pwd_rejected);
        state_bits.fetch_and(~uint32_t(rc_state_pwd_accepted));
    }
    events->connection_status_changed(session_index);
}

void ws_client_recv_t::on_s2b_session_name(const json& m)
{
    std::string name = rc_msg::read_session_name(m);
    {
        std::unique_lock<std::shared_mutex> lock(state_lock);
        session_name_ = std::move(name);
        state_bits.fetch_or(rc_state_session_name);
    }
    events->connection_status_changed(session_index);
}

void ws_client_recv_t::on_s2b_latency(const json& m)
{
    const double seconds = rc_msg::checked_latency(m.value("latency", 0.5));
    // An unchanged value must stop here: going on would replace the decoder, drop the audio it
    // holds and force a new pre-roll.
    if (seconds == latency.load())
        return;
    std::shared_ptr<decoder_t> old;
    {
        std::unique_lock<std::shared_mutex> lock(state_lock);
        // Stored before the rebuild, which reads it, and under the exclusive lock: take_audio
        // reads the latency while holding the lock shared, so a block cannot combine the new
        // pre-roll time with the decoder about to be replaced.
        latency.store(seconds);
        old = recreate_decoder_locked(host_rate.load());
    }
    burst_start_us.store(0);
    last_arrival_us.store(0);
    events->latency_has_changed(session_index, seconds);
    retire_decoder(std::move(old));
}

void ws_client_recv_t::on_s2b_muted(const json& m)
{
    const bool is_muted = m.value("is_muted", false);
    // take_audio still pulls while muted and zeroes the result afterwards, so the play position
    // keeps moving and unmuting resumes at the current place, not where the mute began.
    muted.store(is_muted);
    events->mute_has_changed(session_index, is_muted);
}

void ws_client_recv_t::on_s2b_sync(const json& m)
{
    const double sec = m.value("sec", 0.0);
    const double eo = m.value("eo", 0.0);
    const std::optional<shared::timecode_frame_rate_t> rate = rc_msg::read_frame_rate(m);

    if (eo != edit_origin)
    {
        edit_origin = eo;
        events->sess_edit_origin_changed(session_index, eo);
    }
    bool rate_changed = false;
    {
        std::unique_lock<std::shared_mutex> lock(frame_rate_lock);
        if (!same_rate(rate, frame_rate_))
        {
            frame_rate_ = rate;
            rate_changed = true;
        }
    }
    if (rate_changed)
        events->sess_frame_rate_changed(session_index, rate);

    if (std::atomic_load(&decoder_))
    {
        // The tag's value is 64 bits wide, so the double travels as its bit pattern and take_audio
        // copies it back; a numeric conversion would lose the fraction. With sec 10 and eo 3600
        // the tag holds 3610.0. A playing block that starts 4800 stream frames after the tag, at
        // 48000 Hz, then reports 3610.1.
        const double value = sec + eo;
        uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        std::shared_lock<std::shared_mutex> lock(tag_lock);
        if (tag_decoder)
            tag_decoder->push_tag(decoder_tag_sync, bits);
    }
}

void ws_client_recv_t::on_chat_message(const json& m)
{
    rc_msg::check_chat_message(m); // the owner stores the identity and shows the names
    events->received_auth_message(session_index, m);
}

void ws_client_recv_t::on_s2b_clock_rst_time(const json& m)
{
    if (!has_string(m, "daw") || !has_number(m, "sec") || !has_number(m, "nsec") || !has_number(m, "net_lat_sec") ||
        !has_number(m, "net_lat_nsec"))
    {
        if (!s_logged_wrong_rst.exchange(true))
            lgr_msg(lgr_area_sync, "ws_client_recv_t::on_s2b_clock_rst_time: wrong message: %s", m.dump().c_str());
        return;
    }
    clock_rst_t rst;
    rst.daw = m.at("daw").get<std::string>();
    rst.sec = rc_msg::clock_field(m, "sec", 0, rc_msg::c_max_clock_sec);
    rst.nsec = rc_msg::clock_field(m, "nsec", 0, 999999999);
    // Seconds and nanoseconds are joined into fractional seconds: 0 and 20000000 give 0.02. The
    // negated range below also refuses NaN.
    rst.net_latency = m.at("net_lat_sec").get<double>() + m.at("net_lat_nsec").get<double>() / 1e9;
    if (!(rst.net_latency >= 0.0 && rst.net_latency <= rc_msg::c_max_latency))
        throw rc_msg::bad_value_t("network latency out of range");

    const auto is_midi = m.find("is_midi");
    const bool midi = is_midi != m.end() && is_midi->is_boolean() && is_midi->get<bool>();
    // A MIDI reset needs no sample position, an audio reset does. An incomplete reset is not
    // stored, yet it still sends the transport tag at the end.
    const bool complete = has_number(m, "sr") && (midi || has_number(m, "smp"));
    if (complete)
    {
        rst.sr = m.at("sr").get<double>();
        if (!(rst.sr >= rc_msg::c_min_rate && rst.sr <= rc_msg::c_max_rate))
            throw rc_msg::bad_value_t("clock sample rate out of range");
        if (!midi)
            rst.smp =
                rc_msg::clock_field(m, "smp", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
        rst.valid = true;
        {
            std::unique_lock<std::shared_mutex> lock(state_lock);
            (midi ? midi_clock_rst : audio_clock_rst) = rst;
        }
        // An audio reset may make the sender's sample counter jump, which the rate estimate has to
        // know before the next clock is added. A MIDI reset instead supplies a reference point,
        // needed only when the sender's clock is followed.
        if (!midi)
            sender_rate.counter_may_jump();
        else if (options.follow_sender_clock)
            sender_rate.midi_reset_point(rst.daw, rst.sec, rst.nsec);
    }
    else if (!s_logged_wrong_rst_kind.exchange(true))
    {
        lgr_msg(lgr_area_sync, "ws_client_recv_t::on_s2b_clock_rst_time: wrong message: %s", m.dump().c_str());
    }

    const bool is_playing = m.value("is_playing", true);
    if (std::atomic_load(&decoder_))
    {
        std::shared_lock<std::shared_mutex> lock(tag_lock);
        // Bit 0 requests the clock reset and bit 8 carries the transport state, as take_audio
        // decodes them: 257 is a reset while playing, 1 a reset while stopped. A missing
        // "is_playing" counts as playing.
        if (tag_decoder)
            tag_decoder->push_tag(decoder_tag_clock_reset, (is_playing ? 256u : 0u) + 1u);
    }
}

void ws_client_recv_t::on_s2b_clock(const json& m)
{
    // select_output stores the new id at once, before the relay confirms it. A clock arriving in
    // between could still belong to the previous output and would be filed under the new id below.
    if (output_change_pending.load())
        return;
    if (!has_string(m, "daw") || !has_number(m, "sec") || !has_number(m, "nsec"))
    {
        if (!s_logged_wrong_clock.exchange(true))
            lgr_msg(c_area_ws_audio, "ws_client_recv_t::on_s2b_clock - wrong clock: %s", m.dump().c_str());
        return;
    }
    const auto is_midi = m.find("is_midi");
    if (is_midi != m.end() && is_midi->is_boolean() && is_midi->get<bool>() && has_number(m, "bs"))
        return; // a MIDI clock
    if (!has_number(m, "smp") || !has_number(m, "bs"))
    {
        lgr_err(c_area, "ws_client_recv_t::on_s2b_clock bad message: %s", m.dump().c_str());
        return;
    }
    const int64_t bs = rc_msg::clock_field(m, "bs", 0, rc_msg::c_max_block_size);
    const int64_t smp =
        rc_msg::clock_field(m, "smp", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
    if (bs == 0 && smp == 0)
    {
        if (!s_logged_old_clock.exchange(true))
            lgr_msg(c_area_ws_audio, "Old plug-in clock detected. Assuming non-clocked!");
        return;
    }
    p2s_clock_t clock;
    clock.daw = m.at("daw").get<std::string>();
    clock.smp = smp;
    clock.bs = static_cast<int32_t>(bs);
    const int64_t sec = rc_msg::clock_field(m, "sec", 0, rc_msg::c_max_clock_sec);
    const int64_t nsec = rc_msg::clock_field(m, "nsec", 0, 999999999);
    // Widened to 64 bits before multiplying; the remainder below a microsecond is cut off. For
    // example, 5 s and 250000000 ns give 5250000.
    clock.time_us = uint64_t(sec) * 1000000u + uint64_t(nsec) / 1000u;
    std::string output;
    {
        std::shared_lock<std::shared_mutex> lock(state_lock);
        output = output_id_;
        // Clocks carry no sample rate or latency of their own; both come from the last complete
        // audio reset. The test of clock.sr below keeps a clock without a rate out of the
        // estimate.
        if (audio_clock_rst.valid)
        {
            clock.latency_us = static_cast<uint64_t>(audio_clock_rst.net_latency * 1000000.0);
            clock.sr = audio_clock_rst.sr;
            clock.restart = true;
        }
    }
    if (options.follow_sender_clock && clock.sr > 0)
        sender_rate.add_clock(clock.daw, smp, sec, nsec, clock.sr);
    const std::shared_ptr<decoder_t> dec = std::atomic_load(&decoder_);
    // Synchronisation needs both a decoder and set_use_sync(true). Without them the clock has
    // still fed the rate estimate above.
    if (dec && use_sync.load())
        dec->timestamp_next_push(kx_sync_cx().sync_adjust(shared::sess_n_output_t{session_id, output}, clock));
}

void ws_client_recv_t::on_s2b_measure_latency(const json& m)
{
    const auto sec = m.find("sec");
    const auto nsec = m.find("nsec");
    // Fractional numbers are refused too, so the sender's timestamps go back exactly as they came.
    if (sec == m.end() || nsec == m.end() || !sec->is_number_integer() || !nsec->is_number_integer())
    {
        lgr_err(c_area, "ws_client_recv_t::on_s2b_measure_latency - bad json: %s", m.dump().c_str());
        return;
    }
    timespec now = {};
    // The wall clock, not the steady clock used for arrivals: a steady clock's zero point means
    // nothing on another machine.
    clock_gettime(CLOCK_REALTIME, &now);
    const json reply = rc_msg::b2s_measure_latency(sec->get<int64_t>(), nsec->get<int64_t>(), int64_t(now.tv_sec),
                                                   int64_t(now.tv_nsec));
    const error_code ec = send_text(reply.dump(4));
    if (ec)
        lgr_err(c_area, "ws_client_recv_t::on_s2b_measure_latency - error, code: %d message: %s", ec.value(),
                ec.message().c_str());
}

void ws_client_recv_t::on_s2a_disable_remote_recorder(const json& m)
{
    events->disable_remote_recorder(session_index, m.value("value", false));
}

void ws_client_recv_t::on_s2b_output_changed(const json&)
{
    // Ends the wait begun by select_output; on_s2b_clock accepts clocks again from here on.
    output_change_pending.store(false);
}

void ws_client_recv_t::on_s2b_midi_output_changed(const json& m)
{
    const auto it = m.find("new_output_id");
    if (it == m.end())
        return;
    const std::string id = rc_msg::read_midi_output_id(*it);
    {
        std::unique_lock<std::shared_mutex> lock(state_lock);
        midi_output_id_ = id;
    }
    events->midi_stream_has_changed(session_index, id);
}

void ws_client_recv_t::on_s2b_channel_names_changed(const json& m)
{
    const auto it = m.find("channel_names");
    if (it == m.end())
        return;
    size_t dropped = 0;
    const rc_channel_names_t names = rc_msg::read_channel_names(*it, dropped);
    // Entries out of range are skipped and counted, and the remaining names still reach the owner.
    if (dropped)
        lgr_err(c_area, "ws_client_recv_t::on_s2b_channel_names_changed - %zu entries out of range ignored\n", dropped);
    events->channel_names_changed(session_index, names);
}

void ws_client_recv_t::on_midi(const json& m)
{
    shared::midi_bytes_timed_t midi;
    midi.bytes = rc_msg::decode_midi_hex(m.value("bytes", std::string()));
    if (!midi.bytes.empty())
        midi.time = rc_msg::midi_time(m);
    clock_rst_t clock;
    {
        std::shared_lock<std::shared_mutex> lock(state_lock);
        // Copied under the lock so that the owner gets one consistent reset along with the notes.
        // Before the first complete MIDI reset, this is the record as it was constructed.
        clock = midi_clock_rst;
    }
    // Counted in the sender's samples, the time runs off the audio by its device's error.
    if (options.follow_sender_clock)
        midi.time = sender_rate.real_seconds(clock.daw, midi.time);
    events->received_midi_data(session_index, midi, clock, 0);
}

void ws_client_recv_t::on_s2b_video_format(const json& m)
{
    if (!video_capable)
        return;
    std::shared_lock<std::shared_mutex> lock(tag_lock);
    // Without a decoder there is no stream position to tie the message to, so it is dropped
    // silently.
    if (video_tags && tag_decoder)
        video_tags->add_message(m);
}

void ws_client_recv_t::on_s2b_video_was_sought(const json& m)
{
    on_s2b_video_format(m);
}

void ws_client_recv_t::on_s2b_network_warning(const json&)
{
    events->display_s2b_error_message(session_index, "You are experiencing internet connection issues");
}

// ---- Owner operations -------------------------------------------------------------------

void ws_client_recv_t::change_midi_output(const std::string& id)
{
    if (state_bits.load() & rc_state_open)
        send_text(rc_msg::b2s_change_midi_output(id).dump());
    std::unique_lock<std::shared_mutex> lock(state_lock);
    midi_output_id_ = id;
}

void ws_client_recv_t::set_password(const std::string& password)
{
    const std::string proof = rc_msg::password_proof(password, session_id);
    {
        std::unique_lock<std::shared_mutex> lock(state_lock);
        // Only the proof, derived from the password and the session id, is kept. It is stored
        // before the connection state is tested, so if the connection is not open yet,
        // on_s2b_requires_password finds it when the relay asks.
        enc_pwd = proof;
    }
    if (state_bits.load() & rc_state_open)
        send_text(rc_msg::b2s_session_verify_password(proof).dump());
}

void ws_client_recv_t::select_output(const std::string& id)
{
    if (!shared::is_usable_output_id(id))
    {
        // It would become part of the connection URL.
        lgr_err(c_area, "ws_client_recv_t::select_output - not an output id, ignored\n");
        return;
    }
    if (state_bits.load() & rc_state_open)
        send_text(rc_msg::b2s_change_output(id).dump());
    std::string previous;
    shared::audio_format current_format;
    {
        std::unique_lock<std::shared_mutex> lock(state_lock);
        previous = output_id_;
        // Choosing the current id again does not start the wait, so its clocks are not held back.
        if (id != previous)
            output_change_pending.store(true);
        output_id_ = id;
        // With no burst, take_audio goes on pulling what the decoder still holds and does not
        // report a shortage as an underrun. The next audio message begins a burst with its own
        // pre-roll.
        burst_start_us.store(0);
        last_arrival_us.store(0);
        current_format = format_;
    }
    move_sync_channel(previous, id, current_format);
}

void ws_client_recv_t::set_use_sync(bool on)
{
    use_sync.store(on);
}

void ws_client_recv_t::send_chat_message(const std::string& text)
{
    const error_code ec = send_text(text);
    if (ec)
        lgr_err(c_area, "ws_client_rect_t::send_chat_message - error, code: %d message: %s\n", ec.value(),
                ec.message().c_str());
}
