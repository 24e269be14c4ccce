// Timed tags: play positions, skipping, migration to a replacing decoder and
// the video records that travel as tags.

#include "receiver/codec/decoder.h"
#include "receiver/codec/video_tag_processor.h"

#include "tests/receiver/codec/decoder_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace decoder_test;

namespace
{
// Input and output both run at 48 kHz mono, so the tests count written and pulled frames on one
// scale.
std::shared_ptr<decoder_t> make(uint32_t tags = c_decoder_all_tags)
{
    auto dec = decoder_create(make_format(c_raw, 48000, 1, 16), 48000, 1.0);
    // One bit per tag class, set before the first push because push_tag drops a class whose bit is
    // clear.
    dec->enabled_tags = tags;
    return dec;
}

// Decodes on the calling thread, so the frames can be pulled as soon as this returns. The sample
// value is irrelevant, as the tests look only at tags.
void write(decoder_t& dec, int frames)
{
    const auto message = pcm16_message(1, frames, [](int, int) { return 1; });
    dec.decode_impl(message.data(), message.size());
}

// The audio is thrown away; the pull matters for moving the play position and handing back the
// tags it reaches.
void pull(decoder_t& dec, int frames)
{
    outputs_t out(1, frames);
    dec.pull(out.ptrs.data(), 1, static_cast<unsigned>(frames));
}
} // namespace

TEST(decoder_tags, a_tag_comes_back_in_the_pull_that_reaches_it_with_its_offset)
{
    auto dec = make();
    write(*dec, 9800);
    // 20 pulls of 490 frames play all 9800, so the next pull starts at 9800 and not at zero, which
    // keeps offset and position apart.
    for (int i = 0; i < 9800 / 490; ++i)
        pull(*dec, 490);
    write(*dec, 200);
    // A tag takes the position where writing stands: 9800 + 200 = 10000. The pull from 9800
    // reaches it 200 frames in.
    dec->push_tag(decoder_tag_sync, 42);
    write(*dec, 1000);
    EXPECT_TRUE(dec->processed_tags.empty());
    pull(*dec, 512); // 9800 .. 10312
    ASSERT_EQ(dec->processed_tags.size(), 1u);
    const decoder_tag_t& tag = dec->processed_tags[0];
    EXPECT_FALSE(tag.skipped());
    EXPECT_EQ(tag.offset, 200u);
    EXPECT_EQ(tag.position, 10000u);
    EXPECT_EQ(tag.value, 42u);
}

TEST(decoder_tags, disabled_classes_are_not_queued)
{
    auto none = make(0);
    none->push_tag(decoder_tag_sync, 1);
    EXPECT_TRUE(none->tag_queue.empty());
    auto sync_only = make(1u << decoder_tag_sync);
    sync_only->push_tag(decoder_tag_clock_reset, 1);
    sync_only->push_tag(decoder_tag_sync, 1);
    EXPECT_EQ(sync_only->tag_queue.size(), 1u);
}

TEST(decoder_tags, a_replacing_decoder_takes_over_handed_back_and_queued_tags)
{
    auto old = make();
    // Pushed before any audio, this tag stands at position 0. The two below stand at 100, beyond
    // the 50 frames pulled, and so stay queued.
    old->push_tag(decoder_tag_sync, 1);
    write(*old, 100);
    old->push_tag(decoder_tag_clock_reset, 2);
    old->push_tag(decoder_tag_sync, 3);
    pull(*old, 50); // hands back the first
    ASSERT_EQ(old->processed_tags.size(), 1u);

    auto fresh = make();
    // Tags already handed back come first and keep their state; those still queued follow in push
    // order, marked skipped with offset 0.
    fresh->migrate_tags_from(old);
    EXPECT_TRUE(old->processed_tags.empty());
    EXPECT_TRUE(old->tag_queue.empty());
    ASSERT_EQ(fresh->processed_tags.size(), 3u);
    EXPECT_EQ(fresh->processed_tags[0].value, 1u);
    EXPECT_FALSE(fresh->processed_tags[0].skipped());
    EXPECT_EQ(fresh->processed_tags[1].value, 2u);
    EXPECT_EQ(fresh->processed_tags[2].value, 3u);
    EXPECT_TRUE(fresh->processed_tags[1].skipped() && fresh->processed_tags[2].skipped());
    EXPECT_EQ(fresh->processed_tags[1].offset, 0u);
}

