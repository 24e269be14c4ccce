#pragma once
// Process-wide log of one plug-in bundle.
//
// Every part of the program writes printf-style lines through lgr_err, lgr_msg
// and lgr_dbg. A line carries an area bit set and a level; it is written only
// when (area & mask) != 0 and its level is not above the configured level.
// Line format: "%04x %s %016llu: %s\n" (area bits, level name, wall-clock
// milliseconds since 1970, text). Lines of level "err" and "dth" flush the
// target at once; "msg" and "dbg" lines may sit in the stream buffer.
//
// The state (target, mask, level) is per bundle: the plug-ins are linked with
// hidden visibility and -Bsymbolic, so two bundles in one host keep separate
// loggers. Before the first start-up nothing is written.
//
// Threads: lines may come from any thread. The common case formats into a
// fixed 1024-byte stack buffer (no allocation) and takes a shared lock that is
// only contended while a new instance swaps the target (lgr_init), so a line is
// never written to a target that is being closed.

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <string>

#include "common/wire_constants.h"

class config_t;

/// Level of detail. Any other value prints an empty level name.
enum lgr_lod_e : int32_t
{
    lgr_lod_no = -1,
    lgr_lod_dth = 0,
    lgr_lod_err = 1,
    lgr_lod_msg = 2,
    lgr_lod_dbg = 3,
};

#if defined(__GNUC__)
#define SONVIA_LGR_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define SONVIA_LGR_PRINTF(fmt_index, first_arg)
#endif

/// Log at level err (1); flushes the target.
void lgr_err(uint32_t area, const char* format, ...) SONVIA_LGR_PRINTF(2, 3);
/// Log at level msg (2).
void lgr_msg(uint32_t area, const char* format, ...) SONVIA_LGR_PRINTF(2, 3);
/// Log at level dbg (3).
void lgr_dbg(uint32_t area, const char* format, ...) SONVIA_LGR_PRINTF(2, 3);
/// Log at an explicit level (levels 1 and below flush).
void lgr(uint32_t area, int32_t lod, const char* format, ...) SONVIA_LGR_PRINTF(3, 4);
/// va_list form of lgr.
void lgr_ov(uint32_t area, int32_t lod, const char* format, va_list args);

/// True when a line of this area and level would be written now (the area is
/// in the mask and the level within the configured level). Lets callers skip
/// building expensive texts such as JSON dumps.
bool lgr_enabled(uint32_t area, int32_t lod);

/// Name of a level: "no", "dth", "err", "msg", "dbg"; "" for any other value.
const char* lgr_lod_name(int32_t lod);

/// The area table: name -> bit(s), e.g. "websocket" -> 0x4, "all" -> 0xffffffff.
/// Built once, on first use.
const std::map<std::string, uint32_t>& get_logger_area_string();

/// Flushes the target and the second target, each when set.
void lgr_flush();

/// Start-up record a processor fills.
struct lgr_init_t
{
    std::string file_path;  ///< "" no target, "stderr", "stdout" or a file (truncated)
    std::string file_path2; ///< second target, flushed with the first; empty in the plug-ins
    int32_t lod = lgr_lod_dbg;
    uint32_t area = lgr_area_all;
    bool log_startup_line = true; ///< writes "Logger created: ..." at level dth
};

/// Closes the previous targets (never stderr/stdout), opens the new ones, sets
/// mask and level and writes the start-up line. Safe while other threads log.
/// A file that cannot be opened silently turns logging off.
void lgr_init(const lgr_init_t& init);

/// The log file name for one instance: prefix + "-" + year month day (decimal,
/// no padding) + ("-" + n when n > 0) + ".txt".
std::string lgr_log_file_name(const std::string& prefix, int year, int month, int day, uint64_t n);

/// The log file path of a new instance: cfg.lgr_file when set (the counter
/// then does not advance); otherwise cfg.lgr_file_folder joined directly with
/// lgr_log_file_name for today's local date and the counter's value before it
/// is atomically incremented.
std::string lgr_log_file_path(const config_t& cfg, const std::string& prefix, std::atomic<uint64_t>& s_plugin_instance);

/// Deletes the regular files (or links) of folder whose whole name matches the
/// ECMAScript pattern prefix + ".*" and whose modification time is earlier
/// than limit_time (seconds since 1970). Errors go to stderr and never stop it.
/// folder is joined directly with each name, so it should end in "/".
void lgr_clean_files_older_than(const std::string& folder, const std::string& prefix, int64_t limit_time);

/// Generated log file names tried at one start-up before logging is given up.
constexpr int c_lgr_max_name_tries = 1000;

/// Age after which old log files are deleted at start-up: 7 hours.
constexpr int64_t c_lgr_max_file_age_s = 25200;

/// A processor's whole log start-up, in order: path, clean-up of files older
/// than 7 hours (only when cfg.lgr_file is empty and cfg.lgr_file_folder is
/// not), then the new target with cfg's level and mask. A generated file is
/// created new, never truncated: while its name exists (another bundle's or
/// process's file) the counter moves on to the next name. Last, why cfg's
/// reading of "config.json" stopped early, if it did (cfg.read_error), goes
/// into the new log. Returns the path.
std::string lgr_start_instance(const config_t& cfg, const std::string& prefix,
                               std::atomic<uint64_t>& s_plugin_instance);
