#pragma once

#include <string>
#include <vector>

namespace corvale::platform
{
// One IPv4 address of a network interface, as the system lists it.
struct AdapterAddress
{
    std::string interfaceName; // system name, e.g. "wlan0"
    std::string displayName;   // friendly name; on Linux the interface name
    std::string ipv4;          // dotted text
    bool isUp = false;         // administratively up and running
    bool isLoopback = false;
    bool isTunnel = false;     // point-to-point or tunnel link types
    bool isWireless = false;   // IEEE 802.11
};

// Every IPv4 address of every interface, grouped by interface in the system's order.
std::vector<AdapterAddress> listIPv4Adapters();

// True when `host:port` accepts a TCP connection within `timeoutMs`.
bool canConnectTcp (const std::string& host, int port, int timeoutMs);
} // namespace corvale::platform