// The audio thread never waits for a tag lock: a pull that finds the queue
// busy leaves its tags for the next pull.
TEST(decoder_tags, a_busy_queue_postpones_the_hand_back)
{
    auto dec = make();
    dec->push_tag(decoder_tag_sync, 5);
    write(*dec, 1000);
    std::atomic<bool> locked{false}, release{false};
    std::thread holder(
        [&]
        {
            std::lock_guard<std::mutex> lock(dec->queue_mutex);
            locked = true;
            while (!release)
                std::this_thread::yield();
        });
    // Without this wait the pull could take the mutex before the holder does and hand the tag back
    // at once.
    while (!locked)
        std::this_thread::yield();
    // The lock is let go only after this returns, so a pull that waited for it would hang the
    // test.
    pull(*dec, 100);
    EXPECT_TRUE(dec->processed_tags.empty());
    release = true;
    holder.join();
    // This pull starts at frame 100, past the tag's position 0, yet the late tag still counts as
    // played, not skipped.
    pull(*dec, 100);
    ASSERT_EQ(dec->processed_tags.size(), 1u);
    EXPECT_FALSE(dec->processed_tags[0].skipped());
}

TEST(decoder_tags, handed_back_tags_are_capped_when_nobody_fetches_them)
{
    auto dec = make();
    // The queue itself holds fewer: it is handed back whenever it is full.
    for (size_t i = 0; i < c_decoder_max_processed_tags + 10; ++i)
    {
        dec->push_tag(decoder_tag_sync, i);
        if ((i + 1) % c_decoder_max_queued_tags == 0)
            dec->discard_tags();
    }
    // Hands back the remainder after the last full batch. With ten tags more than the cap, values
    // 0 to 9 fall out and 10 is at the front.
    dec->discard_tags();
    ASSERT_EQ(dec->processed_tags.size(), c_decoder_max_processed_tags);
    EXPECT_EQ(dec->processed_tags.front().value, 10u); // the newest are kept
}

TEST(video_tag_processor, records_travel_as_tags_and_are_reused)
{
    auto dec = make();
    // The processor gets a raw pointer, so the decoder is declared first and outlives it.
    video_tag_processor_t video(dec.get());
    video.add_message({{"a", 1}});
    auto* packet = video.get_free_record();
    packet->kind = decoder_tag_video_packet;
    packet->payload = {1, 2, 3};
    // Only the record's index travels in the tag; the payload stays in the pool. add_message
    // queues its own tag, while a packet's is pushed by hand once filled.
    dec->push_tag(decoder_tag_video_packet, packet->index);
    write(*dec, 10);
    pull(*dec, 10);
    ASSERT_EQ(dec->processed_tags.size(), 2u);
    for (const auto& tag : dec->processed_tags)
        video.process_tags(tag);
    auto* first = video.take_ready();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->kind, decoder_tag_video_message);
    EXPECT_EQ(first->message["a"], 1);
    EXPECT_EQ(video.take_ready(), packet);
    EXPECT_EQ(video.take_ready(), nullptr);
    video.make_record_free_again(first);
    video.make_record_free_again(packet);
    EXPECT_EQ(video.get_free_record(), packet); // last freed, first reused
    EXPECT_TRUE(packet->payload.empty());

    // A skipped packet is dropped and freed; an index outside the pool is ignored.
    decoder_tag_t skipped;
    skipped.tag_class = decoder_tag_video_packet;
    skipped.flags = c_decoder_tag_skipped;
    skipped.value = first->index;
    video.process_tags(skipped);
    skipped.value = 999;
    video.process_tags(skipped);
    EXPECT_EQ(video.take_ready(), nullptr);
}
