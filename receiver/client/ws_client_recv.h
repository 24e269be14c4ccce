#pragma once
// ws_client_recv_t: the receiver's client for one session.
//
// It asks the coordinator which relay carries the session (coord_recv.h),
// opens a TLS 1.3 WebSocket to that relay, keeps it alive with pings,
// reconnects through a fresh discovery after every failure, turns the relay's
// messages into state and owner calls, decodes the binary audio messages into
// its decoder's rings and hands the audio to the host's audio thread
// (take_audio), one stream latency after each burst of messages began.
//
// Life cycle (the owner's side):
//
//     auto client = std::make_shared<ws_client_recv_t>(index, config, owner, session, options);
//     client->start_connection();      // first discovery
//     client->start_network_thread();
//     client->set_password(stored_password);
//     ...
//     client.reset();                  // closes with 1000 "ws_client_recv_t destroyed", joins the thread
//
// The client must never be destroyed on its own network thread, nor inside a
// call it makes on its owner from the audio thread. An owner that must not
// wait for the relay calls begin_close() first, lets the closing handshake run
// elsewhere for as long as it likes (close_done) and destroys the client then:
// the destructor waits for nothing on the network after that.
//
// Threads:
// - network thread: the event loop. Every call that creates, connects or
//   closes a connection runs there, and so do the message handlers, both
//   timers and the discovery started by the reconnection timer. The relay's
//   name is looked up by the bundle's one lookup service (ws_client_config_t,
//   name_lookup_t), never on this thread, so the loop ends at once whatever
//   the name servers do; the answer is handled here.
// - message thread: discovery replies (start_connection_ws_discovered), which
//   store the result and hand the connection work to the network thread.
// - audio thread: take_audio. It never waits: the decoder is reached through
//   audio_decoder (no lock, no reference count) and the state lock is only
//   try-locked (a block that finds it taken plays silence). Warnings found
//   there are reported from the network thread.
// - owner threads: the reads, select_output, change_midi_output, set_password,
//   recreate_decoder, send_chat_message, prepare_to_play.
//
// Locks: state_lock before tag_lock; no lock is held while the owner is called.
//
// TLS: the relay's certificate is verified against the system trust store (or
// the file named by $SSL_CERT_FILE), its name must match the URL's host, the
// host goes out as SNI, and only TLS 1.3 is offered. A relay is always reached
// over TLS: the scheme "ws" that a discovery answer gives, or leaves out, is
// taken as "wss". Tests pass their own CA through options_t.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <websocketpp/client.hpp>

#include "common/config.h"
#include "common/shared_data.h"
#include "common/ws_client_config.h"
#include "receiver/client/audio_decoder_slot.h"
#include "receiver/client/coord_recv.h"
#include "receiver/client/rc_messages.h"
#include "receiver/client/ws_client_events_recv.h"
#include "receiver/codec/decoder.h"
#include "receiver/codec/decoder_tag.h"
#include "receiver/sync/sender_clock_rate.h"

class video_tag_processor_t;

/// The play time of a host block.
struct ws_client_recv_time_t
{
    uint64_t play_time_us = 0;    ///< from sync_adjust; 0 when the block has none
    uint64_t video_time_base = 0; ///< added to video record times
    /// steady_clock_us() as the block began: the block reads the clock once. The overload
    /// without a decoder reads it when this is 0.
    uint64_t now_us = 0;
};

/// The relay URL of a session's output: proto "://" host "/" ws_root session "/" output "/".
std::string ws_client_recv_url(const con_recv_t& con, const std::string& session_id, const std::string& output_id);

class ws_client_recv_t
{
public:
    using endpoint_t = websocketpp::client<ws_client_config_t>;
    using connection_hdl = websocketpp::connection_hdl;
    using error_code = websocketpp::lib::error_code;

    /// Plug-in version sent as "QV-Plugin-Version".
    static constexpr int c_plugin_version = 648;

