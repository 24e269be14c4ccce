/*
 * Decides whether texts may go into a relay request's URL and headers. unfit_relay_request_value
 * checks the address through unfit_relay_address, then the session id, the output id and the
 * header values, and stops at the first failure. The checks compare single bytes with ASCII ranges
 * and never alter the text. Bytes above 0x7f therefore fail in the URL parts but pass in header
 * values.
 */
#include "common/url_text.h"

namespace shared
{
namespace
{
// Not std::isalnum and friends: their answers depend on the locale the host runs with.
bool is_ascii_letter(char ch)
{
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

bool is_ascii_digit(char ch)
{
    return ch >= '0' && ch <= '9';
}

bool is_hex_digit(char ch)
{
    return is_ascii_digit(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

bool is_port(std::string_view text)
{
    // Five digits at most keep value below 100000, so it cannot overflow before the range test.
    // Leading zeros count towards the five: "00080" is port 80, "000080" is refused.
    if (text.empty() || text.size() > 5)
        return false;
    unsigned value = 0;
    for (const char ch : text)
    {
        if (!is_ascii_digit(ch))
            return false;
        value = value * 10 + unsigned(ch - '0');
    }
    return value >= 1 && value <= 65535;
}

constexpr size_t c_max_host_length = 255;
} // namespace

bool has_control_chars(std::string_view text)
{
    for (const char ch : text)
    {
        // Where char is signed, UTF-8 bytes are negative and would pass for control characters
        // without this cast.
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
        const bool word = is_ascii_letter(ch) || is_ascii_digit(ch) || ch == '_' || ch == '-';
        if (!word)
            return false;
    }
    return true;
}

bool is_usable_scheme(std::string_view proto)
{
    if (proto.empty() || !is_ascii_letter(proto.front()))
        return false;
    for (const char ch : proto)
        if (!is_ascii_letter(ch) && !is_ascii_digit(ch) && ch != '+' && ch != '-' && ch != '.')
            return false;
    return true;
}

bool is_usable_host(std::string_view host)
{
    if (host.empty() || host.size() > c_max_host_length)
        return false;
    std::string_view name = host;
    std::string_view port;
    // Kept apart from the port text so that "host:" counts as having an empty port, which is_port
    // refuses, and not as having none.
    bool has_port = false;
    if (host.front() == '[')
    {
        const size_t close = host.find(']');
        // In "[]" the closing bracket is at index 1, so a position below 2 means there is no
        // address between the brackets.
        if (close == std::string_view::npos || close < 2)
            return false;
        // Tests characters only, not the grammar of an address. A zone such as "%eth0" is refused
        // for its '%'.
        for (const char ch : host.substr(1, close - 1))
            if (!is_hex_digit(ch) && ch != ':' && ch != '.')
                return false;
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty())
        {
            if (rest.front() != ':')
                return false;
            has_port = true;
            port = rest.substr(1);
        }
        return !has_port || is_port(port);
    }
    // Splits at the first colon. An IPv6 address without brackets fails either way: "::1" leaves
    // an empty name, and "fe80::1" leaves ":1" as the port.
    const size_t colon = host.find(':');
    if (colon != std::string_view::npos)
    {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
        has_port = true;
    }
    if (name.empty())
        return false;
    for (const char ch : name)
        if (!is_ascii_letter(ch) && !is_ascii_digit(ch) && ch != '-' && ch != '_' && ch != '.')
            return false;
    return !has_port || is_port(port);
}

bool is_usable_path_segment(std::string_view segment)
{
    if (segment.empty() || segment == "." || segment == "..")
        return false;
    constexpr std::string_view others = "-._~!$&'()*+,;=:@";
    for (const char ch : segment)
        if (!is_ascii_letter(ch) && !is_ascii_digit(ch) && others.find(ch) == std::string_view::npos)
            return false;
    return true;
}

bool is_usable_path_root(std::string_view root)
{
    while (!root.empty())
    {
        // Takes one segment per round. "connections/b2s/" yields "connections" and "b2s", then an
        // empty rest ends the loop. A leading or doubled '/' yields an empty segment, which is
        // refused.
        const size_t slash = root.find('/');
        if (!is_usable_path_segment(root.substr(0, slash)))
            return false;
        if (slash == std::string_view::npos)
            break;
        root.remove_prefix(slash + 1);
    }
    return true;
}

const char* unfit_relay_address(std::string_view proto, std::string_view host, std::string_view ws_root)
{
    if (!is_usable_scheme(proto))
        return "proto";
    if (!is_usable_host(host))
        return "host";
    if (!is_usable_path_root(ws_root))
        return "ws_root";
    return nullptr;
}

const char* unfit_relay_request_value(const relay_request_values_t& values)
{
    if (const char* unfit = unfit_relay_address(values.proto, values.host, values.ws_root))
        return unfit;
    if (!is_usable_path_segment(values.session_id))
        return "session id";
    // The flag excuses only an empty id; one that is present is checked whatever the flag says.
    if (!(values.output_id.empty() && values.output_id_may_be_empty) && !is_usable_output_id(values.output_id))
        return "output id";
    for (const auto& header : values.header_values)
        if (has_control_chars(header.second))
            return header.first;
    return nullptr;
}
} // namespace shared
