#pragma once
// The talkback registry: the session reports of every plug-in instance of the
// user, in the order they first appeared, and the connections of the talkback
// clients that want the list.
//
// Pure bookkeeping, no I/O: the service calls it from its single event loop
// and pushes the list itself whenever an operation says the list changed.

#include "plug-in/sonvia-talkback-xpc/talkback_protocol.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tb
{

// Identifies one accepted connection for the life of the service.
using con_id_t = std::uint64_t;

class tb_registry_t
{
public:
    // Records an entry reported over connection con. An entry with the same
    // reporter id is replaced in place, so a reporter keeps its position;
    // otherwise the entry is appended. The list must be pushed afterwards.
    void add_reporter(const reporter_info_t& info, con_id_t con);

    // The first entry of that reporter loses its session id; name, address and
    // flag stay so talkback clients still list the reporter. Unknown ids
    // change nothing (the list is pushed all the same).
    void reporter_has_no_session(const std::string& reporter_id);

    // Removes the first entry of that reporter, if any.
    void reporter_removed(const std::string& reporter_id);

    // The connection closed: every entry reported over it goes, and it leaves
    // the talkback list (a connection may have been both). Returns whether an
    // entry went, i.e. whether the list must be pushed.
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
        reporter_info_t info;
        con_id_t con;
    };

    entry_t* find(const std::string& reporter_id);

    std::vector<entry_t> m_entries;
    std::vector<con_id_t> m_talkbacks;
};

} // namespace tb
