/*
 * Converts codec numbers and channel masks to and from their text forms; bad input falls back to 0
 * or "raw" rather than throwing, so callers cannot tell a fallback from a real value.
 */
#include "common/shared_data.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace shared
{
namespace
{
// The index is the codec number, so order matters; both lookups hard-code 3 as the last index.
const char* const c_codec_names[] = {"raw", "mp3", "aac", "opus"};
}

std::string get_codec_int_name(int32_t codec)
{
    if (codec >= 0 && codec <= 3)
        return c_codec_names[codec];
    fprintf(stderr, "error: SharedData::get_codec_int_name new codec ?");
    return c_codec_names[0];
}

int32_t codec_from_int_name(const std::string& name)
{
    for (int32_t i = 0; i <= 3; ++i)
        if (name == c_codec_names[i])
            return i;
    fprintf(stderr, "error: SharedData::codec_from_int_name - no codec with name: %s\n", name.c_str());
    return 0;
}

std::string channel_mask_to_string(uint64_t mask)
{
    // At most "0x", 16 hex digits and the terminator: 19 bytes.
    char buf[32];
    snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(mask));
    return buf;
}

uint64_t channel_mask_from_json(const nlohmann::json& object, const std::string& key)
{
    if (!object.is_object())
        return 0;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return 0;
    const std::string& text = it->get_ref<const std::string&>();
    if (text.empty())
        return 0;
    unsigned long long mask = 0;
    // The "0x" prefix is required: "0x03" gives 3, while "3" fails to match and gives 0.
    if (sscanf(text.c_str(), "0x%llx", &mask) != 1)
    {
        fprintf(stderr,
                "error: shared_data::channel_mask_from_json - the channel mask is invalid or not-supported: %s "
                "expected somthing "
                "like \"0x03\" for stereo\n",
                text.c_str());
        return 0;
    }
    return mask;
}
} // namespace shared
