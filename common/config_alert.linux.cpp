#include "common/config_alert.h"

void config_alert_default(const std::string& /*title*/, const std::string& /*text*/)
{
    // Deliberately nothing: see the header. The caller has already written the
    // error to stderr, and the processor logs it.
}
