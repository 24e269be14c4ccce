/*
 * Supplies the plug-ins' version text, and ids cut from SHA-256 digests of their inputs.
 */
#include "common/shared_utils.h"

#include "common/string_utils.h"

#include <cstdio>

namespace shared
{
std::string plugin_version_string()
{
    // Concurrent first calls wait for one initialisation, as C++ requires for local statics; later
    // calls only copy the string.
    static const std::string s_init = []
    {
        char buf[64];
        snprintf(buf, sizeof buf, "%d.%02d.%s", 2, 136, "20250718");
        return std::string(buf);
    }();
    return s_init;
}

std::string gen_session_id(const std::string& a, const std::string& b)
{
    return sha256_hex(to_lower(a + b)).substr(0, 32);
}

std::string make_daw_tag(const std::string& machine_id, long long pid)
{
    return sha256_hex(machine_id).substr(0, 8) + std::to_string(pid);
}
} // namespace shared
