/*
 * Translates between the relay's JSON messages and the client's own types. The readers fill local
 * results and throw on a value they refuse, so a caller that assigns only after the return keeps
 * its old state intact. read_int and bounded_text enforce the number and length limits for several
 * of them, while read_flags, decode_midi_hex and read_channel_names put up with some bad input by
 * zeroing, skipping or counting it. The b2s_ builders and make_telemetry work the other way and
 * compose outgoing objects. No state is shared between calls.
 */
#include "receiver/client/rc_messages.h"

#include <sys/utsname.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <juce_audio_processors/juce_audio_processors.h>

#include "common/string_utils.h"

using nlohmann::json;

namespace
{

// An integer out of a JSON number. A float is accepted when it is finite and
// inside the range (and truncated), so an enormous value can never reach an
// undefined conversion.
int64_t read_int(const json& value, const char* key, int64_t low, int64_t high)
{
    if (!value.is_number())
        throw rc_msg::bad_value_t(std::string("\"") + key + "\" is not a number");
    int64_t result = 0;
    if (value.is_number_float())
    {
        const double d = value.get<double>();
        // Written as a negated test so that NaN, for which both comparisons are false, is refused
        // too. The bounds apply before truncation: for 0 to 64, 24.9 gives 24 but 64.5 is refused.
        if (!(d >= double(low) && d <= double(high)))
            throw rc_msg::bad_value_t(std::string("\"") + key + "\" is out of range");
        result = static_cast<int64_t>(d);
    }
    else if (value.is_number_unsigned())
    {
        // Checked before the cast, because a value above the signed maximum would turn negative:
        // 2^64 - 1 would become -1 and pass a range that admits negatives.
        const uint64_t u = value.get<uint64_t>();
        if (u > uint64_t(std::numeric_limits<int64_t>::max()))
            throw rc_msg::bad_value_t(std::string("\"") + key + "\" is out of range");
        result = static_cast<int64_t>(u);
    }
    else
    {
        result = value.get<int64_t>();
    }
    if (result < low || result > high)
        throw rc_msg::bad_value_t(std::string("\"") + key + "\" is out of range");
    return result;
}

// A text the relay sent, refused when longer than `limit` bytes. `what` names it for the
// log ("session_name" or a description); the text itself is never quoted.
const std::string& bounded_text(const std::string& text, const char* what, size_t limit)
{
    // The argument itself is returned by reference, so a caller that passes a temporary must copy
    // the result within the same expression, as read_outputs does.
    if (text.size() > limit)
    {
        // A space marks a description, which goes into the message unquoted; a text without one is
        // taken for a key and quoted.
        const bool key = std::strchr(what, ' ') == nullptr;
        throw rc_msg::bad_value_t((key ? "\"" + std::string(what) + "\"" : std::string(what)) + " is longer than " +
                                  std::to_string(limit) + " bytes");
    }
    return text;
}

bool bool_or_int(const json& value)
{
    if (value.is_boolean())
        return value.get<bool>();
    // Any non-zero number counts as true, 0.5 included.
    if (value.is_number())
        return value.get<double>() != 0.0;
    throw rc_msg::bad_value_t("a flag is neither a boolean nor a number");
}

} // namespace

std::vector<std::shared_ptr<shared::output_t>> stream_db_t::ordered() const
{
    // The order comes from the map, which iterates by ascending key. The list shares the outputs
    // with the three indexes instead of copying them, so a change made through it shows there too.
    std::vector<std::shared_ptr<shared::output_t>> list;
    list.reserve(by_base_num.size());
    for (const auto& entry : by_base_num)
        list.push_back(entry.second);
    return list;
}

