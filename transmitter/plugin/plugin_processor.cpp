// plugin_processor_t: construction, shut-down, buses and the small host-facing
// operations. The audio callback is in plugin_processor_block.cpp, the sender
// thread in plugin_processor_send.cpp.

#include "transmitter/plugin/plugin_processor.h"

#include <unistd.h>

#include "common/config.h"
#include "common/host_utils.h"
#include "common/logger.h"
#include "common/shared_utils.h"
#include "transmitter/talkback/tb_plugin_id.h"

tr_host_info_t tr_host_info_t::current()
{
    const juce::PluginHostType detected;
    tr_host_info_t h;
    h.type = int(detected.type);
    h.path = juce::PluginHostType::getHostPath().toStdString();
    h.description = detected.getHostDescription();
    return h;
}

std::atomic<uint64_t>& plugin_processor_t::plugin_instance_counter()
{
    static std::atomic<uint64_t> s_plugin_instance{0};
    return s_plugin_instance;
}

juce::AudioProcessor::BusesProperties plugin_processor_t::make_buses(bool is_instrument)
{
    if (is_instrument)
        return BusesProperties()
            .withOutput("Output", juce::AudioChannelSet::stereo(), true)
            .withInput("Sidechain", juce::AudioChannelSet::stereo(), true);
    return BusesProperties()
        .withInput("Input", juce::AudioChannelSet::stereo(), true)
        .withOutput("Output", juce::AudioChannelSet::stereo(), true);
}

plugin_processor_t::plugin_processor_t(plugin_processor_options_t options)
    : juce::AudioProcessor(make_buses(options.instrument)), base_tr_processor_t(), instrument(options.instrument),
      last_time_text_at(std::chrono::steady_clock::now() - std::chrono::milliseconds(33)),
      host(options.host ? *options.host : tr_host_info_t::current()), send_gate(options.send_gate),
      steady_now(options.steady_now), outbox(options.outbox_bytes)
{
    // The session core builds its talkback reporter and its clients from these.
    talkback_socket_path = options.talkback_socket_path;
    client_options = options.client_options;
    // The sender thread runs the clients' network loops (frames go out as it sends them).
    sender = tr_sender_t::shared();
    client_options.net_driver = sender->net_driver();

    // Every instance reads the file again, so a later one sees edits made since.
    g_config.set(config_t::read_from_file());
    // Old log files go first, then this instance's file becomes the bundle's target (and
    // tells of a broken "config.json").
    log_file_path = lgr_start_instance(*g_config.get(), "transmitter.sonvia", plugin_instance_counter());

    init_base();

    daw_tag = shared::make_daw_tag(config_t::machine_id(), static_cast<long long>(::getpid()));
    set_talkback_plugin_id(tb_plugin_id_t::make(true, host.description));

    sender->add(send_source);
}

plugin_processor_t::~plugin_processor_t()
{
    lgr_flush();
    // The sender holds client copies and calls into the session core: it lets
    // go of this instance before any of that goes.
    sender->remove(send_source);
    send_state.client.reset();
    // The client's handlers (run by the sender thread) and its reconnect timer call this
    // object's overrides: the client goes while they are still this object's.
    delete_ws(false);
    sender.reset();
    window_rows.clear();
    daw_tag.clear();
    log_file_path.clear();
}

const juce::String plugin_processor_t::getName() const
{
    return instrument ? "Sonvia Instrument" : "Sonvia";
}

bool plugin_processor_t::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const juce::AudioChannelSet in = layouts.getMainInputChannelSet();
    const int n = in.size();
    // Live offers every channel count to a plug-in that accepts it; a track there is stereo.
    if (shared::is_ableton_host(host.type, host.path) ? n > 2 : n > 16)
        return false;
    return layouts.getMainOutputChannelSet() == in;
}

int plugin_processor_t::getTotalNumInputChannels() const
{
    const int n = juce::AudioProcessor::getTotalNumInputChannels();
    return channel_subset.load() && n > 1 ? 2 : n;
}

uint64_t plugin_processor_t::get_channel_mask() const
{
    const juce::AudioProcessor::Bus* bus = getBusCount(true) > 0 ? getBus(true, 0) : nullptr;
    const juce::AudioChannelSet set = bus ? bus->getCurrentLayout() : juce::AudioChannelSet();
    uint64_t mask = 0;
    const bool discrete = set.isDiscreteLayout();
    if (!discrete)
        for (const auto type : set.getChannelTypes())
            if (type >= 1 && type <= 64)
                mask |= uint64_t(1) << (type - 1);
    lgr_dbg(lgr_area_audio, "plugin_processor_t::get_channel_mask: value = %d, names = %s%s", int(mask),
            set.getSpeakerArrangementAsString().toRawUTF8(), discrete ? ", layout is discrete." : ".");
    lgr_flush();
    return mask;
}

void plugin_processor_t::connection_status_changed()
{
    const std::shared_ptr<ws_client_t> c = client();
    if (!c || !c->connected.load() || !c->authorised.load())
        clock_ref_set.store(false);
    base_tr_processor_t::connection_status_changed();
}
