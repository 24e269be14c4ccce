// The receiver's host-state document: writing, checked reading and the
// reconnection rule.

#include "receiver/core/rc_host_state.h"

#include <cstdio>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "common/state_block.h"

using nlohmann::json;

namespace
{
constexpr uint32_t c_area = lgr_area_ui | lgr_area_info;
// A phrase number this much higher marks an "enc_password" held one character per byte.
constexpr unsigned c_byte_form = 16;

// The position in each table is the numeric code kept in the state, while the document holds the
// name. Reordering entries would change what a code means, and the bounds and defaults in
// rc_host_state_text (4 and 3 here, 3 and 1 for the outputs) depend on these tables too.
const char* const c_fps_names[] = {"24", "25", "30d", "30"};
const char* const c_output_names[] = {"mtc_out_daw", "mtc_out_int_device", "mtc_out_ext_device"};

// A state that does not have the document's shape. Its text names the key and
// never quotes a value.
class rc_host_state_error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Being noreturn, it lets the checks below fall through to their return without an else.
[[noreturn]] void fail(const std::string& key, const char* what)
{
    throw rc_host_state_error("\"" + key + "\" " + what);
}

// Null means the key is absent. The pointer refers into the object passed in, so it must not
// outlive the parsed document.
const json* find(const json& object, const char* key)
{
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The type is checked before get, because the library's own type error would reach the log as
// "unexpected error" without naming the key.
std::string as_string(const json& v, const char* key)
{
    if (!v.is_string())
        fail(key, "is not a string");
    return v.get<std::string>();
}

bool as_bool(const json& v, const char* key)
{
    if (!v.is_boolean())
        fail(key, "is not a boolean");
    return v.get<bool>();
}

// Integers pass as well: a latency stored as 1 reads as 1.0.
double as_number(const json& v, const char* key)
{
    if (!v.is_number())
        fail(key, "is not a number");
    return v.get<double>();
}

int64_t as_integer(const json& v, const char* key, int64_t lo = std::numeric_limits<int64_t>::min(),
                   int64_t hi = std::numeric_limits<int64_t>::max())
{
    // A number written with a fraction or exponent, such as 5.0, parses as floating point and is
    // refused here.
    if (!v.is_number_integer())
        fail(key, "is not an integer");
    // Values above the signed range are stopped before the conversion: 9223372036854775808 would
    // otherwise turn into the lowest int64_t and pass the default limits.
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
        fail(key, "is out of range");
    const int64_t i = v.get<int64_t>();
    if (i < lo || i > hi)
        fail(key, "is out of range");
    return i;
}

// An unknown name gives an empty result, not an error, so one unfamiliar setting does not cost the
// whole state. "30d" gives 2.
template <size_t N>
std::optional<int32_t> code_of(const std::string& name, const char* const (&names)[N])
{
    for (size_t i = 0; i < N; ++i)
        if (name == names[i])
            return int32_t(i);
    return std::nullopt;
}

// A strict check, since password_text uses it to decide whether bytes can go into JSON unchanged.
// An empty string passes.
bool is_utf8(const std::string& s)
{
    size_t i = 0;
    while (i < s.size())
    {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t extra = 0;
        uint32_t cp = 0;
        if (c < 0x80)
        {
            ++i;
            continue;
        }
        // 0xc0 and 0xc1 could begin nothing but overlong forms, 0x80 to 0xbf are continuation
        // bytes, and leads above 0xf4 lie beyond U+10FFFF; all of them end in the last branch.
        if (c >= 0xc2 && c <= 0xdf)
            extra = 1, cp = c & 0x1f;
        else if (c >= 0xe0 && c <= 0xef)
            extra = 2, cp = c & 0x0f;
        else if (c >= 0xf0 && c <= 0xf4)
            extra = 3, cp = c & 0x07;
        else
            return false;
        // i + extra is the index of the sequence's last byte, so reaching size means it is cut
        // off: a two-byte lead at index 4 of a 5-byte string fails.
        if (i + extra >= s.size())
            return false;
        for (size_t k = 1; k <= extra; ++k)
        {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80)
                return false;
            // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29
            // = 0xE9.
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Refuses overlong forms, such as E0 80 80 for zero, along with surrogates and values past
        // U+10FFFF. Two-byte overlongs were already excluded by their lead byte.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += extra + 1;
    }
    return true;
}

// The scrambled bytes as a JSON-safe text (see the header).
std::string password_text(const std::string& enc)
{
    // Valid UTF-8 is kept as it stands. password_bytes tells the two forms apart by the first byte
    // alone, so this form must not begin with a byte from 16 to 22.
    if (is_utf8(enc))
        return enc;
    std::string out;
    for (size_t i = 0; i < enc.size(); ++i)
    {
        unsigned b = static_cast<unsigned char>(enc[i]);
        // Only the first byte carries the mark: a leading 3 is stored as 0x13, and the remaining
        // bytes keep their values.
        if (i == 0)
            b += c_byte_form;
        if (b < 0x80)
            out += char(b);
        else
        {
            // Writes the byte as the character of the same number: 0xE9 becomes C3 A9, and 0xFF
            // becomes C3 BF.
            out += char(0xc0 | (b >> 6));
            out += char(0x80 | (b & 0x3f));
        }
    }
    return out;
}

// Reverses password_text; a byte-form text holding a character above U+00FF is broken.
std::string password_bytes(const std::string& text)
{
    if (text.empty())
        return text;
    const auto first = static_cast<unsigned char>(text[0]);
    // Seven marked values count as the byte form, 16 to 22, standing for 0 to 6. A text with
    // another first byte was stored unchanged and is returned as it is.
    if (first < c_byte_form || first >= c_byte_form + 7)
        return text;
    std::string out(1, char(first - c_byte_form));
    for (size_t i = 1; i < text.size(); ++i)
    {
        const auto c = static_cast<unsigned char>(text[i]);
        // C2 and C3 are the leads of U+0080 to U+00FF, so each such pair folds back into one byte:
        // C3 A9 gives 0xC0 | 0x29 = 0xE9. The ++i consumes the second byte, whose form needs no
        // check because the JSON parser has already refused invalid UTF-8.
        if (c < 0x80)
            out += char(c);
        else if ((c == 0xc2 || c == 0xc3) && i + 1 < text.size())
            out += char(((c & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3f));
        else
            fail("enc_password", "is not a scrambled password");
    }
    return out;
}

// An absent key leaves its field unset, and so does an unknown fps or output name; a value of the
// wrong type throws and rejects the whole state.
rc_host_state_mtc_t read_mtc(const json& m)
{
    rc_host_state_mtc_t s;
    if (const json* v = find(m, "is_on"))
        s.is_on = as_bool(*v, "mtc.is_on");
    if (const json* v = find(m, "fps"))
        s.fps = code_of(as_string(*v, "mtc.fps"), c_fps_names);
    if (const json* v = find(m, "offset_frames"))
        s.offset_frames = as_integer(*v, "mtc.offset_frames", std::numeric_limits<int32_t>::min(),
                                     std::numeric_limits<int32_t>::max());
    if (const json* v = find(m, "output"))
        s.output = code_of(as_string(*v, "mtc.output"), c_output_names);
    if (const json* v = find(m, "output_device_id"))
        s.output_device_id = as_string(*v, "mtc.output_device_id");
    if (const json* v = find(m, "output_device_name"))
        s.output_device_name = as_string(*v, "mtc.output_device_name");
    return s;
}

// Everything after the version check. Throws rc_host_state_error.
rc_host_state_t read_document(const json& root)
{
    rc_host_state_t s;
    // The one key this function insists on; the other top-level keys may be absent and then leave
    // their fields as constructed.
    const json* cs = find(root, "connection_state");
    if (cs == nullptr)
        fail("connection_state", "is missing");
    if (!cs->is_object())
        fail("connection_state", "is not an object");
    if (const json* v = find(*cs, "connecting"))
        s.connecting = as_bool(*v, "connection_state.connecting");
    if (const json* v = find(*cs, "connected"))
        s.connected = as_bool(*v, "connection_state.connected");
    if (const json* v = find(*cs, "save_time"))
        s.save_time = as_integer(*v, "connection_state.save_time");
    if (const json* v = find(root, "link"))
        s.link = as_string(*v, "link");
    if (const json* v = find(root, "enc_password"))
        s.enc_password = password_bytes(as_string(*v, "enc_password"));
    if (const json* v = find(root, "sync"))
        s.sync = as_bool(*v, "sync");
    // The range check comes before the cast, so the narrowing to 32 bits cannot change the number.
    if (const json* v = find(root, "midi_port_num"))
        s.midi_port_num = int32_t(
            as_integer(*v, "midi_port_num", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    if (const json* v = find(root, "midi_stream_id"))
        s.midi_stream_id = as_string(*v, "midi_stream_id");
    if (const json* v = find(root, "enable_midi_out"))
        s.enable_midi_out = as_bool(*v, "enable_midi_out");
    if (const json* v = find(root, "virtual_midi_out"))
        s.virtual_midi_out = as_bool(*v, "virtual_midi_out");
    if (const json* v = find(root, "daw_midi_out"))
        s.daw_midi_out = as_bool(*v, "daw_midi_out");
    if (const json* v = find(root, "midi_user_latency"))
        s.midi_user_latency = as_number(*v, "midi_user_latency");
    // A value here that is not an object counts as absent, and likewise a talkback_plugin_id that
    // is not a string, unlike the keys above, where a wrong type throws.
    if (const json* v = find(root, "mtc"); v && v->is_object())
        s.mtc = read_mtc(*v);
    if (const json* v = find(root, "talkback_plugin_id"); v && v->is_string())
        s.talkback_plugin_id = v->get<std::string>();
    return s;
}

} // namespace

std::string rc_host_state_text(const rc_host_state_t& s)
{
    // The library's default object sorts its keys, so the order of these assignments does not show
    // in the text.
    json o = json::object();
    o["connection_state"] = {{"connected", s.connected}, {"connecting", s.connecting}, {"save_time", s.save_time}};
    o["daw_midi_out"] = s.daw_midi_out.value_or(true);
    o["enable_midi_out"] = s.enable_midi_out.value_or(true);
    o["enc_password"] = password_text(s.enc_password);
    o["link"] = s.link;
    o["midi_port_num"] = s.midi_port_num;
    o["midi_stream_id"] = s.midi_stream_id;
    o["midi_user_latency"] = s.midi_user_latency.value_or(0.1);
    // Without MTC settings the key is left out altogether, which reads back as unset and not as a
    // set of defaults.
    if (s.mtc)
    {
        const rc_host_state_mtc_t& m = *s.mtc;
        const int32_t fps = m.fps.value_or(3);
        const int32_t output = m.output.value_or(1);
        // A code outside its table is written as the default name, so the lookup cannot run past
        // the array.
        o["mtc"] = {{"fps", fps >= 0 && fps < 4 ? c_fps_names[fps] : "30"},
                    {"is_on", m.is_on.value_or(false)},
                    {"offset_frames", m.offset_frames.value_or(0)},
                    {"output", output >= 0 && output < 3 ? c_output_names[output] : "mtc_out_int_device"},
                    {"output_device_id", m.output_device_id.value_or("")},
                    {"output_device_name", m.output_device_name.value_or("")}};
    }
    o["sync"] = s.sync.value_or(false);
    o["talkback_plugin_id"] = s.talkback_plugin_id.value_or("");
    o["version"] = c_rc_host_state_version;
    o["virtual_midi_out"] = s.virtual_midi_out.value_or(false);
    // The link and ids come from pasted text: a stray invalid byte must not stop the save.
    return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string rc_host_state_block(const rc_host_state_t& state)
{
    return shared::make_state_block(rc_host_state_text(state));
}

rc_host_state_read_t rc_host_state_read(const void* data, int size)
{
    // Checks run from the outside in: the block's length, the JSON syntax, the version, then the
    // fields. Each failure returns its own result, with the state left at its defaults.
    rc_host_state_read_t r;
    const shared::state_block_t block =
        shared::read_state_block(data, size, c_rc_host_state_max_text, c_rc_host_state_max_parsed);
    const uint64_t n = block.length;
    if (block.result == shared::state_block_e::length_too_large)
    {
        std::fprintf(
            stderr, "processor_recv_t::setStateInformation - cannot restore informat too long data (invalid ?): %llu\n",
            static_cast<unsigned long long>(n));
        lgr_err(c_area, "processor_recv_t::setStateInformation - the length field is too large: %llu\n",
                static_cast<unsigned long long>(n));
        r.result = rc_host_state_read_e::too_long;
        return r;
    }
    const uint64_t present = block.present;
    if (block.result == shared::state_block_e::truncated)
    {
        // A cut-off block: no zero-filled copy is made, the text would never parse anyway.
        lgr_err(c_area,
                "processor_recv_t::setStateInformation - the state is shorter than its length field: %llu bytes "
                "announced, %llu present\n",
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(present));
        r.result = rc_host_state_read_e::truncated;
        return r;
    }
    if (block.result == shared::state_block_e::too_large)
    {
        lgr_err(c_area,
                "processor_recv_t::setStateInformation - the state is too large to be one of ours: %llu bytes\n",
                static_cast<unsigned long long>(n));
        r.result = rc_host_state_read_e::too_long;
        return r;
    }
    // Reached after the three length failures have returned. The parser gets an explicit end, text
    // + n, so the text needs no terminating zero.
    const char* text = block.text;
    try
    {
        // Parsed without exceptions: a parse error's text would quote the state, password and all.
        const json root = json::parse(text, text + n, nullptr, false);
        if (root.is_discarded())
            throw rc_host_state_error("the state text is not valid JSON");
        if (!root.is_object())
            throw rc_host_state_error("the state text is not a JSON object");
        const json* version = find(root, "version");
        // A missing version counts as 0. The comparison comes before the fields are read, so a
        // document of another version is reported as such and not as broken; a version that is not
        // an integer is broken.
        if ((version ? as_integer(*version, "version") : 0) != c_rc_host_state_version)
        {
            std::fprintf(
                stderr, "processor_recv_t::setStateInformation - this version of state information is not supported\n");
            lgr_err(c_area,
                    "processor_recv_t::setStateInformation - this version of state information is not supported\n");
            r.result = rc_host_state_read_e::wrong_version;
            return r;
        }
        r.state = read_document(root);
        r.result = rc_host_state_read_e::ok;
    }
    catch (const std::exception& e)
    {
        // Messages of this file's own error type name a key or a general fault and never a value.
        // The text of other exceptions might quote the state, so a fixed phrase replaces it.
        lgr_err(c_area, "processor_recv_t::setStateInformation - the state is not restored: %s\n",
                dynamic_cast<const rc_host_state_error*>(&e) ? e.what() : "unexpected error");
        r.result = rc_host_state_read_e::broken;
        r.state = {};
    }
    return r;
}

// Either flag is enough. With a window of 4 and now at 100, a save time of 96 reconnects and 95
// does not; one later than now, as after a clock set back, reconnects too. The first half of the
// final condition covers a now so low that subtracting the window would overflow, where no save
// time can be too old.
bool rc_host_state_reconnects(const rc_host_state_t& state, int64_t now)
{
    if (!state.connecting && !state.connected)
        return false;
    // now - save_time <= 4, written so that no save time can overflow it.
    return now < std::numeric_limits<int64_t>::min() + c_rc_host_state_reconnect_window_s ||
           state.save_time >= now - c_rc_host_state_reconnect_window_s;
}
