// ws_client_t: the stream format commit and the senders of single messages.

#include "transmitter/client/ws_client.h"

#include "common/logger.h"
#include "transmitter/client/tcp_path.h"
#include "transmitter/client/tcp_unsent_bytes.h"

namespace
{

// Builds the encoder for a committed stream format and sends the client's outgoing messages.
// Control messages are dumped to JSON text and go through send_current, which picks the current
// connection, while callers that hold a handle use send_text, send_binary or send_sync directly.
// All of these end in send_data, which keeps the byte counts that buffered_amount and handed_bytes
// report. A format commit changes the encoder state under encoder_lock, then announces it from
// local copies once the lock is released.
constexpr std::uint32_t c_area = lgr_area_websocket;

// Silent on a zero code, so senders can pass a send's result straight in. The format must take an
// int and then a string, in that order.
void log_send_error(const char* format, const websocketpp::lib::error_code& ec)
{
    if (ec)
        lgr_err(c_area, format, ec.value(), ec.message().c_str());
}

} // namespace

void ws_client_t::send_format_info(const shared::audio_format& new_format, const shared::channel_names_t& names)
{
    commit_format(&new_format, &names);
}

void ws_client_t::commit_format(const shared::audio_format* new_format, const shared::channel_names_t* names)
{
    shared::audio_format announced;
    shared::channel_names_t announced_names;
    bool encoder_ready = true;
    {
        // Exclusive, so no audio block encodes while the format, names and encoder change
        // together.
        std::unique_lock<std::shared_mutex> lock(encoder_lock);
        if (new_format)
        {
            format = *new_format;
            // A non-null format requires non-null names, since they are dereferenced here; the
            // stored names themselves may be passed and are then left alone.
            if (names != &channel_names)
                channel_names = *names;
        }
        // A failed build drops the previous encoder too, so it can't go on encoding for a format
        // that has already been replaced.
        try
        {
            current_encoder = encoder_create(format);
        }
        catch (const std::exception& e)
        {
            current_encoder.reset();
            encoder_ready = false;
            lgr_err(c_area, "ws_client_t::send_format_info - cannot create the encoder: %s\n", e.what());
        }
        catch (...)
        {
            current_encoder.reset();
            encoder_ready = false;
            lgr_err(c_area, "ws_client_t::send_format_info - cannot create the encoder\n");
        }
        // With no encoder, the default rule replaces the old one, so encoder_delay doesn't keep
        // answering for an encoder that is gone.
        const encoder_delay_t d = current_encoder ? current_encoder->delay_rule() : encoder_delay_t{};
        delay_rule.store(d.packed(), std::memory_order_release);
        announced = current_encoder ? current_encoder->format : format;
        announced_names = channel_names;
    }

    if (!encoder_ready)
    {
        // Without its encoder the audio callback would send raw floats under a compressed
        // announcement: hold audio back until a format is committed that can be encoded.
        format_sent.store(false, std::memory_order_relaxed);
        if (!connected.load(std::memory_order_relaxed))
            format_pending.store(true, std::memory_order_relaxed);
        return;
    }

    // The format and names were already stored under the lock, so the flag alone is enough for the
    // next opening to announce them.
    if (!connected.load(std::memory_order_relaxed))
    {
        format_pending.store(true, std::memory_order_relaxed);
        return;
    }
    owner->audio_format_sent(announced);
    const error_code ec = send_current(tr_msg::dump_compact(shared::json_for_audio_format(announced, announced_names)));
    if (ec)
    {
        log_send_error("ws_client_t::send_format_info - error, code: %d message: %s\n", ec);
        return;
    }
    // Set only once the library has accepted the announcement, so audio that waits for this flag
    // is queued behind it.
    format_sent.store(true, std::memory_order_release);
    format_pending.store(false, std::memory_order_relaxed);
}

// Both halves of the rule come from one atomic load, so a concurrent rebuild can't mix the old
// encoder's fixed part with the new one's frame part.
int ws_client_t::encoder_delay(int block_frames) const noexcept
{
    return encoder_delay_t::unpacked(delay_rule.load(std::memory_order_acquire)).frames_for_block(block_frames);
}

// A failure is dropped without a log line, including the one an expired or empty handle gives
// while disconnected.
void ws_client_t::send_latency(const double& seconds)
{
    send_current(tr_msg::dump_compact(tr_msg::p2s_latency(seconds)));
}

// Nothing is queued while disconnected; the opening sequence asks the owner for its password
// again.
void ws_client_t::send_session_password(const shared::sess_pwd_t& password)
{
    if (!connected.load(std::memory_order_relaxed))
        return;
    log_send_error("ws_client_t::send_session_password - error, code: %d message: %s\n",
                   send_current(tr_msg::dump_pretty(tr_msg::p2s_set_password(password))));
}