    struct options_t
    {
        bool use_sync = false;      ///< the session follows the DAW clock
        double host_rate = 48000.0; ///< Hz
        bool video_capable = false; ///< the owner shows video (never, in this system)
        /// Play the stream at the sender's clock ("audio_clock_drift_compensation"); false: the
        /// host's pace alone, free-running.
        bool follow_sender_clock = true;
        std::chrono::milliseconds ping_interval{std::chrono::seconds(11)};
        std::chrono::milliseconds reconnect_delay{std::chrono::seconds(7)};
        /// How long the destructor lets the closing handshake run.
        std::chrono::milliseconds close_grace{std::chrono::seconds(1)};
        /// PEM file of the authorities to trust instead of the system store. Tests only.
        std::string ca_file;
    };

    /// What the client copies out of the owner's session record.
    struct session_t
    {
        std::string link_prefix; ///< scheme and host of the session link, e.g. "https://host"
        std::string session_id;
        std::string output_id;
        std::string midi_output_id;
    };

    /// Prepares the endpoint and counts the client in with the process-wide
    /// sync state. Starts nothing.
    ws_client_recv_t(uint32_t session_index, auth_config_it& config, ws_client_events_recv_t* events,
                     const session_t& session, const options_t& options);
    /// Drops pending discovery replies, closes the connection (1000,
    /// "ws_client_recv_t destroyed"), stops the event loop, joins the network
    /// thread and leaves the sync state. The closing handshake runs for
    /// options_t::close_grace at most, and not at all when begin_close() came
    /// first (the close frame is still queued before the loop stops).
    ~ws_client_recv_t();

    ws_client_recv_t(const ws_client_recv_t&) = delete;
    ws_client_recv_t& operator=(const ws_client_recv_t&) = delete;

    /// Starts one discovery; a reply to an earlier one is dropped from now on.
    void start_connection();
    /// Starts the network thread (once; never after begin_close).
    void start_network_thread();
    /// Any owner thread, once the client is no longer in use: stops reconnecting,
    /// drops pending discovery replies and starts closing (1000, "ws_client_recv_t
    /// destroyed"); a connection still being made is dropped. Returns at once; the
    /// event loop ends when the closing handshake is done.
    void begin_close();
    /// The event loop has ended (or never ran): destroying the client waits for
    /// nothing now.
    bool close_done() const;
    /// How long an owner lets a closing handshake run before it destroys the client.
    std::chrono::milliseconds close_grace() const { return options.close_grace; }
    /// A discovery result (message thread): stored, then the connection (or
    /// the retry) is started on the network thread.
    void start_connection_ws_discovered(const con_recv_t& con);

    // ---- Reads by the owner ---------------------------------------------------------
    /// The outputs in ascending base number.
    std::vector<std::shared_ptr<shared::output_t>> outputs() const;
    /// The session name once received, else "".
    std::string session_name() const;
    std::shared_ptr<decoder_t> decoder() const;
    con_recv_t discovery() const;
    shared::audio_format format() const;
    std::string output_id() const;
    std::string midi_output_id() const;
    std::optional<shared::timecode_frame_rate_t> frame_rate() const;

    // ---- Operations -------------------------------------------------------------------
    /// Sends `text` unchanged as one text frame.
    void send_chat_message(const std::string& text);
    /// Asks the relay for another output's MIDI (when open) and remembers it.
    void change_midi_output(const std::string& id);
    /// Stores the password proof and sends it when the connection is open.
    void set_password(const std::string& password);
    /// Plays another output of the session: tells the relay (when open),
    /// ignores clocks until it confirms, and moves the sync channel.
    void select_output(const std::string& id);
    /// Rebuilds the decoder for a new host rate (kept for later formats).
    /// Returns the replaced decoder (empty when nothing was done); the caller
    /// drops it after its own locks.
    std::shared_ptr<decoder_t> recreate_decoder(double host_rate);
    /// Switches the DAW clock on or off.
    void set_use_sync(bool on);

