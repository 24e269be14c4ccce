#include "common/shared_utils.h"

#include "common/string_utils.h"

#include <cctype>
#include <cstdio>

namespace shared
{
std::string plugin_version_string()
{
    static const std::string s_init = [] {
        char buf[64];
        snprintf(buf, sizeof buf, "%d.%02d.%s", 2, 136, "20250718");
        return std::string(buf);
    }();
    return s_init;
}

std::string gen_session_id(const std::string& a, const std::string& b)
{
    std::string text = a + b;
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return sha256_hex(text).substr(0, 32);
}

std::string make_daw_tag(const std::string& machine_id, long long pid)
{
    return sha256_hex(machine_id).substr(0, 8) + std::to_string(pid);
}
} // namespace shared
