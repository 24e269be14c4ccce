#pragma once
// What the host's play-head reports, as the stream may use it.
//
// Every value of the stream's messages is a number a receiver can read, whatever the host
// passes: a position, tempo, edit origin or loop point that is not a finite number counts as
// not given. A host that passes no process context, for one, leaves the framework dividing a
// position of 0 by a rate of 0.
//
// Positions may be negative: a count-in plays before the project's start.

#include <juce_audio_basics/juce_audio_basics.h>

juce::AudioPlayHead::PositionInfo finite_host_position(const juce::AudioPlayHead::PositionInfo& given);