    // ---- Audio thread -----------------------------------------------------------------
    /// The current decoder for the span of one block: begin_use() once at the block's start,
    /// end_use() at its end. A replaced decoder is not freed while a block holds it.
    audio_decoder_slot_t& audio_decoder() { return audio_decoder_; }
    /// Fills `frames` frames of the host's channels from the decoder. Without
    /// a decoder the buffers are left as they are.
    void take_audio(float* const* channels, unsigned channel_count, unsigned frames, ws_client_recv_time_t time);
    /// The same from a decoder the caller already holds (a copy of decoder()
    /// taken for this block), so the block loads it once.
    void take_audio(decoder_t& decoder, float* const* channels, unsigned channel_count, unsigned frames,
                    ws_client_recv_time_t time);
    /// Empties the decoder's rings (the host (re)starts, the sync switch changed): asks the
    /// decoder for a reset, which its writer makes before the next message; take_audio plays
    /// nothing of what waited. Also while take_audio runs.
    void prepare_to_play();

    const uint32_t session_index;
    const std::string session_id;
    const std::string link_prefix;

    std::atomic<uint32_t> state_bits{0}; ///< rc_state_bit_e
    std::atomic<double> latency{0.5};    ///< seconds
    std::atomic<double> host_rate;       ///< Hz
    std::atomic<bool> muted{false};
    std::atomic<bool> use_sync;
    const bool video_capable;
    /// Monotonic microseconds of the first binary message of the current burst
    /// and of the last one; 0 when a new burst is due. The network thread writes
    /// the second at every message: it has a cache line of its own, so the block's
    /// reads above do not miss each time.
    std::atomic<uint64_t> burst_start_us{0};
    alignas(64) std::atomic<uint64_t> last_arrival_us{0};

private:
    // Connection (network thread).
    websocketpp::lib::shared_ptr<boost::asio::ssl::context> on_tls_init(connection_hdl hdl);
    void on_open(connection_hdl hdl);
    void on_fail(connection_hdl hdl);
    void on_close(connection_hdl hdl);
    void on_message(connection_hdl hdl, endpoint_t::message_ptr message);
    bool on_ping_handler(connection_hdl hdl, std::string payload);
    void connect_discovered(const con_recv_t& con);
    void start_ping_timer();
    void on_ping_timer(const boost::system::error_code& ec, uint64_t generation);
    void start_reconnection_timer();
    void cancel_reconnection_timer();
    void on_reconnection_timer(const boost::system::error_code& ec, uint64_t generation);
    void network_thread_entrypoint();
    void post_on_loop(std::function<void()> task);
    /// Network thread: the warnings take_audio left for it.
    void report_pending_warnings();

    // Messages (network thread).
    void on_text(const std::string& text);
    void on_binary(const std::string& payload);
    void on_audio_format(const nlohmann::json& m);
    void on_s2a_outputs(const nlohmann::json& m);
    void on_s2b_limit_connections_reached(const nlohmann::json& m);
    void on_s2b_requires_password(const nlohmann::json& m);
    void on_s2b_session_verify_result(const nlohmann::json& m);
    void on_s2b_session_name(const nlohmann::json& m);
    void on_s2b_latency(const nlohmann::json& m);
    void on_s2b_muted(const nlohmann::json& m);
    void on_s2b_sync(const nlohmann::json& m);
    void on_chat_message(const nlohmann::json& m);
    void on_s2b_clock_rst_time(const nlohmann::json& m);
    void on_s2b_clock(const nlohmann::json& m);
    void on_s2b_measure_latency(const nlohmann::json& m);
    void on_s2a_disable_remote_recorder(const nlohmann::json& m);
    void on_s2b_output_changed(const nlohmann::json& m);
    void on_s2b_midi_output_changed(const nlohmann::json& m);
    void on_s2b_channel_names_changed(const nlohmann::json& m);
    void on_midi(const nlohmann::json& m);
    void on_s2b_video_format(const nlohmann::json& m);
    void on_s2b_video_was_sought(const nlohmann::json& m);
    void on_s2b_network_warning(const nlohmann::json& m);

    using handler_t = void (ws_client_recv_t::*)(const nlohmann::json&);
    static const std::map<std::string, handler_t>& handlers();

