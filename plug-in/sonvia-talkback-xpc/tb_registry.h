#pragma once
// The talkback registry: the session reports of every plug-in instance of the
// user, in the order they first appeared, and the connections of the talkback
// clients that want the list.
//
// One reporter id may be reported over several connections at once: the same
// project open in two hosts restores the same id in both. The list shows the
// latest report of each id; the others are kept so that when one host goes,
// the entry of a host still running stays (with that host's last report).
//
// Pure bookkeeping, no I/O: the service calls it from its single event loop
// and pushes the list itself whenever an operation says the list changed.

#include "plug-in/sonvia-talkback-xpc/talkback_protocol.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tb
{

// Identifies one accepted connection for the life of the service.
using con_id_t = std::uint64_t;

class tb_registry_t
{
public:
    // Records a report made over connection con; it becomes the one listed for
    // its reporter id. A known reporter id keeps its position; otherwise the
    // entry is appended. The list must be pushed afterwards.
    void add_reporter(const reporter_info_t& info, con_id_t con);

    // The report of that reporter made over con loses its session id; name,
    // address and flag stay so talkback clients still list the reporter.
    // Reports made over other connections, and unknown ids, are left alone
    // (the list is pushed all the same).
    void reporter_has_no_session(const std::string& reporter_id, con_id_t con);

    // Withdraws the report of that reporter made over con. The entry goes when
    // no other connection reports it; otherwise the latest remaining report is
    // listed.
    void reporter_removed(const std::string& reporter_id, con_id_t con);

    // The connection closed: every report made over it is withdrawn as above,
    // and it leaves the talkback list (a connection may have been both).
    // Returns whether a report went, i.e. whether the list must be pushed.
    bool connection_closed(con_id_t con);

    // Registers con as a talkback client. A connection that registers twice is
    // listed twice and so sent every list twice.
    void add_talkback(con_id_t con);

    const std::vector<con_id_t>& talkbacks() const { return m_talkbacks; }

    // The session list, in registry order.
    std::vector<reporter_info_t> entries() const;
    nlohmann::json sessions() const;

private:
    struct entry_t
    {
        // Never empty; one report per connection, the latest last (the listed one).
        std::vector<std::pair<con_id_t, reporter_info_t>> reports;

        const reporter_info_t& listed() const { return reports.back().second; }
        reporter_info_t* report_of(con_id_t con);
        // Whether con had a report here.
        bool withdraw(con_id_t con);
    };

    entry_t* find(const std::string& reporter_id);

    std::vector<entry_t> m_entries;
    std::vector<con_id_t> m_talkbacks;
};

} // namespace tb
