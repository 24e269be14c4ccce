#pragma once
// One session the receiver knows: made from an accepted link, owning its
// client while it is connected or connecting.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/sess_n_output.h"

class ws_client_recv_t;

struct sess_info_t : shared::sess_n_output_t
{
    uint32_t id = 0; ///< the session index

    // Written by the session's network thread, read by the window.
    std::atomic<bool> auth_status{false};
    std::atomic<bool> for_authorization{false};
    std::atomic<bool> has_for_authorization{false};
    std::atomic<bool> remote_recorder_disabled{false};

    std::string coordinator_base; ///< "http(s)://" + host; fixed once accepted
    std::string link;             ///< the accepted text; fixed once accepted

    /// Guards the strings that change after the session is made: output_id
    /// (sess_n_output_t), midi_output_id and password. Read them with the getters.
    mutable std::mutex fields_mx;
    std::string midi_output_id;
    std::string password;

    /// Held exclusively while a client is made or dropped.
    std::shared_mutex lock;
    std::shared_ptr<ws_client_recv_t> client; ///< copy it with get_client()

    std::shared_ptr<ws_client_recv_t> get_client() const { return std::atomic_load(&client); }

    std::string get_output_id() const
    {
        std::lock_guard<std::mutex> l(fields_mx);
        return output_id;
    }
    std::string get_midi_output_id() const
    {
        std::lock_guard<std::mutex> l(fields_mx);
        return midi_output_id;
    }
    std::string get_password() const
    {
        std::lock_guard<std::mutex> l(fields_mx);
        return password;
    }
};