    /// With state_lock held exclusively: `dec` becomes the current decoder
    /// and takes over the old one's tags; a new burst is due. Returns the
    /// replaced decoder.
    std::shared_ptr<decoder_t> install_decoder_locked(const std::shared_ptr<decoder_t>& dec);
    /// With state_lock held exclusively: a new decoder for the current format
    /// at `rate`, when a format was received. Returns the replaced decoder, or
    /// empty when none could be made (the current one stays).
    std::shared_ptr<decoder_t> recreate_decoder_locked(double rate);
    /// Keeps a replaced decoder until no other thread holds it, so that its
    /// rings are never freed on the audio thread.
    void retire_decoder(std::shared_ptr<decoder_t> old);
    void sweep_retired();
    /// Moves the sync channel of this session from one output to another.
    void move_sync_channel(const std::string& from, const std::string& to, const shared::audio_format& format);

    connection_hdl current_hdl() const;
    bool is_current(const connection_hdl& hdl) const;
    error_code send_text(const std::string& text);

    // The endpoint owns the event loop; everything bound to the loop is
    // declared after it, so it is destroyed first.
    endpoint_t endpoint;
    const options_t options;
    auth_config_it& config;
    ws_client_events_recv_t* const events;

    mutable std::mutex hdl_mx;
    connection_hdl connection; ///< guarded by hdl_mx

    std::thread network_thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> close_begun{false};
    mutable std::mutex loop_end_mx;
    std::condition_variable loop_end_cv;
    bool loop_ended = false;   ///< guarded by loop_end_mx
    bool close_queued = false; ///< the loop has run begin_close's task; guarded by loop_end_mx

    // Network thread only.
    std::unique_ptr<boost::asio::steady_timer> reconnection_timer;
    std::unique_ptr<boost::asio::steady_timer> ping_timer;
    uint64_t reconnection_generation = 0;
    uint64_t ping_generation = 0;
    std::string tls_host;

    std::mutex guard_mx;
    std::shared_ptr<discovery_guard_t> discovery_guard; ///< guarded by guard_mx

    // State record, guarded by state_lock.
    mutable std::shared_mutex state_lock;
    con_recv_t discovery_;
    shared::audio_format format_{};
    std::string output_id_;
    std::string midi_output_id_;
    stream_db_t streams;
    std::string session_name_;
    std::string enc_pwd;
    std::shared_ptr<decoder_t> decoder_; ///< atomic shared-pointer operations only
    clock_rst_t audio_clock_rst;
    clock_rst_t midi_clock_rst;

    std::atomic<bool> output_change_pending{false};
    double edit_origin = 0; ///< network thread only
    /// The sender's device rate against its wall clock, measured from the audio clocks and
    /// applied to the MIDI times (network thread only; with follow_sender_clock).
    sender_clock_rate_t sender_rate;
    mutable std::shared_mutex frame_rate_lock;
    std::optional<shared::timecode_frame_rate_t> frame_rate_; ///< guarded by frame_rate_lock

    std::shared_mutex tag_lock;
    std::shared_ptr<decoder_t> tag_decoder;            ///< guarded by tag_lock
    std::shared_ptr<video_tag_processor_t> video_tags; ///< guarded by tag_lock

    std::mutex retired_mx;
    std::vector<std::shared_ptr<decoder_t>> retired; ///< guarded by retired_mx

    // What a block reads of the client beyond the public state, on two cache lines of their own
    // (a block after a pause waits for each line it reads): decoder_ as the audio thread
    // reaches it, and take_audio's state (audio thread; the tag play runs under state_lock
    // shared).
    alignas(64) audio_decoder_slot_t audio_decoder_;
    std::vector<decoder_tag_t> tags;
    double sync_value = 0;
    uint64_t sync_position = 0;
    uint64_t clock_reset_position = 0;
    const decoder_t* clock_reset_decoder = nullptr; ///< whose positions clock_reset_position counts
    /// A reset the time code refused: its offset (seconds) as first reported, kept for the retry.
    bool clock_reset_retry = false;
    double clock_reset_offset_s = 0;
    bool transport_playing = true;
    std::atomic<bool> sync_pending{false};
    bool clock_reset_pending = false;
    std::atomic<int64_t> last_underrun_warning{0}; ///< wall-clock seconds
    /// burst_start_us of the latest burst a pull delivered frames of: only that burst can
    /// underrun. Written by the audio thread alone, and only when it changes.
    std::atomic<uint64_t> played_burst_us{0};
    std::atomic<bool> underrun_warning_pending{false};
};
