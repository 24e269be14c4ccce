/*
 * Takes a pasted session link apart into its parts with one regular expression, and joins such
 * parts into a link again.
 */
#include "receiver/core/rc_session_link.h"

#include <regex>

namespace
{
// Compiled once, on the first call, which rc_parse_session_link makes inside its try block, so a
// regex_error from compiling also ends as "no link". Callers rely on the group numbers: 1 is the
// "s" of https, 2 the host, 3 the session id, 6 the output id.
const std::regex& link_pattern()
{
    static const std::regex s_pattern(R"(http(s?)\:\/\/(\S+?)\/\S+sess_id=(\w+)(.*?)(\#(\w*))?\s*$)",
                                      std::regex::ECMAScript | std::regex::icase);
    return s_pattern;
}
} // namespace

bool rc_parse_session_link(const std::string& text, rc_link_t& out)
{
    out = {};
    if (text.size() > c_max_link_length)
        return false;
    std::smatch m;
    try
    {
        if (!std::regex_search(text, m, link_pattern()))
            return false;
    }
    catch (const std::regex_error&)
    {
        return false; // too complex for the engine: no link
    }
    const std::string scheme = m[1].length() > 0 ? "https" : "http";
    out.coordinator_base = scheme + "://" + m[2].str();
    out.sess_id = m[3].str();
    out.output_id = m[6].matched ? m[6].str() : std::string();
    return true;
}

std::string rc_make_session_link(const std::string& coordinator_base, const std::string& sess_id,
                                 const std::string& output_id)
{
    if (coordinator_base.empty() || sess_id.empty())
        return {};
    return coordinator_base + "/sessions/?sess_id=" + sess_id + "#" + output_id;
}
