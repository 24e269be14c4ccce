#pragma once
// Key of one received stream: the session and the transmitter output it
// comes from.

#include <string>
#include <tuple>

namespace shared
{
struct sess_n_output_t
{
    std::string sess_id;
    std::string output_id;

    /// Session ids compared as byte strings (a shorter prefix first), then output ids.
    bool operator<(const sess_n_output_t& other) const
    {
        return std::tie(sess_id, output_id) < std::tie(other.sess_id, other.output_id);
    }
};
} // namespace shared