namespace rc_msg
{

double checked_latency(double seconds)
{
    // The negated form refuses NaN as well; 0 is refused and exactly 10 is accepted.
    if (!(seconds > 0.0 && seconds <= c_max_latency))
        throw bad_value_t("latency out of range");
    return seconds;
}

audio_format_msg_t read_audio_format(const json& message)
{
    audio_format_msg_t result;
    shared::audio_format& format = result.format;
    format.sample_rate = message.at("sample_rate").get<double>();
    if (!(format.sample_rate >= c_min_rate && format.sample_rate <= c_max_rate))
        throw bad_value_t("sample rate out of range");
    format.bit_depth = static_cast<int32_t>(read_int(message.at("bit_depth"), "bit_depth", 0, 64));
    const json& is_float = message.at("is_float");
    if (!is_float.is_boolean())
        throw bad_value_t("\"is_float\" is not a boolean");
    format.is_float = is_float.get<bool>();
    // Too many channels is not an error but too few is: 24 is read and then capped to 16, while 0
    // throws. The cap must be in place before the names are read, since their loop stops at
    // num_channels.
    const int64_t channels =
        read_int(message.at("num_channels"), "num_channels", 1, std::numeric_limits<int32_t>::max());
    format.num_channels = static_cast<int32_t>(std::min<int64_t>(channels, c_max_channels));
    format.bitrate = message.at("bitrate").get<double>();
    if (!std::isfinite(format.bitrate))
        throw bad_value_t("bit rate is not finite");
    format.codec = shared::codec_from_int_name(message.at("codec").get<std::string>());
    format.channel_mask = shared::channel_mask_from_json(message);

    // Missing and null both mean no names; any other value that is not an array throws.
    const auto names = message.find("channel_names");
    if (names != message.end() && !names->is_null())
    {
        int index = 0;
        for (const json& name : names->get_ref<const json::array_t&>())
        {
            // Names are matched to channels by position, so a stream of 2 channels with 5 names
            // keeps the first two. The surplus is not even checked for its type.
            if (index >= format.num_channels)
                break;
            result.names.emplace_back(index++, name.get<std::string>());
        }
    }
    // Only absence is tolerated for this key and for output_id: a null value throws, unlike for
    // channel_names.
    const auto latency = message.find("latency_sec");
    if (latency != message.end())
        result.latency_sec = checked_latency(latency->get<double>());
    const auto output_id = message.find("output_id");
    if (output_id != message.end())
        result.output_id = output_id->get<std::string>();
    return result;
}

uint32_t read_flags(const std::string& text)
{
    // Anything shorter than "0x" and one digit cannot hold a number.
    if (text.size() < 3)
        return 0;
    unsigned long long value = 0;
    if (std::sscanf(text.c_str(), "0x%llx", &value) != 1)
        return 0;
    // Only the low 32 bits are kept: "0x100000003" gives 3. Parsing stops at the first character
    // that is not a hexadecimal digit, so "0x1fz" gives 0x1f.
    return static_cast<uint32_t>(value);
}

stream_db_t read_outputs(const json& message)
{
    stream_db_t db;
    const auto outputs = message.find("outputs");
    if (outputs == message.end() || outputs->is_null())
        return db;
    constexpr int64_t low = std::numeric_limits<int32_t>::min();
    constexpr int64_t high = std::numeric_limits<int32_t>::max();
    for (const json& entry : outputs->get_ref<const json::array_t&>())
    {
        // One object is shared by the three indexes. The length and range checks come before the
        // test that drops an entry, so an overlong name refuses the list even when the entry has
        // no id.
        auto output = std::make_shared<shared::output_t>();
        output->id = bounded_text(entry.value("id", std::string()), "id", c_max_id_bytes);
        output->name = bounded_text(entry.value("name", std::string()), "name", c_max_name_bytes);
        const auto base = entry.find("base_num");
        // The defaults differ in effect: without base_num the entry gets -1 and is dropped below,
        // while without num_channels it counts as one channel and stays.
        output->base_num = base == entry.end() ? -1 : static_cast<int32_t>(read_int(*base, "base_num", low, high));
        const auto channels = entry.find("num_channels");
        output->num_channels =
            channels == entry.end() ? 1 : static_cast<int32_t>(read_int(*channels, "num_channels", low, high));
        output->flags = read_flags(entry.value("flags", std::string("0x0")));
        if (output->base_num == -1 || output->num_channels == -1 || output->name.empty() || output->id.empty())
            continue;
        // A later entry replaces an earlier one only in the indexes where their keys collide. Two
        // outputs with the same name but different ids leave one entry in by_name and two in
        // by_id, so the maps can differ in size.
        db.by_name[output->name] = output;
        db.by_id[output->id] = output;
        db.by_base_num[output->base_num] = output;
    }
    return db;
}

std::string read_session_name(const json& message)
{
    const auto name = message.find("session_name");
    if (name == message.end())
        return {};
    return bounded_text(name->get_ref<const std::string&>(), "session_name", c_max_name_bytes);
}

std::string read_midi_output_id(const json& id)
{
    return bounded_text(id.get_ref<const std::string&>(), "new_output_id", c_max_id_bytes);
}

void check_chat_message(const json& message)
{
    // Only texts the receiver keeps or shows are of interest: the listener identity and the
    // display name (both saved with the settings) and the message's other texts. Nested
    // values are left to the readers that take them: walking them would recurse as deep
    // as the relay nests. Keys other than the known ones are the relay's text too, so the
    // refusal does not name them.
    for (const auto& member : message.items())
    {
        const std::string& key = member.key();
        if (member.value().is_string())
        {
            const std::string& text = member.value().get_ref<const std::string&>();
            if (key == "user_web_id" || key == "new_user_web_id")
                bounded_text(text, key.c_str(), c_max_id_bytes);
            else
                bounded_text(text, "a text of the message", c_max_name_bytes);
        }
        else if (key == "user_meta" && member.value().is_object())
        {
            // Goes one level deep only. The shorter id limit belongs to top-level keys, so a
            // user_web_id found in here is held to the name limit.
            for (const auto& meta : member.value().items())
                if (meta.value().is_string())
                    bounded_text(meta.value().get_ref<const std::string&>(),
                                 meta.key() == "display_name" ? "display_name" : "a text of \"user_meta\"",
                                 c_max_name_bytes);
        }
    }
}

std::optional<shared::timecode_frame_rate_t> read_frame_rate(const json& message)
{
    const auto frate = message.find("frate");
    if (frate == message.end() || !frate->is_object())
        return std::nullopt;
    const auto base = frate->find("b");
    if (base == frate->end())
        return std::nullopt;
    shared::timecode_frame_rate_t rate;
    rate.rate = base->get<double>();
    // Also refuses NaN, which makes both comparisons false.
    if (!(rate.rate > 0.0 && rate.rate <= 1000.0))
        throw bad_value_t("frame rate out of range");
    const auto drop = frate->find("d");
    // An absent flag means false; the test against end() has to come first because the iterator
    // may not be dereferenced there.
    rate.drop_frame = drop != frate->end() && bool_or_int(*drop);
    const auto pull = frate->find("p");
    rate.pull_down = pull != frate->end() && bool_or_int(*pull);
    return rate;
}

rc_channel_names_t read_channel_names(const json& list, size_t& dropped)
{
    rc_channel_names_t names;
    dropped = 0;
    for (const json& entry : list.get_ref<const json::array_t&>())
    {
        const json& index = entry.at("index");
        // Both fields are read before the index is judged, so an entry lacking either key, or with
        // a name that is not a text, throws and refuses the whole list instead of being counted as
        // dropped.
        std::string name = entry.at("name").get<std::string>();
        // Compared as a double, so a huge unsigned index cannot wrap into the valid range; -1
        // stands for an index that is not a number and gets the entry dropped.
        const double i = index.is_number() ? index.get<double>() : -1.0;
        // An index of 2.0 is dropped too, being a float. Entries beyond the sixteenth kept one are
        // also counted as dropped, but repeated indices are not detected.
        if (!index.is_number_integer() || i < 0 || i >= c_max_channels || names.size() >= size_t(c_max_channels))
        {
            ++dropped;
            continue;
        }
        names.emplace_back(static_cast<int>(i), std::move(name));
    }
    return names;
}

std::vector<uint8_t> decode_midi_hex(const std::string& text)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    // Holds the first digit of a pair, or -1 while none is pending.
    int high = -1;
    for (const char c : text)
    {
        int nibble;
        if (c >= '0' && c <= '9')
            nibble = c - '0';
        else if (c >= 'a' && c <= 'f')
            nibble = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            nibble = c - 'A' + 10;
        else
            continue;
        // A skipped character does not reset the pending digit, so "9 0" still gives 0x90. A last
        // digit without a partner is lost: "90 3C 7" yields 0x90 and 0x3C.
        if (high < 0)
        {
            high = nibble;
            continue;
        }
        bytes.push_back(static_cast<uint8_t>((high << 4) | nibble));
        high = -1;
    }
    return bytes;
}

