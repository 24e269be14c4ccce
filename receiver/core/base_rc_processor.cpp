// base_rc_processor_t: sessions, connections, the window snapshot, talkback
// reporting and the GUI settings file. Client events and the listener
// identity are in base_rc_processor_events.cpp.

#include "receiver/core/base_rc_processor.h"

#include <thread>

#include "common/audio_block_code.h"
#include "common/config.h"
#include "common/logger.h"
#include "receiver/core/rc_session_link.h"
#include "receiver/recorder/record_file.h"

namespace
{
std::atomic<uint32_t> s_sess_info_id_generator{0};
} // namespace

base_rc_processor_t::base_rc_processor_t(rc_core_options_t options) : core_options(std::move(options))
{
    midi_devices = core_options.midi_devices ? core_options.midi_devices : make_system_midi_devices();
    midi_clock = core_options.midi_clock ? core_options.midi_clock : wall_clock_t(wall_clock_now);
    mtc_ext_output = std::make_unique<mtc_ext_output_t>(midi_devices);
    received_midi = std::make_unique<received_midi_t>(midi_devices, midi_clock);
    reporter = core_options.talkback_socket_path.empty()
                   ? std::make_unique<tb_session_reporter_t>()
                   : std::make_unique<tb_session_reporter_t>(core_options.talkback_socket_path);
}

base_rc_processor_t::~base_rc_processor_t()
{
    // Normally stopped by the plug-in object already; the thread must be gone
    // before the sessions its sink looks at.
    if (mtc_generator)
        mtc_generator->stop();
    {
        std::lock_guard<std::mutex> lock(talkback_mx);
        reporter->report_removal(talkback_plugin_id.get(), talkback_registered);
    }
    save_gui_settings();
    {
        // The clients' network threads report status changes until the sessions go below:
        // from here on they find no reporter.
        std::lock_guard<std::mutex> lock(talkback_mx);
        reporter.reset();
    }

    release_sessions();
    mtc_ext_output->delete_mtc_out_ext_device();
}

void base_rc_processor_t::release_sessions()
{
    std::map<uint32_t, std::shared_ptr<sess_info_t>> gone;
    {
        std::unique_lock<std::shared_mutex> lock(sessions_lock);
        gone.swap(sessions);
    }
    for (auto& [index, info] : gone)
        drop_client(*info);
    gone.clear();
    releaser.release_all();
}

std::shared_ptr<ws_client_recv_t> base_rc_processor_t::make_client(uint32_t index,
                                                                   const ws_client_recv_t::session_t& session,
                                                                   const ws_client_recv_t::options_t& options)
{
    const std::shared_ptr<const config_t> cfg = g_config.get();
    // The client keeps a reference to its configuration; the process-wide one
    // may be replaced meanwhile, so it holds its own copy alive through the deleter.
    auto holder = std::make_shared<config_t>(*cfg);
    std::shared_ptr<ws_client_recv_t> client(new ws_client_recv_t(index, *holder, this, session, options),
                                             [holder](ws_client_recv_t* c) { delete c; });
    client->start_connection();
    client->start_network_thread();
    return client;
}

void base_rc_processor_t::drop_client(sess_info_t& info)
{
    std::shared_ptr<ws_client_recv_t> old;
    {
        std::unique_lock<std::shared_mutex> lock(info.lock);
        old = std::atomic_exchange(&info.client, std::shared_ptr<ws_client_recv_t>());
    }
    invalidate_audio_session();
    releaser.release(std::move(old));
}

void base_rc_processor_t::invalidate_audio_session()
{
    audio_session_t gone;
    // The audio thread holds the flag for one block at most and never waits for it. Waiting
    // reads the flag only: a write would take its line from the block that holds it.
    while (audio_session_busy.load(std::memory_order_relaxed) ||
           audio_session_busy.exchange(true, std::memory_order_acquire))
        std::this_thread::yield();
    gone = std::move(audio_session);
    audio_session = audio_session_t{};
    audio_session_valid = false;
    audio_session_busy.store(false, std::memory_order_release);
    // A client its session still holds is let go here (never the last reference); one
    // dropped or replaced meanwhile goes to the releaser, which keeps one reference per
    // client, so the copy its dropper hands in too is no second entry.
    if (gone.info && gone.client && gone.info->get_client() == gone.client)
        return;
    releaser.release(std::move(gone.client));
}

