#pragma once
// Video records carried through a decoder as tags: a record is filled on the
// network thread, its pool index travels in a tag of class 3 (JSON message)
// or 4 (packet bytes), and when playback reaches the tag the record, with the
// tag's frame offset, becomes ready to be handed out. Records are pooled for
// the life of the client and reused.
//
// The receiver announces no video capability, so no video records arrive;
// the path is kept so a relay that sends them anyway is handled safely.

#include "receiver/codec/decoder_tag.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

class decoder_t;

/// Most ready records kept when nobody hands them out.
constexpr size_t c_video_max_ready_records = 16384;

class video_tag_processor_t
{
public:
    struct record_t
    {
        uint64_t index = 0;
        uint16_t kind = 0; ///< decoder_tag_video_message or decoder_tag_video_packet
        uint32_t offset = 0;
        std::vector<uint8_t> payload;
        nlohmann::json message;
    };

    explicit video_tag_processor_t(decoder_t* decoder);

    /// Points the processor at the client's new decoder (not owned).
    void set_decoder(decoder_t* decoder);

    /// A free record from the pool, or a new one appended to it.
    record_t* get_free_record();
    /// Returns the record to the pool (its contents are dropped when it is
    /// next taken, on that thread). Never allocates.
    void make_record_free_again(record_t* record);
    /// Queues a copy of a JSON message as a class-3 tag in the decoder.
    void add_message(const nlohmann::json& message);

    /// A played tag of class 3 or 4: a skipped packet frees its record, any
    /// other record becomes ready with the tag's offset. Unknown indices are ignored.
    void process_tags(const decoder_tag_t& tag);

    /// Takes the oldest ready record, or null when there is none. The caller
    /// frees it with make_record_free_again after use.
    record_t* take_ready();

private:
    record_t* record_at(uint64_t index);

    decoder_t* decoder = nullptr;
    std::vector<std::shared_ptr<record_t>> pool;
    std::mutex pool_mutex;
    std::vector<uint64_t> free_slots;
    std::mutex free_mutex;
    /// Ready records, oldest first: a ring of fixed size made once, so that
    /// playback (the audio thread) never allocates here.
    std::vector<record_t*> ready_records;
    size_t ready_head = 0;
    size_t ready_count = 0;
};
