#pragma once
// The talkback plug-in id of one plug-in instance: its reporter id towards
// the talkback registry. Unique among the instances of one process (both
// transmitters and the receiver of a bundle share the set of ids in use).
//
// The id is written on the thread that builds the instance or restores its
// host state and read on the threads that report, so it is kept behind its
// own small lock; read it with get().

#include <mutex>
#include <string>

class tb_plugin_id_t
{
public:
    // A fresh id: a lower-case UUID, "-t-" (transmitter) or "-r-" (receiver),
    // then the host's description ("Unknown" when the host is not recognised).
    static std::string make(bool is_transmitter, const std::string& host_description);

    // Adopts id unless another instance of this process uses it (or it is
    // empty); the instance then keeps its current id. An adopted id stays
    // taken for the life of the process, also after its instance is gone; the
    // id given up leaves the set. Returns whether id is now this instance's.
    bool set_talkback_plugin_id(const std::string& id);

    std::string get() const;

private:
    mutable std::mutex m_mx;
    std::string m_id;
};
