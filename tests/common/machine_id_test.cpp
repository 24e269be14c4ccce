/*
 * Checks how a twelve-digit machine id is derived: a network interface's address if one qualifies,
 * otherwise a serial text folded into six bytes, and zeros when neither is available. Fake
 * interface, route and id files let the choice be tested step by step, each step adding to the
 * files of the one before.
 */
#include "common/machine_id.h"

#include "common/config.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

using namespace machine_id_detail;

TEST(machine_id, serial_fold)
{
    struct case_t
    {
        std::string serial;
        const char* id;
    };
    // In the last row byte 0 sums characters 0, 6 and 12: 3 * 255 = 765, which leaves 253 (fd).
    // The other bytes sum two: 510 leaves 254 (fe).
    const case_t cases[] = {
        {"ABCDEF", "414243444546"},
        {"AAAAAAAAAAAA", "828282828282"}, // character i+6 is added to byte i
        {"", "000000000000"},
        {"A", "410000000000"},
        {std::string(13, '\xff'), "fdfefefefefe"}, // sums wrap modulo 256
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_mac(fold_serial(c.serial)), c.id) << c.serial;
}

TEST(machine_id, interface_choice)
{
    temp_dir_t tmp;
    const std::string net = tmp.str("net");
    const std::string route = tmp.str("route");
    auto add_if = [&](const std::string& name, const std::string& address, int type = 1)
    {
        tmp.write("net/" + name + "/address", address + "\n");
        tmp.write("net/" + name + "/type", std::to_string(type) + "\n");
    };
    const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

    // Only loopback and an interface without a six-byte address: nothing.
    add_if("lo", "00:00:00:00:00:00", 772);
    add_if("tun0", "");
    EXPECT_FALSE(read_mac_address(net, route).has_value());

    tmp.write("machine-id", "0123456789abcdef0123456789abcdef\n");
    // With no usable interface the id file's text is folded like a serial, without its line end.
    EXPECT_EQ(machine_id_from(net, route, tmp.str("machine-id")),
              format_mac(fold_serial("0123456789abcdef0123456789abcdef")));
    EXPECT_EQ(machine_id_from(net, route, tmp.str("missing")), "000000000000");

    // Without a default route the first non-loopback interface by name wins.
    add_if("wlan0", "aa:bb:cc:dd:ee:0f");
    // Added after wlan0 but sorted before it, so the order of creation does not decide.
    add_if("eth1", "02:42:ac:11:00:02");
    EXPECT_EQ(machine_id_from(net, route, tmp.str("machine-id")), "0242ac110002");

    // The default-route interface comes first.
    tmp.write("route", header + "eth1\t0011A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n" +
                           "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n");
    EXPECT_EQ(machine_id_from(net, route, tmp.str("machine-id")), "aabbccddee0f");
}

TEST(machine_id, computed_once_as_twelve_hex_digits)
{
    const std::string id = config_t::machine_id();
    EXPECT_EQ(id.size(), 12u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // A repeated call must give the same id, as must the configuration object below.
    EXPECT_EQ(config_t::machine_id(), id);
    EXPECT_EQ(g_config->auc_machine_id(), id);
}