SONVIA_AUDIO_BLOCK_CODE const audio_session_t* base_rc_processor_t::hold_audio_session(uint32_t index, uint64_t now_us)
{
    if (audio_session_busy.exchange(true, std::memory_order_acquire))
        return nullptr;
    if (!audio_session_valid || audio_session.index != index)
    {
        // After a change the copy is empty: nothing is let go here. Another index without a
        // change in between is the processor's own mistake; the old copy is kept then.
        if (audio_session_valid && (audio_session.info || audio_session.client))
        {
            audio_session_busy.store(false, std::memory_order_release);
            return nullptr;
        }
        audio_session.index = index;
        audio_session.info = get_sess_info(index);
        audio_session.client = audio_session.info ? audio_session.info->get_client() : nullptr;
        audio_session_valid = true;
    }
    block_now_us.store(now_us, std::memory_order_relaxed);
    block_session.store(&audio_session, std::memory_order_relaxed);
    return &audio_session;
}

SONVIA_AUDIO_BLOCK_CODE void base_rc_processor_t::release_audio_session()
{
    block_session.store(nullptr, std::memory_order_relaxed);
    audio_session_busy.store(false, std::memory_order_release);
}

uint32_t base_rc_processor_t::accept_session_link(const std::string& link, const std::string& midi_output_id)
{
    auto info = std::make_shared<sess_info_t>();
    info->id = ++s_sess_info_id_generator;
    rc_link_t parsed;
    if (rc_parse_session_link(link, parsed))
    {
        info->coordinator_base = parsed.coordinator_base;
        info->sess_id = parsed.sess_id;
        info->output_id = parsed.output_id;
        info->midi_output_id = parsed.output_id;
        info->link = link;
    }
    else
        lgr_msg(lgr_area_info, "base_rc_processor_t::accept_session_link - the text is no session link\n");
    if (!midi_output_id.empty())
        info->midi_output_id = midi_output_id;
    const uint32_t id = info->id;
    {
        std::unique_lock<std::shared_mutex> lock(sessions_lock);
        sessions[id] = std::move(info);
    }
    invalidate_audio_session();
    return id;
}

void base_rc_processor_t::remove_session(uint32_t index)
{
    std::shared_ptr<sess_info_t> gone;
    {
        std::unique_lock<std::shared_mutex> lock(sessions_lock);
        auto it = sessions.find(index);
        if (it != sessions.end())
        {
            gone = std::move(it->second);
            sessions.erase(it);
        }
    }
    // The record may still be held by a window; its client goes to the
    // releaser now, so whoever lets go last frees no client.
    if (gone)
        drop_client(*gone);
    else
        invalidate_audio_session();
    uint32_t expected = index;
    midi_session_id.compare_exchange_strong(expected, 0);
    expected = index;
    // Out of sessions_lock: stopping the generator joins its thread, whose
    // sink looks sessions up.
    if (mtcg_session_id.compare_exchange_strong(expected, 0) && mtc_generator)
        mtc_generator->set_source_connected(false);
}

void base_rc_processor_t::set_mtcg_session_id(uint32_t index)
{
    mtcg_session_id.store(index);
    update_mtc_source(index);
}

void base_rc_processor_t::update_mtc_source(uint32_t index)
{
    if (!mtc_generator || index != mtcg_session_id.load())
        return;
    const std::shared_ptr<ws_client_recv_t> client = get_ws(index);
    const bool connected = client && (client->state_bits.load() & rc_state_connected) == rc_state_connected;
    mtc_generator->set_source_connected(connected);
}

juce::MidiDeviceInfo base_rc_processor_t::create_mtc_out_ext_device(const mtc_settings_t& settings)
{
    return mtc_ext_output->create_mtc_out_ext_device(settings,
                                                     [this](const juce::String& name)
                                                     {
                                                         const std::string text = name.toStdString();
                                                         for_each_listener([&](processor_recv_events_t& l)
                                                                           { l.mtc_open_midi_device_error(text); });
                                                     });
}

void base_rc_processor_t::delete_mtc_out_ext_device()
{
    mtc_ext_output->delete_mtc_out_ext_device();
}

void base_rc_processor_t::start_connection(uint32_t index)
{
    const std::shared_ptr<sess_info_t> info = get_sess_info(index);
    if (!info)
        return;
    ws_client_recv_t::options_t options = core_options.client_options;
    options.use_sync = is_sync_used();
    options.host_rate = getSampleRate() > 0 ? getSampleRate() : 48000.0;
    options.video_capable = is_video_capable();
    options.follow_sender_clock = g_config.get()->audio_clock_drift_compensation;

    std::unique_lock<std::shared_mutex> lock(info->lock);
    ws_client_recv_t::session_t session;
    session.link_prefix = info->coordinator_base;
    session.session_id = info->sess_id;
    session.output_id = info->get_output_id();
    session.midi_output_id = info->get_midi_output_id();
    std::shared_ptr<ws_client_recv_t> client = make_client(index, session, options);
    std::shared_ptr<ws_client_recv_t> old = std::atomic_exchange(&info->client, client);
    lock.unlock();
    invalidate_audio_session();
    releaser.release(std::move(old));
    if (client)
        client->set_password(info->get_password());
}

