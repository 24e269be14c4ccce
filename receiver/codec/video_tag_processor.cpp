#include "receiver/codec/video_tag_processor.h"

#include "common/logger.h"
#include "receiver/codec/decoder.h"

video_tag_processor_t::video_tag_processor_t(decoder_t* dec) : decoder(dec) {}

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
            std::lock_guard<std::mutex> pool_lock(pool_mutex);
            return pool[index].get();
        }
    }
    std::lock_guard<std::mutex> lock(pool_mutex);
    auto record = std::make_shared<record_t>();
    record->index = pool.size();
    pool.push_back(record);
    return record.get();
}

void video_tag_processor_t::make_record_free_again(record_t* record)
{
    if (!record)
        return;
    record->message = nullptr;
    record->payload.clear();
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
    ready_records.push_back(record);
    if (ready_records.size() > c_video_max_ready_records)
    {
        make_record_free_again(ready_records.front());
        ready_records.pop_front();
        lgr_msg(lgr_area_video, "video_tag_processor_t::process_tags_video - video packet lost because nobody takes "
                                "processed ones. It may have sad results");
    }
}

video_tag_processor_t::record_t* video_tag_processor_t::take_ready()
{
    if (ready_records.empty())
        return nullptr;
    record_t* record = ready_records.front();
    ready_records.pop_front();
    return record;
}
