// plugin_processor_recv_t: start-up, shut-down, buses and the operations the
// session core leaves to the processor. The audio callback is in
// plugin_processor_recv_block.cpp.

#include "receiver/plugin/plugin_processor_recv.h"

#include <cmath>
#include <ctime>
#include <unistd.h>

#include "common/config.h"
#include "common/host_utils.h"
#include "common/logger.h"
#include "common/shared_utils.h"
#include "receiver/sync/sync.h"

namespace
{
/// The stream latency is bounded by the client (at most 10 s); the latency
/// reported to the host is bounded again so rate x latency fits an int.
constexpr double c_max_reported_latency_s = 10.0;

int detect_host_type(const rc_processor_options_t& o)
{
    return o.host_type >= 0 ? o.host_type : int(juce::PluginHostType().type);
}

std::string host_description(const rc_processor_options_t& o)
{
    if (o.host_type >= 0)
        return o.host_description.empty() ? std::string("Unknown") : o.host_description;
    return juce::PluginHostType().getHostDescription();
}
} // namespace

std::atomic<uint64_t>& plugin_processor_recv_t::plugin_instance_counter()
{
    static std::atomic<uint64_t> s_plugin_instance{0};
    return s_plugin_instance;
}

plugin_processor_recv_t::plugin_processor_recv_t(rc_processor_options_t options)
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), false)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), false)),
      base_rc_processor_t(options.core), host_type(detect_host_type(options)),
      host_path(options.host_type >= 0 ? options.host_path : juce::PluginHostType::getHostPath().toStdString()),
      wall_clock_s(options.wall_clock_s ? options.wall_clock_s : [] { return int64_t(std::time(nullptr)); })
{
    // Every instance reads the file again, so a later one sees edits made since.
    g_config.set(config_t::read_from_file());
    const std::shared_ptr<const config_t> cfg = g_config.get();
    log_file_path = lgr_start_instance(*cfg, "receiver.sonvia", plugin_instance_counter());
    use_sync.store(cfg->sync);
    set_midi_latency(cfg->midi_latency);
    expose_latency_to_daw = cfg->expose_latency_to_daw;

    // The time code starts switched off, at 30 fps to the plug-in's own port.
    mtc_generator = std::make_shared<mtc_generator_t>(this, cfg->mtc_averaging, midi_clock);
    mtc_generator->update_settings(mtc_settings_t{});
    mtc_generator->stop();

    load_gui_settings();

    daw_tag = shared::make_daw_tag(config_t::machine_id(), static_cast<long long>(::getpid()) + 114);
    create_midi_output_device(1, false);
    set_talkback_plugin_id(tb_plugin_id_t::make(false, host_description(options)));

    meter = std::make_shared<mtr::meter_info_t>();
    recorder = std::make_shared<audio_recorder_t>(this);
    player = std::make_shared<audio_player_t>(this);
}

plugin_processor_recv_t::~plugin_processor_recv_t()
{
    // The clients' network threads call this object's overrides (received MIDI, latency,
    // samples) until they stop: they go before anything those overrides use, and before the
    // object's type starts changing under them.
    release_sessions();
    if (sync_user)
        kx_sync_cx().sync_daw_user_remove(daw_tag, this);
    // The generator's sink is this object: its thread ends before anything it
    // touches, and switched off it cannot be started again by a session that
    // connects meanwhile.
    mtc_settings_t off = mtc_generator->settings();
    off.is_on = false;
    mtc_generator->update_settings(off);
    mtc_generator->stop();
    // The port's send thread first, then the port.
    received_midi->close_midi_output_device();
    // processBlock has stopped: the player and the recorder may go (the
    // recorder finishes its take on its own thread first).
    player.reset();
    recorder.reset();
    window_rows.clear();
    lgr_flush();
}

bool plugin_processor_recv_t::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    if (layouts.inputBuses.isEmpty())
        return true;
    const juce::AudioChannelSet in = layouts.getMainInputChannelSet();
    if (in.isDisabled())
        return true;
    const int limit = shared::is_ableton_host(host_type, host_path) ? 2 : 16;
    if (in.size() > limit)
        return false;
    return !layouts.outputBuses.isEmpty() && layouts.getMainOutputChannelSet() == in;
}

// The receiver's editor defines it in the binaries that carry the window (the factory objects
// of receiver/editor); elsewhere the processor has no window.
juce::AudioProcessorEditor* make_rc_editor(plugin_processor_recv_t& processor) __attribute__((weak));

bool plugin_processor_recv_t::hasEditor() const
{
    return make_rc_editor != nullptr;
}

juce::AudioProcessorEditor* plugin_processor_recv_t::createEditor()
{
    return make_rc_editor != nullptr ? make_rc_editor(*this) : nullptr;
}

uint32_t plugin_processor_recv_t::accept_session_link(const std::string& link, const std::string& midi_output_id)
{
    remove_session(cur_session_id.load());
    const uint32_t id = base_rc_processor_t::accept_session_link(link, midi_output_id);
    cur_session_id.store(id);
    invalidate_audio_session(); // the audio thread may hold the old session's copy
    for_each_listener([id](processor_recv_events_t& l) { l.session_bound(id); });
    return id;
}

void plugin_processor_recv_t::set_use_sync(bool on)
{
    if (use_sync.exchange(on) == on)
        return;
    if (const std::shared_ptr<ws_client_recv_t> client = get_ws(cur_session_id.load()))
    {
        client->set_use_sync(on);
        // What was queued was timed by the other clock: playback restarts from what arrives
        // next. The audio thread notices the reset at its next pull.
        client->prepare_to_play();
    }
}

void plugin_processor_recv_t::latency_has_changed(uint32_t index, double seconds)
{
    base_rc_processor_t::latency_has_changed(index, seconds);
    if (!expose_latency_to_daw)
        return;
    if (!std::isfinite(seconds) || seconds < 0)
        return;
    const double rate = getSampleRate();
    if (!(rate > 0 && rate <= 384000.0))
        return;
    setLatencySamples(int(rate * std::min(seconds, c_max_reported_latency_s)));
}
