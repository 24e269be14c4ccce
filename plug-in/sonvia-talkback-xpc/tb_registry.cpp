#include "plug-in/sonvia-talkback-xpc/tb_registry.h"

#include <algorithm>

namespace tb
{

tb_registry_t::entry_t* tb_registry_t::find(const std::string& reporter_id)
{
    for (auto& e : m_entries)
        if (e.info.reporter_id == reporter_id)
            return &e;
    return nullptr;
}

void tb_registry_t::add_reporter(const reporter_info_t& info, con_id_t con)
{
    if (entry_t* e = find(info.reporter_id))
        *e = entry_t{info, con};
    else
        m_entries.push_back(entry_t{info, con});
}

void tb_registry_t::reporter_has_no_session(const std::string& reporter_id)
{
    if (entry_t* e = find(reporter_id))
        e->info.sess_id.reset();
}

void tb_registry_t::reporter_removed(const std::string& reporter_id)
{
    auto it = std::find_if(m_entries.begin(), m_entries.end(),
                           [&](const entry_t& e) { return e.info.reporter_id == reporter_id; });
    if (it != m_entries.end())
        m_entries.erase(it);
}

bool tb_registry_t::connection_closed(con_id_t con)
{
    auto before = m_entries.size();
    m_entries.erase(
        std::remove_if(m_entries.begin(), m_entries.end(), [con](const entry_t& e) { return e.con == con; }),
        m_entries.end());
    m_talkbacks.erase(std::remove(m_talkbacks.begin(), m_talkbacks.end(), con), m_talkbacks.end());
    return m_entries.size() != before;
}

void tb_registry_t::add_talkback(con_id_t con)
{
    m_talkbacks.push_back(con);
}

std::vector<reporter_info_t> tb_registry_t::entries() const
{
    std::vector<reporter_info_t> out;
    out.reserve(m_entries.size());
    for (const auto& e : m_entries)
        out.push_back(e.info);
    return out;
}

nlohmann::json tb_registry_t::sessions() const
{
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : m_entries)
        list.push_back(entry_to_json(e.info));
    return list;
}

} // namespace tb