long double midi_time(const json& message)
{
    const auto sec = message.find("sec");
    const auto nsec = message.find("nsec");
    if (sec == message.end() || nsec == message.end())
        return 0;
    const long double s = sec->get<long double>();
    const long double ns = nsec->get<long double>();
    // One -1 is enough to void the time. The caller cannot tell the resulting 0 from a real time
    // of zero.
    if (s == -1 || ns == -1)
        return 0;
    // Wall-clock seconds near 1.7e9 with nanoseconds need about 61 bits, more than the 53 of a
    // double, so narrowing the result to double would lose the last digits.
    return ns / 1e9L + s;
}

bool is_video_frame(const void* data, size_t bytes)
{
    // Must come first: with fewer than 6 bytes the tail pointer would lie before the buffer.
    if (bytes < 6)
        return false;
    const char* tail = static_cast<const char*>(data) + bytes - 6;
    // The very last byte, tail[5], is not examined, so a frame may end in any value after the 'e'.
    return std::memcmp(tail, "!vid", 4) == 0 && tail[4] == 'e';
}

int64_t clock_field(const json& message, const char* key, int64_t low, int64_t high)
{
    return read_int(message.at(key), key, low, high);
}

json b2s_telemetry(const std::string& login_tracker, const json& telemetry)
{
    // Pairs that begin with a string make the library build an object rather than an array. It
    // stores keys sorted, so the sent text is in alphabetical order whatever the order written
    // here.
    return json{{"login_tracker", login_tracker}, {"message_type", "b2s_telemetry"}, {"telemetry", telemetry}};
}

