#include "transmitter/talkback/tb_plugin_id.h"

#include <juce_core/juce_core.h>

#include <cstdio>
#include <set>

std::string tb_plugin_id_t::make(bool is_transmitter, const std::string& host_description)
{
    const juce::Uuid uuid;
    const juce::uint8* b = uuid.getRawData();
    char text[40];
    std::snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return std::string(text) + (is_transmitter ? "-t-" : "-r-") + host_description;
}

bool tb_plugin_id_t::set_talkback_plugin_id(const std::string& id)
{
    // Process-wide: two instances restored from one saved state must not
    // report under one id.
    static std::mutex s_tr_ids_mx;
    static std::set<std::string> s_tr_ids;

    // An empty id (a damaged host state) would be shared by every such
    // instance on the machine, so it is refused like a taken one.
    if (id.empty())
        return false;
    std::lock_guard<std::mutex> ids_lock(s_tr_ids_mx);
    if (s_tr_ids.count(id) != 0)
        return get() == id;
    std::lock_guard<std::mutex> lock(m_mx);
    s_tr_ids.erase(m_id);
    s_tr_ids.insert(id);
    m_id = id;
    return true;
}

std::string tb_plugin_id_t::get() const
{
    std::lock_guard<std::mutex> lock(m_mx);
    return m_id;
}