void ws_client_t::send_p2s_chat_req_auth(bool request_authorization, bool user_initiated)
{
    if (!connected.load(std::memory_order_relaxed))
        return;
    log_send_error("ws_client_t::send_p2s_chat_req_auth - error, code: %d message: %s\n",
                   send_current(tr_msg::dump_pretty(
                       tr_msg::p2s_chat_request_authorization(request_authorization, user_initiated))));
}

void ws_client_t::send_p2s_disable_remote_recorder(bool value, bool user_initiated)
{
    if (!connected.load(std::memory_order_relaxed))
        return;
    log_send_error("ws_client_t::send_p2s_disable_remote_recorder - error, code: %d message: %s\n",
                   send_current(tr_msg::dump_pretty(tr_msg::p2s_disable_remote_recorder(value, user_initiated))));
}

void ws_client_t::send_p2s_mute(bool is_muted)
{
    if (!connected.load(std::memory_order_relaxed))
        return;
    log_send_error("ws_client_t::send_p2s_mute - error, code: %d message: %s\n",
                   send_current(tr_msg::dump_pretty(tr_msg::p2s_mute(is_muted))));
}

void ws_client_t::send_transport_state(const shared::transport_state& state)
{
    if (!connected.load(std::memory_order_relaxed))
        return;
    log_send_error("ws_client_t::send_transport_state - error, code: %d message: %s\n",
                   send_current(tr_msg::dump_pretty(tr_msg::p2s_transport(state))));
}

void ws_client_t::a2s_chat_list_users()
{
    log_send_error("WSClient::send_chat_message - error, code: %d message: %s\n",
                   send_current(tr_msg::dump_compact(tr_msg::a2s_chat_list_users())));
}

// There is no connected check here, so sending without a connection reaches the handle lookup and
// its error is logged.
void ws_client_t::send_chat_message(const std::string& text)
{
    log_send_error("WSClient::send_chat_message - error, code: %d message: %s\n", send_current(text));
}

void ws_client_t::send_sync(const nlohmann::json& message, const connection_hdl& connection)
{
    send_text(connection, tr_msg::dump_compact(message));
}

// ---- Primitives ------------------------------------------------------------------------

ws_client_t::error_code ws_client_t::send_current(const std::string& text)
{
    // Works on a copy of the handle, so the handle's lock isn't held during the send.
    return send_text(current_hdl(), text);
}

ws_client_t::error_code ws_client_t::send_text(const connection_hdl& connection, const std::string& text)
{
    return send_data(connection, text.data(), text.size(), websocketpp::frame::opcode::text);
}

ws_client_t::error_code ws_client_t::send_binary(const connection_hdl& connection, const void* data, std::size_t size)
{
    return send_data(connection, data, size, websocketpp::frame::opcode::binary);
}

// An expired handle returns the lookup's error with no count changed. For a 500-byte payload, the
// queued count rises by 500 before the send; a refusal takes the 500 back, and success adds 500 to
// handed.
ws_client_t::error_code ws_client_t::send_data(const connection_hdl& connection, const void* data, std::size_t size,
                                               websocketpp::frame::opcode::value opcode)
{
    error_code ec;
    const endpoint_t::connection_ptr con = endpoint.get_con_from_hdl(connection, ec);
    if (!ec)
    {
        // Counted in first: the loop may move the message into a write before send returns.
        con->count_queued(size);
        ec = con->send(data, size, opcode);
        if (ec)
            con->uncount_queued(size);
        else
            handed.fetch_add(size, std::memory_order_relaxed);
    }
    wake_driver();
    return ec;
}

std::size_t ws_client_t::buffered_amount(const connection_hdl& connection) const
{
    // Holding the shared pointer keeps the connection alive while its counters are read.
    const auto con = connection.lock();
    if (!con)
        return 0;
    // Our own counts only: the library's count of its queue may be read only under its lock.
    const auto* c = static_cast<endpoint_t::connection_type*>(con.get());
    // For example, 3000 bytes queued, 500 not yet taken by the socket and 1200 unsent in the
    // kernel give 4700. The three are read one after another while the loop may be moving bytes,
    // so the sum is a momentary estimate.
    return c->queued_bytes() + c->unwritten_bytes() + tcp_unsent_bytes(open_socket_of(connection));
}

tcp_path_t ws_client_t::link_path(const connection_hdl& connection) const
{
    return tcp_path(open_socket_of(connection));
}
