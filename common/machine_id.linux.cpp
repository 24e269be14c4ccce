/*
 * Builds the machine identifier by trying sources in turn and caching the outcome for the life of
 * the process. The route table proposes an interface first, then a sorted directory scan does, and
 * both go through the same loopback and address checks. Addresses and the folded text share one
 * form, a 64-bit value with byte 0 lowest, so one formatter serves both. Read failures surface as
 * empty strings or nullopt, which move the search on to the next source.
 */
#include "common/machine_id.h"

#include "common/config.h"

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <vector>

namespace machine_id_detail
{
namespace
{
// Compared as decimal text with an interface's type file, which catches a loopback device not
// named "lo".
constexpr int c_arphrd_loopback = 772;

std::string first_line(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string trim(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::optional<uint64_t> parse_mac(const std::string& text)
{
    unsigned b[6];
    char tail;
    // The trailing %c must stay unmatched: a longer hardware address would convert a seventh item
    // and is rejected, as is a shorter one.
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
        return std::nullopt;
    // The first pair lands in the lowest byte: 02:42:ac:11:00:05 becomes 0x050011ac4202, which
    // format_mac prints as 0242ac110005.
    uint64_t v = 0;
    for (int i = 0; i < 6; ++i)
        v |= static_cast<uint64_t>(b[i] & 0xff) << (8 * i);
    if (v == 0)
        return std::nullopt;
    return v;
}

std::optional<uint64_t> interface_mac(const std::string& net_dir, const std::string& name)
{
    const std::string base = net_dir + "/" + name;
    if (name == "lo" || trim(first_line(base + "/type")) == std::to_string(c_arphrd_loopback))
        return std::nullopt;
    return parse_mac(trim(first_line(base + "/address")));
}

std::string default_route_interface(const std::string& route_file)
{
    std::ifstream in(route_file);
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
        if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask))
            continue;
        if (destination == "00000000" && mask == "00000000")
            return iface;
    }
    return {};
}
} // namespace

std::optional<uint64_t> read_mac_address(const std::string& net_dir, const std::string& route_file)
{
    const std::string def = default_route_interface(route_file);
    // A name with a slash would lead the path out of net_dir, so it falls through to the scan.
    if (!def.empty() && def.find('/') == std::string::npos)
        if (auto mac = interface_mac(net_dir, def))
            return mac;

    std::vector<std::string> names;
    if (DIR* dir = opendir(net_dir.c_str()))
    {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.')
                names.emplace_back(e->d_name);
        closedir(dir);
    }
    // readdir promises no order; sorting keeps the choice the same for the same set of interfaces.
    std::sort(names.begin(), names.end());
    for (const auto& name : names)
        if (auto mac = interface_mac(net_dir, name))
            return mac;
    return std::nullopt;
}

uint64_t fold_serial(const std::string& serial)
{
    uint8_t bytes[6] = {0, 0, 0, 0, 0, 0};
    // The seventh character wraps onto byte 0: "abcdefg" gives 0x61 + 0x67 = 0xc8 there.
    for (size_t i = 0; i < serial.size(); ++i)
        bytes[i % 6] = static_cast<uint8_t>(bytes[i % 6] + static_cast<uint8_t>(serial[i]));
    uint64_t v = 0;
    for (int i = 0; i < 6; ++i)
        v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return v;
}

std::string format_mac(uint64_t bytes)
{
    char buf[13];
    std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x%02x%02x", unsigned(bytes & 0xff), unsigned((bytes >> 8) & 0xff),
                  unsigned((bytes >> 16) & 0xff), unsigned((bytes >> 24) & 0xff), unsigned((bytes >> 32) & 0xff),
                  unsigned((bytes >> 40) & 0xff));
    return buf;
}

std::string machine_id_from(const std::string& net_dir, const std::string& route_file,
                            const std::string& machine_id_file)
{
    if (auto mac = read_mac_address(net_dir, route_file))
        return format_mac(*mac);
    std::fprintf(stderr, "error: get_mac_address - no network interface with a hardware address, using %s\n",
                 machine_id_file.c_str());
    return format_mac(fold_serial_file(machine_id_file));
}

uint64_t fold_serial_file(const std::string& path)
{
    return fold_serial(trim(first_line(path)));
}
} // namespace machine_id_detail

uint64_t serialNumberAsMacAddress()
{
    return machine_id_detail::fold_serial_file("/etc/machine-id");
}

std::string config_t::machine_id()
{
    // Evaluated on the first call only, so later network changes don't alter the identifier while
    // the process runs.
    static const std::string s_init =
        machine_id_detail::machine_id_from("/sys/class/net", "/proc/net/route", "/etc/machine-id");
    return s_init;
}