void base_rc_processor_t::stop_connection(uint32_t index)
{
    if (const std::shared_ptr<sess_info_t> info = get_sess_info(index))
        drop_client(*info);
    remove_session(index);
    connection_status_changed(index);
    stream_has_changed(index, {}, {});
}

std::shared_ptr<ws_client_recv_t> base_rc_processor_t::get_ws(uint32_t index) const
{
    const std::shared_ptr<sess_info_t> info = get_sess_info(index);
    return info ? info->get_client() : nullptr;
}

std::shared_ptr<sess_info_t> base_rc_processor_t::get_sess_info(uint32_t index) const
{
    std::shared_lock<std::shared_mutex> lock(sessions_lock);
    auto it = sessions.find(index);
    return it == sessions.end() ? nullptr : it->second;
}

std::vector<uint32_t> base_rc_processor_t::session_indices() const
{
    std::vector<uint32_t> out;
    std::shared_lock<std::shared_mutex> lock(sessions_lock);
    for (const auto& item : sessions)
        out.push_back(item.first);
    return out;
}

rc_uistate_t base_rc_processor_t::uistate(uint32_t index) const
{
    rc_uistate_t st;
    const std::shared_ptr<sess_info_t> info = get_sess_info(index);
    if (!info)
        return st;
    const std::shared_ptr<ws_client_recv_t> client = info->get_client();
    con_recv_t con;
    uint32_t bits = 0;
    if (client)
    {
        con = client->discovery();
        st.session_name = client->session_name();
        bits = client->state_bits.load();
        st.outputs_count = int(client->outputs().size());
        st.latency = client->latency.load();
        st.muted = client->muted.load();
        if (bits & rc_state_format)
            st.audio_format = client->format();
    }
    st.is_authorized =
        (!info->for_authorization.load() && info->has_for_authorization.load()) ? true : info->auth_status.load();
    st.connected = client && (bits & rc_state_connected) == rc_state_connected;
    st.connecting = client && !st.connected;
    st.disconnected = !st.connecting && !st.connected;
    st.remote_recorder_disabled = info->remote_recorder_disabled.load();
    st.has_session_name = !st.session_name.empty();
    st.update_available = con.update_available;
    st.waiting = con.waiting;
    st.password_required = (bits & rc_state_pwd_required) != 0;
    st.wrong_password = (bits & rc_state_pwd_rejected) != 0;
    st.update_link = con.update_link;
    st.relay_host = con.host;

    if (con.update_available)
    {
        st.status = con.update_message;
        st.is_error = con.update_mandatory;
    }
    else if (con.error)
    {
        st.status = con.error_text;
        st.is_error = true;
    }
    else if (st.wrong_password)
    {
        st.status = "wrong password!";
        st.is_error = true;
    }
    else if (st.connected)
        st.status = (bits & rc_state_pwd_accepted) ? "connected, session password matches" : "connected";
    else if (st.connecting)
    {
        const bool limit = (bits & rc_state_listener_limit) != 0;
        st.status = limit ? "connection limit reached" : "Waiting for Transmitter";
        st.is_error = limit;
    }
    else
        st.status = "disconnected";
    return st;
}

void base_rc_processor_t::connection_status_changed(uint32_t index)
{
    // The time code runs only while its source session is connected.
    update_mtc_source(index);
    for_each_listener([&](processor_recv_events_t& l) { l.connection_status_changed(index); });

    const std::shared_ptr<sess_info_t> info = get_sess_info(index);
    if (!info)
        return;
    const std::shared_ptr<ws_client_recv_t> client = info->get_client();
    const bool connected = client && (client->state_bits.load() & rc_state_connected) == rc_state_connected;
    const std::string name = client ? client->session_name() : std::string();
    std::lock_guard<std::mutex> lock(talkback_mx);
    if (reporter)
        reporter->report_status(talkback_plugin_id.get(), false, talkback_registered, connected && !name.empty(),
                                info->sess_id, name, info->coordinator_base);
}

void base_rc_processor_t::set_talkback_plugin_id(const std::string& id)
{
    talkback_plugin_id.set_talkback_plugin_id(id);
}

void base_rc_processor_t::add_listener(processor_recv_events_t* listener)
{
    std::unique_lock<std::shared_mutex> lock(listeners_lock);
    listeners.insert(listener);
}

void base_rc_processor_t::remove_listener(processor_recv_events_t* listener)
{
    std::unique_lock<std::shared_mutex> lock(listeners_lock);
    listeners.erase(listener);
}

// ---- Saved sessions and the GUI settings file -------------------------------------------

std::vector<std::pair<std::string, std::string>> base_rc_processor_t::get_session_list() const
{
    std::lock_guard<std::mutex> lock(session_list_lock);
    return session_list;
}

