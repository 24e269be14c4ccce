/*
 * Sorts the outcome of a bounded read into replaceable or not, and sets a damaged file aside by
 * giving it a second name, which the logged variant reports.
 */
#include "common/settings_file_guard.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "common/bounded_file.h"
#include "common/logger.h"

settings_text_e read_settings_text(const std::string& path, std::string& text, std::string* why)
{
    bounded_read_t in = read_bounded_file(path);
    if (why)
        *why = in.why;
    switch (in.result)
    {
    case bounded_read_e::ok:
        text = std::move(in.text);
        return settings_text_e::ok;
    case bounded_read_e::missing:
        return settings_text_e::missing;
    default:
        // Every other result blocks replacement, so an unexpected one cannot cost the user the
        // file.
        return settings_text_e::unreadable;
    }
}

bool keep_damaged_settings_file(const std::string& path)
{
    for (int n = 0; n < 100; ++n)
    {
        // Names run ".damaged", ".damaged-1" up to ".damaged-99".
        const std::string kept = path + ".damaged" + (n == 0 ? std::string() : "-" + std::to_string(n));
        // link fails with EEXIST on a taken name, so testing and claiming the name are one step.
        if (::link(path.c_str(), kept.c_str()) == 0)
            return true;
        if (errno == EEXIST)
            continue;
        // No hard links here: move it instead, never over another kept file.
        struct stat st;
        // rename would overwrite an existing file, so lstat must first report the name absent;
        // afterwards nothing is left at path.
        if (::lstat(kept.c_str(), &st) != 0 && errno == ENOENT && ::rename(path.c_str(), kept.c_str()) == 0)
            return true;
        return false;
    }
    return false;
}

bool keep_damaged_settings_file_logged(const char* who, const std::string& path, const char* what)
{
    if (!keep_damaged_settings_file(path))
    {
        lgr_err(lgr_area_fs, "%s - %s is damaged and cannot be kept aside (%s); not written\n", who, path.c_str(),
                std::strerror(errno));
        return false;
    }
    lgr_err(lgr_area_fs, "%s - %s was damaged (%s); kept as %s.damaged*\n", who, path.c_str(), what, path.c_str());
    return true;
}