json b2s_change_midi_output(const std::string& id)
{
    return json{{"id", id}, {"message_type", "b2s_change_midi_output"}};
}

json b2s_session_verify_password(const std::string& enc_pwd)
{
    return json{{"enc_pwd", enc_pwd}, {"message_type", "b2s_session_verify_password"}};
}

json b2s_measure_latency(int64_t sec, int64_t nsec, int64_t br_sec, int64_t br_nsec)
{
    return json{{"br_nsec", br_nsec},
                {"br_sec", br_sec},
                {"message_type", "b2s_measure_latency"},
                {"nsec", nsec},
                {"sec", sec}};
}

json b2s_change_output(const std::string& id)
{
    return json{{"id", id}, {"message_type", "b2s_change_output"}};
}

std::string password_proof(const std::string& password, const std::string& session_id)
{
    // The password comes first and nothing separates it from the session id; the side that checks
    // the proof has to join them the same way. For one password, another session id gives another
    // digest.
    return shared::sha256_hex(password + session_id);
}

json make_telemetry(const std::string& host_description, bool runs_as_vst3, const std::string& os_text)
{
    json telemetry = json::object();
    // An unknown host and a format other than VST3 are expressed by leaving the key out, not by an
    // empty text.
    if (host_description != "Unknown")
        telemetry["host_description"] = host_description;
    if (runs_as_vst3)
        telemetry["plugin_type"] = "vst3";
    telemetry["os"] = os_text;
    telemetry["os_kind"] = "linux";
    return telemetry;
}

json make_telemetry()
{
    const juce::PluginHostType host;
    const bool vst3 = juce::PluginHostType::getPluginLoadedAs() == juce::AudioProcessor::wrapperType_VST3;
    struct utsname names = {};
    // A release of "6.1.0" gives "Linux 6.1.0"; when uname fails the text is just "Linux", so "os"
    // is always present.
    const std::string os = uname(&names) == 0 ? std::string("Linux ") + names.release : std::string("Linux");
    return make_telemetry(host.getHostDescription(), vst3, os);
}

} // namespace rc_msg
