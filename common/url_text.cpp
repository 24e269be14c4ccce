#include "common/url_text.h"

namespace shared
{
bool has_control_chars(std::string_view text)
{
    for (const char ch : text)
    {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f)
            return true;
    }
    return false;
}

bool is_usable_output_id(std::string_view id)
{
    if (id.empty() || id.size() > c_max_output_id_length)
        return false;
    for (const char ch : id)
    {
        // Not std::isalnum: its answer depends on the locale the host runs with.
        const bool word =
            (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_' || ch == '-';
        if (!word)
            return false;
    }
    return true;
}
} // namespace shared
