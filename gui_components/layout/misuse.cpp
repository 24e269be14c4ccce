/*
 * Writes the message to the log before throwing it, so the record precedes any handler's output.
 */
#include "gui_components/layout/misuse.h"

#include "common/logger.h"

#include <stdexcept>

namespace helper
{
void report_misuse(const std::string& message)
{
    lgr_dbg(lgr_area_ui, "helper::inspector - message: %s\n", message.c_str());
    throw std::runtime_error(message);
}
} // namespace helper
