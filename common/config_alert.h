#pragma once
// Default way of telling the user that "config.json" could not be read.

#include <string>

/// Opens no window. A plug-in reads "config.json" while the host builds it,
/// on whatever thread the host uses and often with no display (scanners,
/// headless hosts); a top-level window from inside a bundle then brings the
/// host down (no display: a crash; under X, the bundle's own windowing layer
/// is not set up and X's default error handler ends the process). The error
/// goes to the standard error stream and, through config_t::read_error, to the
/// instance's log, and the defaults are used.
void config_alert_default(const std::string& title, const std::string& text);
