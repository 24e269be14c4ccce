#include "common/http_request.h"

#include "common/string_utils.h"

namespace
{

const char* const c_masked_value = "*******";

bool is_password_key(const std::string& key_lower)
{
    return key_lower.find("password") != std::string::npos;
}

bool is_secret_key(const std::string& key_lower)
{
    return is_password_key(key_lower) || key_lower.find("token") != std::string::npos ||
           key_lower.find("secret") != std::string::npos;
}

// Masks by key rather than by searching the text, so a user name that contains
// the word "password" can neither hide the real password nor be mistaken for it.
void mask_secrets(nlohmann::json& value, bool& holds_password)
{
    if (value.is_object())
    {
        for (auto it = value.begin(); it != value.end(); ++it)
        {
            const std::string key = shared::to_lower(it.key());
            if (is_secret_key(key))
            {
                holds_password = holds_password || is_password_key(key);
                it.value() = c_masked_value;
            }
            else
                mask_secrets(it.value(), holds_password);
        }
    }
    else if (value.is_array())
    {
        for (auto& element : value)
            mask_secrets(element, holds_password);
    }
}

} // namespace

std::string http_masked_body_text(const nlohmann::json& body, bool* holds_password)
{
    nlohmann::json copy = body;
    bool password = false;
    mask_secrets(copy, password);
    if (holds_password)
        *holds_password = password;
    // Replacement of invalid UTF-8 keeps a log line from throwing.
    return copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
