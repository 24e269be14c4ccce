#pragma once
// The player's owner and the host's audio callback, as the player tests stand in for them.

#include "receiver/recorder/audio_player.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

struct fake_owner_t : audio_player_helper_t
{
    std::atomic<int> state_changes{0};
    std::atomic<int> pictures{0};
    void update_playhead(const std::string&) override {}
    void draw_audio_thumbnails(thumbnail_buffer_t* buffer) override
    {
        if (buffer != nullptr)
            ++pictures;
    }
    void recorder_player_state_changed() override { ++state_changes; }
};

/// The processor's audio callback while a recording plays: C = the player's channel count,
/// the player renders into the block's channels.
struct block_t
{
    std::vector<std::vector<float>> data;
    std::vector<float*> ptrs;
    block_t(int channels, int frames) : data((size_t)channels, std::vector<float>((size_t)frames, 9.0f))
    {
        for (auto& d : data)
            ptrs.push_back(d.data());
    }
    /// The frames that came from the take.
    int render(audio_player_t& player)
    {
        for (auto& d : data)
            std::fill(d.begin(), d.end(), 0.0f); // the processor clears its outputs first
        return player.render(ptrs.data(), player.num_channels(), (int)data[0].size());
    }
};
