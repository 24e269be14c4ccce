/*
 * Moves video records from a free list, through the decoder's tag queue, into a ring of ready ones
 * and back. add_message() fills a record and pushes only its index; process_tags() turns the index
 * of a played tag back into the record and queues it for take_ready(), whose caller gives it back.
 * The pool and the free list each have a mutex, while the ring has none, so process_tags() and
 * take_ready() must not overlap.
 */
#include "receiver/codec/video_tag_processor.h"

#include "common/logger.h"
#include "receiver/codec/decoder.h"

video_tag_processor_t::video_tag_processor_t(decoder_t* dec)
    : decoder(dec), ready_records(c_video_max_ready_records, nullptr)
{
}

void video_tag_processor_t::set_decoder(decoder_t* dec)
{
    decoder = dec;
}

video_tag_processor_t::record_t* video_tag_processor_t::get_free_record()
{
    {
        std::lock_guard<std::mutex> lock(free_mutex);
        if (!free_slots.empty())
        {
            const uint64_t index = free_slots.back();
            free_slots.pop_back();
            // Both paths take free_mutex before pool_mutex; the opposite order in one of them
            // could deadlock.
            std::lock_guard<std::mutex> pool_lock(pool_mutex);
            record_t* record = pool[index].get();
            // Emptied here, on the thread that fills records, rather than where it was given back.
            record->message = nullptr;
            // Clearing keeps the vector's capacity for the next packet. The kind and offset still
            // hold their old values here.
            record->payload.clear();
            return record;
        }
    }
    auto record = std::make_shared<record_t>();
    std::lock_guard<std::mutex> free_lock(free_mutex);
    std::lock_guard<std::mutex> lock(pool_mutex);
    // The index is the record's place in the pool (the third gets 2), so both steps stay under one
    // lock.
    record->index = pool.size();
    pool.push_back(record);
    // Every record can come back at once: giving one back never grows the list.
    free_slots.reserve(pool.size());
    return record.get();
}

void video_tag_processor_t::make_record_free_again(record_t* record)
{
    if (!record)
        return;
    std::lock_guard<std::mutex> lock(free_mutex);
    free_slots.push_back(record->index);
}

void video_tag_processor_t::add_message(const nlohmann::json& message)
{
    record_t* record = get_free_record();
    record->kind = decoder_tag_video_message;
    record->message = message;
    if (decoder)
        decoder->push_tag(decoder_tag_video_message, record->index);
    else
        make_record_free_again(record);
}

video_tag_processor_t::record_t* video_tag_processor_t::record_at(uint64_t index)
{
    // Growing the pool may move its pointers, hence the lock; the record itself stays put, so the
    // result outlives it.
    std::lock_guard<std::mutex> lock(pool_mutex);
    return index < pool.size() ? pool[index].get() : nullptr;
}

void video_tag_processor_t::process_tags(const decoder_tag_t& tag)
{
    if (tag.tag_class != decoder_tag_video_message && tag.tag_class != decoder_tag_video_packet)
        return;
    record_t* record = record_at(tag.value);
    if (!record)
        return;
    if (tag.skipped() && tag.tag_class == decoder_tag_video_packet)
    {
        lgr_dbg(lgr_area_websocket | lgr_area_audio | lgr_area_video,
                "video_tag_processor_t::process_tags - discarding video packets what may have not so good visual "
                "results");
        make_record_free_again(record);
        return;
    }
    record->offset = tag.offset;
    if (ready_count == c_video_max_ready_records)
    {
        make_record_free_again(ready_records[ready_head]);
        ready_head = (ready_head + 1) % c_video_max_ready_records;
        --ready_count;
        lgr_msg(lgr_area_video, "video_tag_processor_t::process_tags_video - video packet lost because nobody takes "
                                "processed ones. It may have sad results");
    }
    // With head 5 and a full ring, slot 5 is freed, head becomes 6, and (6 + 16383) % 16384 puts
    // the new record in slot 5.
    ready_records[(ready_head + ready_count) % c_video_max_ready_records] = record;
    ++ready_count;
}

video_tag_processor_t::record_t* video_tag_processor_t::take_ready()
{
    if (ready_count == 0)
        return nullptr;
    record_t* record = ready_records[ready_head];
    ready_head = (ready_head + 1) % c_video_max_ready_records;
    --ready_count;
    return record;
}
