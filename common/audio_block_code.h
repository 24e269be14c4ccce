#pragma once
// SONVIA_AUDIO_BLOCK_CODE marks a function that runs in every audio block.
//
// Between two blocks the audio thread sleeps, and whatever else runs on its core meanwhile
// pushes the block's code out of the caches: a block pays for each cache line and page of
// code it touches. GCC places functions marked hot in .text.hot, which the linker gathers
// in one run, so the block's own functions share a few pages and lines instead of being
// spread over the whole binary. Mark only what an ordinary block runs.
//
// SONVIA_RARELY(condition) marks a branch that an ordinary block does not take (silence, an
// error, a change): GCC moves its code out of the block's run, so the lines an ordinary block
// fetches after the pause are fewer and fuller.

#if defined(__GNUC__)
#define SONVIA_AUDIO_BLOCK_CODE __attribute__((hot))
#define SONVIA_RARELY(condition) __builtin_expect(!!(condition), 0)
#else
#define SONVIA_AUDIO_BLOCK_CODE
#define SONVIA_RARELY(condition) (condition)
#endif
