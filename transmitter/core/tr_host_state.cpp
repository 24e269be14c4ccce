// The transmitter's host-state document: writing, checked reading, and the
// format and resume rules applied on restore.

#include "transmitter/core/tr_host_state.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "common/state_block.h"
#include "transmitter/client/tr_messages.h"
#include "transmitter/core/quality_options.h"

using nlohmann::json;

namespace
{
// Shared by every log call in this file, so all restore messages can be filtered together.
constexpr uint32_t c_area = lgr_area_ui | lgr_area_info;
// Bits per second. Two rules in tr_restored_format use it with different comparisons: stored AAC
// at or above it is refused for a mono output, while AAC strictly above it is lowered to it when
// the channel count is not 2.
constexpr double c_aac_limit = 256000;
constexpr int c_max_channels = 16;

// A state that does not have the document's shape. Its text names the member
// and never quotes a value: the state holds the session password.
class tr_host_state_error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Ends the read by exception, which tr_host_state_read turns into the result broken. The text is
// logged there, so pass a member name in where and fixed words in what, never something taken from
// the state.
[[noreturn]] void fail(const std::string& where, const char* what)
{
    throw tr_host_state_error("\"" + where + "\" " + what);
}

// The pointer leads into object and is good only while the parsed document lives. A member holding
// JSON null is found rather than counted as absent, so the typed readers below reject it.
const json* find(const json& object, const char* key)
{
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const json& required(const json& object, const char* key)
{
    const json* v = find(object, key);
    if (v == nullptr)
        fail(key, "is missing");
    return *v;
}

const json& as_object(const json& v, const char* where)
{
    if (!v.is_object())
        fail(where, "is not an object");
    return v;
}

std::string as_string(const json& v, const char* where)
{
    if (!v.is_string())
        fail(where, "is not a string");
    return v.get<std::string>();
}

bool as_bool(const json& v, const char* where)
{
    if (!v.is_boolean())
        fail(where, "is not a boolean");
    return v.get<bool>();
}

// Accepts integers and fractions alike: 48000 and 48000.0 give the same double.
double as_number(const json& v, const char* where)
{
    if (!v.is_number())
        fail(where, "is not a number");
    return v.get<double>();
}

// Reads a whole number within lo..hi, both ends included. A number written with a fraction, such
// as 5.0, is floating point to the parser and is rejected even though its value is whole.
int64_t as_integer(const json& v, const char* where, int64_t lo = std::numeric_limits<int64_t>::min(),
                   int64_t hi = std::numeric_limits<int64_t>::max())
{
    if (!v.is_number_integer())
        fail(where, "is not an integer");
    // The parser holds non-negative integers as unsigned. Without this test get<int64_t> would
    // wrap the large ones: 18446744073709551615 would become -1 and pass the range check below.
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
        fail(where, "is out of range");
    const int64_t i = v.get<int64_t>();
    if (i < lo || i > hi)
        fail(where, "is out of range");
    return i;
}

int32_t as_int32(const json& v, const char* where)
{
    // The bounds make the narrowing cast lossless: 2147483647 passes, 2147483648 throws.
    return int32_t(as_integer(v, where, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

shared::audio_format read_format(const json& af)
{
    // Six members are mandatory and a missing one fails the whole read; channel_names and
    // channel_mask may be absent. Numbers are checked for type and integer width only, since
    // tr_restored_format later decides whether the stored quality can be used.
    as_object(af, "audio_format");
    shared::audio_format f;
    f.sample_rate = as_number(required(af, "sample_rate"), "sample_rate");
    f.bit_depth = as_int32(required(af, "bit_depth"), "bit_depth");
    f.is_float = as_bool(required(af, "is_float"), "is_float");
    f.num_channels = as_int32(required(af, "num_channels"), "num_channels");
    // An unknown name is reported on stderr and read as raw.
    f.codec = shared::codec_from_int_name(as_string(required(af, "codec"), "codec"));
    f.bitrate = as_number(required(af, "bitrate"), "bitrate");
    // Checked but not applied: the host decides the channels.
    if (const json* names = find(af, "channel_names"))
    {
        if (!names->is_array())
            fail("channel_names", "is not an array");
        for (const json& n : *names)
            as_string(n, "channel_names");
    }
    if (const json* mask = find(af, "channel_mask"))
    {
        // The type is checked first so that a wrong one is reported under its name; the shared
        // reader then looks the member up again in af.
        as_string(*mask, "channel_mask");
        f.channel_mask = shared::channel_mask_from_json(af, "channel_mask");
    }
    return f;
}

// Everything after the version check. Throws tr_host_state_error.
tr_host_state_t read_document(const json& root)
{
    // Starts from the struct's defaults, so an absent member leaves an empty optional or the
    // default value. Only audio_format, session_name and output are mandatory, and a member that
    // is present with a wrong type always fails, except talkback_plugin_id.
    tr_host_state_t s;
    if (const json* v = find(root, "req_password"))
        s.req_password = as_string(*v, "req_password");
    if (const json* v = find(root, "req_password_on"))
        s.req_password_on = as_bool(*v, "req_password_on");
    if (const json* v = find(root, "latency"))
        s.latency = as_number(*v, "latency");
    // The switch is stored as a number: 0 is off, any other integer is on, and a JSON true or
    // false is rejected.
    if (const json* v = find(root, "channel_subset"))
        s.channel_subset = as_integer(*v, "channel_subset") != 0;
    s.format = read_format(required(root, "audio_format"));
    {
        // read_format has already turned an unknown name into raw, so the name is read a second
        // time to keep the two cases apart. at() finds a string here because read_format has
        // required and checked it.
        const std::string name = required(root, "audio_format").at("codec").get<std::string>();
        s.codec_known = name == "raw" || name == "mp3" || name == "aac" || name == "opus";
    }
    s.session_name = as_string(required(root, "session_name"), "session_name");
    if (const json* cs = find(root, "connection_state"))
    {
        as_object(*cs, "connection_state");
        // Set even for an empty object. tr_host_state_resumes still refuses such a state, because
        // is_logged_in stays empty.
        s.has_connection_state = true;
        if (const json* v = find(*cs, "save_time"))
            s.save_time = as_integer(*v, "save_time");
        if (const json* v = find(*cs, "is_logged_in"))
            s.is_logged_in = as_bool(*v, "is_logged_in");
        if (const json* v = find(*cs, "transmits"))
            s.transmits = as_bool(*v, "transmits");
    }
    // The object must be there but may be empty: each of its members is optional, and an absent
    // one leaves the current value in force.
    const json& out = as_object(required(root, "output"), "output");
    if (const json* v = find(out, "id"))
        s.output_id = as_string(*v, "output.id");
    if (const json* v = find(out, "base_num"))
        s.output_base_num = as_int32(*v, "output.base_num");
    if (const json* v = find(out, "name"))
        s.output_name = as_string(*v, "output.name");
    // Taken only when it is a string; anything else is ignored.
    if (const json* v = find(root, "talkback_plugin_id"); v && v->is_string())
        s.talkback_plugin_id = v->get<std::string>();
    return s;
}

} // namespace

std::string tr_host_state_text(const tr_host_state_t& s)
{
    // The default json object keeps its keys sorted, so the order of the assignments below has no
    // effect on the text.
    json o = json::object();
    o["version"] = c_tr_host_state_version;
    o["session_name"] = s.session_name;
    o["audio_format"] = shared::json_for_audio_format(s.format, {});
    o["req_password"] = s.req_password;
    o["req_password_on"] = s.req_password_on;
    // Empty optionals are written as fixed values, here 0.5 and further down -1, an empty string
    // or false. Reading the text back therefore yields filled optionals, and the difference
    // between unset and set is lost.
    o["latency"] = s.latency.value_or(0.5);
    o["output"] = {{"id", s.output_id.value_or("")},
                   {"base_num", s.output_base_num.value_or(-1)},
                   {"name", s.output_name.value_or("")}};
    o["transport_state"] = {{"is_transport_control_allowed", s.transport.is_transport_control_allowed},
                            {"is_transport_started", s.transport.is_transport_started},
                            {"transport_pos", s.transport.transport_pos}};
    o["connection_state"] = {
        {"is_logged_in", s.is_logged_in.value_or(false)}, {"transmits", s.transmits}, {"save_time", s.save_time}};
    // Written as a number because read_document accepts only an integer for this key.
    o["channel_subset"] = s.channel_subset.value_or(false) ? 1 : 0;
    o["talkback_plugin_id"] = s.talkback_plugin_id.value_or("");
    return tr_msg::dump_compact(o);
}

std::string tr_host_state_block(const tr_host_state_t& state)
{
    return shared::make_state_block(tr_host_state_text(state));
}

tr_host_state_read_t tr_host_state_read(const void* data, int size)
{
    // The checks run from cheap to costly: length and size of the block, then JSON syntax, then
    // the version, then the members. Each failure has its own result, and the state is filled only
    // by the last step.
    tr_host_state_read_t r;
    const shared::state_block_t block =
        shared::read_state_block(data, size, c_tr_host_state_max_text, c_tr_host_state_max_parsed);
    const uint64_t n = block.length;
    if (block.result == shared::state_block_e::length_too_large)
    {
        lgr_err(c_area,
                "plugin_processor_tplugin_processor_t::setStateInformation - cannot restore informat too long data "
                "(invalid ?): %llu\n",
                static_cast<unsigned long long>(n));
        r.result = tr_host_state_read_e::too_long;
        return r;
    }
    const uint64_t present = block.present;
    if (block.result == shared::state_block_e::truncated)
    {
        // A cut-off block: no zero-filled copy is made, the text would never parse anyway.
        lgr_err(c_area,
                "plugin_processor_t::setStateInformation - the state is shorter than its length field: %llu bytes "
                "announced, %llu present\n",
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(present));
        r.result = tr_host_state_read_e::truncated;
        return r;
    }
    if (block.result == shared::state_block_e::too_large)
    {
        lgr_err(c_area,
                "plugin_processor_t::setStateInformation - the state is too large to be one of ours: %llu bytes\n",
                static_cast<unsigned long long>(n));
        r.result = tr_host_state_read_e::too_long;
        return r;
    }
    // The parser gets both ends of the text, so it relies on no terminating zero.
    const char* text = block.text;
    try
    {
        // Parsed without exceptions: a parse error's text would quote the state, password and all.
        const json root = json::parse(text, text + n, nullptr, false);
        // With exceptions off, bad text shows only as a discarded value. Throwing our own error
        // here sends it through the same catch as a wrong or missing member.
        if (root.is_discarded())
            throw tr_host_state_error("the state text is not valid JSON");
        if (!root.is_object())
            throw tr_host_state_error("the state text is not a JSON object");
        // Tested before any other member, so that a state with a different layout is reported as
        // wrong_version and not as broken. An absent version counts as 0 and is refused the same
        // way; one that is not an integer, such as the string "5", throws and ends as broken.
        const json* version = find(root, "version");
        if ((version ? as_integer(*version, "version") : 0) != c_tr_host_state_version)
        {
            lgr_err(c_area,
                    "plugin_processor_t::setStateInformation - this version of state information is not supported\n");
            r.result = tr_host_state_read_e::wrong_version;
            return r;
        }
        // read_document returns a complete state or throws, so r.state is never partly filled.
        r.state = read_document(root);
        r.result = tr_host_state_read_e::ok;
    }
    catch (const std::exception& e)
    {
        // Catching std::exception also covers failures of the library or of memory, which keeps
        // them from reaching the host; only the logged class name differs.
        lgr_err(c_area, "plugin_processor_t::setStateInformation - exception of class %s which says: %s\n",
                dynamic_cast<const tr_host_state_error*>(&e) ? "tr_host_state_error" : "std::exception", e.what());
        r.result = tr_host_state_read_e::broken;
        r.state = {};
    }
    return r;
}

shared::audio_format tr_restored_format(const shared::audio_format& current, const shared::audio_format& stored,
                                        int host_output_channels, int host_input_channels, double host_sample_rate,
                                        uint64_t host_channel_mask, bool stored_codec_known)
{
    // Starts from the current format and replaces parts of it in order. The AAC cap must follow
    // the channel count, on which it depends. If AAC at 320000 is offered and stored, a host with
    // 6 inputs and 6 outputs gets 256000, and one with 2 and 2 keeps 320000.
    shared::audio_format f = current;
    // The flag is needed because an unknown codec name was read as raw, and that raw format could
    // match an offered one.
    const bool offered = stored_codec_known && tr_quality_is_offered({stored.codec, stored.bit_depth, stored.bitrate});
    if (!offered)
        lgr_err(c_area,
                "tr_restored_format - the stored format (codec %d, bit depth %d, bit rate %.0f) is not one the "
                "encoders offer; the current format stays\n",
                int(stored.codec), int(stored.bit_depth), stored.bitrate);
    // A mono output cannot carry the high AAC rates: keep what this host already uses.
    const bool keep_current =
        !offered || (host_output_channels == 1 && stored.codec == shared::c_codec_aac && stored.bitrate >= c_aac_limit);
    // Codec, bit rate and bit depth are taken together or not at all, so the result never pairs a
    // stored codec with a current bit rate. Only the cap below can still change the bit rate.
    if (!keep_current)
    {
        f.codec = stored.codec;
        f.bitrate = stored.bitrate;
        f.bit_depth = stored.bit_depth;
    }
    if (host_sample_rate > 0)
        f.sample_rate = host_sample_rate;
    // The stream's channels follow the host's inputs, not its outputs: 24 inputs give 16, and 0 or
    // a negative count gives 1.
    int channels = std::min(host_input_channels, c_max_channels);
    if (channels <= 0)
        channels = 1;
    f.num_channels = channels;
    // Applies to a kept current format as well: current AAC at 320000 drops to 256000 when the
    // host now has one input channel. Exactly 256000 is left alone.
    if (channels != 2 && f.codec == shared::c_codec_aac && f.bitrate > c_aac_limit)
        f.bitrate = c_aac_limit;
    f.channel_mask = host_channel_mask;
    return f;
}

// All conditions must hold. With now at 1000, a save time of 996 or later resumes and 995 does
// not. An absent save_time reads as 0, which is far too old for a real clock.
bool tr_host_state_resumes(const tr_host_state_t& state, const shared::credentials_t& stored, int64_t now)
{
    // What counts is the decoded password: a stored text that decodes to nothing prevents the
    // resume, even if the state was saved signed in.
    if (shared::credentials_t::decode_password(stored.enc_password).empty())
        return false;
    if (!state.has_connection_state || !state.is_logged_in.value_or(false))
        return false;
    // now - save_time <= 4, written so that no save time can overflow it.
    return state.save_time >= now - c_tr_host_state_resume_window_s;
}