void base_rc_processor_t::set_session_list(std::vector<std::pair<std::string, std::string>> list)
{
    std::lock_guard<std::mutex> lock(session_list_lock);
    session_edits.replaced(session_list, list);
    session_list = std::move(list);
}

// The saved-session menu names its entries by text, not by position: the list can change
// (a connection moves its entry to the front) while the menu is open, so an index taken from
// the menu would address another entry.
std::string base_rc_processor_t::saved_session_link(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(session_list_lock);
    for (const auto& [n, link] : session_list)
        if (n == name)
            return link;
    return {};
}

bool base_rc_processor_t::erase_saved_session(const std::string& name)
{
    std::lock_guard<std::mutex> lock(session_list_lock);
    for (auto it = session_list.begin(); it != session_list.end(); ++it)
        if (it->first == name)
        {
            session_edits.remove(*it);
            session_list.erase(it);
            return true;
        }
    return false;
}

void base_rc_processor_t::save_gui_settings()
{
    if (gui_settings_unread.load())
        return; // said once, when it was read
    using edits_t = decltype(session_edits);
    edits_t::pending_t edits;
    uint64_t id_mark = 0, name_mark = 0;
    rc_gui_settings_update(
        gui_settings_path(),
        [&](const rc_gui_settings_t* stored)
        {
            // Marks before values: a change made in between is carried again next time.
            id_mark = user_id_change.pending();
            name_mark = user_name_change.pending();
            rc_gui_settings_t ours;
            {
                std::lock_guard<std::mutex> lock(session_list_lock);
                edits = session_edits.pending();
                ours.session_list = session_list;
            }
            {
                std::lock_guard<std::mutex> lock(identity_mx);
                ours.user_id = user_id;
                ours.user_name = user_name;
            }
            if (stored == nullptr)
                return ours;
            rc_gui_settings_t s = *stored;
            edits_t::replay(edits, s.session_list);
            if (id_mark != 0)
                s.user_id = ours.user_id;
            if (name_mark != 0)
                s.user_name = ours.user_name;
            return s;
        },
        [&]
        {
            {
                std::lock_guard<std::mutex> lock(session_list_lock);
                session_edits.written(edits);
            }
            user_id_change.written(id_mark);
            user_name_change.written(name_mark);
        });
}

void base_rc_processor_t::load_gui_settings()
{
    rc_gui_settings_t s;
    s.user_name = get_user_name();
    rc_gui_settings_read_e outcome = rc_gui_settings_read_e::ok;
    const bool read = rc_gui_settings_read(gui_settings_path(), s, &outcome);
    gui_settings_unread.store(outcome == rc_gui_settings_read_e::unreadable);
    if (!read)
        return;
    {
        // What the file holds is no change of this instance's.
        std::lock_guard<std::mutex> lock(session_list_lock);
        session_list = std::move(s.session_list);
    }
    std::lock_guard<std::mutex> lock(identity_mx);
    user_id = s.user_id;
    user_name = s.user_name;
}

// ---- Recorder and player -----------------------------------------------------------------

void base_rc_processor_t::update_records(const juce::String& file_name)
{
    // A take the recorder ended by itself (a write failed) also turned recording off, which the
    // windows show from the recorder's state.
    for_each_listener(
        [&](processor_recv_events_t& l)
        {
            l.update_records(file_name, false);
            l.recorder_player_state_changed(false);
        });
}

juce::File base_rc_processor_t::get_record_file()
{
    record_source_t src;
    std::shared_ptr<sess_info_t> info;
    {
        std::shared_lock<std::shared_mutex> lock(sessions_lock);
        if (!sessions.empty())
            info = sessions.begin()->second;
    }
    if (info)
    {
        src.has_session = true;
        const std::shared_ptr<ws_client_recv_t> client = info->get_client();
        if (client)
        {
            src.session_name = juce::String::fromUTF8(client->session_name().c_str());
            src.connected = (client->state_bits.load() & rc_state_connected) == rc_state_connected;
            const std::string out = client->output_id();
            for (const auto& o : client->outputs())
                if (o && o->id == out)
                    src.output_name = juce::String::fromUTF8(o->name.c_str());
        }
    }
    return ::get_record_file(src);
}

void base_rc_processor_t::draw_audio_thumbnails(thumbnail_buffer_t* buffer)
{
    // No bars (a take just chosen, refused or shorter than a bar) is a picture too: the
    // windows drop the last take's.
    const thumbnail_buffer_t none;
    for_each_listener([&](processor_recv_events_t& l) { l.draw_wave_form(buffer != nullptr ? *buffer : none); });
}

void base_rc_processor_t::recorder_player_state_changed()
{
    for_each_listener([&](processor_recv_events_t& l) { l.recorder_player_state_changed(false); });
}
