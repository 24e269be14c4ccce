#pragma once
// Pieces of the machine identifier (config_t::machine_id), open for tests.
//
// The identifier is the hardware address of the default-route network
// interface (else the first non-loopback interface with an address) as 12
// lower-case hex digits. Without a readable address, six bytes folded from
// /etc/machine-id take its place.

#include <cstdint>
#include <optional>
#include <string>

namespace machine_id_detail
{
/// The six address bytes (byte 0 lowest) of the default-route interface named
/// in route_file (/proc/net/route format), else of the first interface in
/// net_dir (/sys/class/net layout) in name order that is not loopback and
/// has a non-zero six-byte address.
std::optional<uint64_t> read_mac_address(const std::string& net_dir, const std::string& route_file);

/// Folds a serial text into six bytes: byte (i mod 6) += text[i], modulo 256.
uint64_t fold_serial(const std::string& serial);

/// fold_serial of the file's first line without surrounding blanks; an
/// unreadable file gives six zero bytes.
uint64_t fold_serial_file(const std::string& path);

/// "%02x" of the six low bytes, byte 0 first.
std::string format_mac(uint64_t bytes);

/// The whole rule with explicit sources.
std::string machine_id_from(const std::string& net_dir, const std::string& route_file,
                            const std::string& machine_id_file);
} // namespace machine_id_detail

/// The fold of /etc/machine-id (trimmed); all six bytes 0 when it cannot be read.
uint64_t serialNumberAsMacAddress();
