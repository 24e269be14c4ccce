// The recordings side of the controller: the recordings list and its choice, the record, play
// and stop controls, the block the transmitter can put on recording, the transmission time and
// the take's waveform.

#include <chrono>

#include "gui_components/panels/message.h"
#include "receiver/editor/base_rc_editor.h"
#include "receiver/editor/mtc_panel.h" // the display colours
#include "receiver/editor/rc_recordings.h"

namespace
{
/// The time display belongs to the time code while a frame came less than this long ago.
constexpr int64_t c_mtc_hold_ms = 500;
/// The waveform view's repaint period while it shows something live.
constexpr int c_wave_form_period_ms = 40;

int64_t wall_clock_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void set_alpha(juce::Component& c, float alpha)
{
    if (c.getAlpha() != alpha)
        c.setAlpha(alpha);
}
} // namespace

void base_rc_editor_t::show_records(const juce::String& file_name)
{
    auto& box = controls.recorded_files;
    box.clear(juce::sendNotificationAsync);

    std::vector<std::string> names = list_recordings(get_recordings_folder());
    // The take being recorded is the newest file; it is not a take to choose yet.
    const audio_recorder_t* recorder = core.get_recorder();
    if (recorder != nullptr && recorder->record_request() && !names.empty())
        names.pop_back();
    for (size_t i = 0; i < names.size(); ++i)
        box.addItem(juce::String::fromUTF8(names[i].c_str()), static_cast<int>(i) + 1);

    const int pick = pick_recording(names, file_name.toStdString());
    if (pick >= 0)
        box.setSelectedId(pick + 1, juce::sendNotificationAsync);
}

void base_rc_editor_t::choose_recording()
{
    auto& box = controls.recorded_files;
    const juce::String name = box.getText();
    const juce::File folder = get_recordings_folder();
    // With nothing chosen the folder itself stands for the take: the player drops what it held.
    const juce::File path = name.isEmpty() ? folder : folder.getChildFile(name);
    const bool in_folder = name.isEmpty() || path.getParentDirectory() == folder;
    if (in_folder && path.exists())
    {
        if (audio_player_t* player = core.get_player())
        {
            if (name != player->loaded_file_name())
            {
                // The last take's picture goes at once; the new one's follows as it is made.
                controls.wave_form.set_thumbnail({});
                if (name.isEmpty())
                    player->load(juce::File());
                else
                    player->load_file(name);
            }
            player->set_play_state(false);
        }
        return;
    }
    message_t::launch("The file doesn't exist. Updating the file list.", &box, false, {0, 0}, juce::Colours::black);
    update_records({}, false);
    box.setSelectedId(box.getNumItems(), juce::sendNotificationAsync);
    controls.wave_form.repaint();
}

void base_rc_editor_t::show_recorder_player_state()
{
    auto& c = controls;
    const audio_player_t* player = core.get_player();
    const audio_recorder_t* recorder = core.get_recorder();
    const bool playing = player != nullptr && player->is_playing();
    const bool connected = core.uistate(session()).connected;
    const bool recording = recorder != nullptr && recorder->record_request();

    c.rec.setToggleState(connected ? recording : playing, juce::dontSendNotification);
    c.play_btn.setVisible(!playing && !connected);
    c.rec_btn.setVisible(connected && !recording);
    c.stop_btn.setVisible(playing || recording);
    c.meter.start_meter(playing || connected);

    auto& wf = c.wave_form;
    wf.recording = recording;
    wf.connected = connected;
    wf.playing = playing;
    wf.enable_optimized_drawing(playing || connected);
    if (playing || connected)
        wf.startTimer(c_wave_form_period_ms);
    else
        wf.stopTimer();
    wf.repaint();
    c.rec.repaint();
    if (recording && connected)
    {
        if (!isTimerRunning(record_timer_id))
            startTimer(record_timer_id, record_timer_period_ms);
    }
    else
        stopTimer(record_timer_id);
}

void base_rc_editor_t::show_disable_remote_recorder()
{
    auto& c = controls;
    const uint32_t s = session();
    const std::shared_ptr<sess_info_t> info = core.get_sess_info(s);
    const bool blocked = info != nullptr && info->remote_recorder_disabled.load();
    bool greyed = false;
    if (blocked)
    {
        const std::shared_ptr<ws_client_recv_t> ws = core.get_ws(s);
        const bool connected = ws && (ws->state_bits.load() & rc_state_connected) == rc_state_connected;
        c.blocked_recorder.setVisible(connected);
        if (connected)
        {
            audio_recorder_t* recorder = core.get_recorder();
            if (recorder != nullptr && recorder->record_request())
            {
                recorder->set_record_request(false);
                recorder->stop_recording();
                recorder_player_state_changed(s != 0);
            }
            greyed = true;
        }
    }
    else
        c.blocked_recorder.setVisible(false);
    c.rec.setEnabled(!greyed);
    set_alpha(c.rec, greyed ? 128.0f / 255.0f : 1.0f);
}

void base_rc_editor_t::show_time(const std::string& time_text)
{
    auto& c = controls;
    if (wall_clock_ms() <= core.get_last_mtc_frame_ms() + c_mtc_hold_ms)
        return; // the time code owns the labels
    if (c.mtc_recent)
    {
        c.mtc_recent = false;
        for (label_t* l : {&c.play_head_position, &c.mtc_play_head_position})
            l->setColour(juce::Label::textColourId, juce::Colour(c_mtc_idle_colour));
    }
    const juce::String text = juce::String::fromUTF8(time_text.c_str());
    c.play_head_position.setText(text, juce::dontSendNotification);
    if (c.mtc_play_head_position.isShowing())
        c.mtc_play_head_position.setText(text, juce::dontSendNotification);
}

void base_rc_editor_t::show_wave_form(const thumbnail_buffer_t& buffer)
{
    controls.wave_form.set_thumbnail(buffer);
}
