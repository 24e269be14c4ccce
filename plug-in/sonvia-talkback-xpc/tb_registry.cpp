/*
 * Keeps one entry per reporter id, found by linear search, and inside it one report per connection
 * with the newest at the back. Adding, withdrawing and closing all work through
 * entry_t::withdraw(), and an entry left without reports must be erased before anything calls
 * listed(), which reads the last element. The two list methods copy the listed reports out, so
 * callers hold no references into the registry.
 */
#include "plug-in/sonvia-talkback-xpc/tb_registry.h"

#include <algorithm>

namespace tb
{

reporter_info_t* tb_registry_t::entry_t::report_of(con_id_t con)
{
    for (auto& [c, info] : reports)
        if (c == con)
            return &info;
    return nullptr;
}

bool tb_registry_t::entry_t::withdraw(con_id_t con)
{
    auto it = std::find_if(reports.begin(), reports.end(), [con](const auto& r) { return r.first == con; });
    if (it == reports.end())
        return false;
    reports.erase(it);
    return true;
}

tb_registry_t::entry_t* tb_registry_t::find(const std::string& reporter_id)
{
    for (auto& e : m_entries)
        if (e.listed().reporter_id == reporter_id)
            return &e;
    return nullptr;
}

void tb_registry_t::add_reporter(const reporter_info_t& info, con_id_t con)
{
    entry_t* e = find(info.reporter_id);
    if (e == nullptr)
    {
        m_entries.push_back(entry_t{{{con, info}}});
        return;
    }
    // Withdrawing first keeps one report per connection and moves this one to the back: with
    // reports from connections 1 and 2, a new one from 1 leaves the order 2, 1.
    e->withdraw(con);
    e->reports.emplace_back(con, info);
}

void tb_registry_t::reporter_has_no_session(const std::string& reporter_id, con_id_t con)
{
    if (entry_t* e = find(reporter_id))
        if (reporter_info_t* report = e->report_of(con))
            report->sess_id.reset();
}

void tb_registry_t::reporter_removed(const std::string& reporter_id, con_id_t con)
{
    entry_t* e = find(reporter_id);
    if (e == nullptr || !e->withdraw(con) || !e->reports.empty())
        return;
    // The pointer from find() points into the vector's storage, so its distance from data() is the
    // entry's index.
    m_entries.erase(m_entries.begin() + (e - m_entries.data()));
}

bool tb_registry_t::connection_closed(con_id_t con)
{
    bool withdrawn = false;
    // withdraw() stands left of the || so that it still runs for later entries once one report has
    // gone.
    for (auto& e : m_entries)
        withdrawn = e.withdraw(con) || withdrawn;
    m_entries.erase(
        std::remove_if(m_entries.begin(), m_entries.end(), [](const entry_t& e) { return e.reports.empty(); }),
        m_entries.end());
    m_talkbacks.erase(std::remove(m_talkbacks.begin(), m_talkbacks.end(), con), m_talkbacks.end());
    return withdrawn;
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
        out.push_back(e.listed());
    return out;
}

nlohmann::json tb_registry_t::sessions() const
{
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : m_entries)
        list.push_back(entry_to_json(e.listed()));
    return list;
}

} // namespace tb
