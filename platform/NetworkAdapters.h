#pragma once

#include <cstddef>
#include <optional>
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

// True when `ipv4` lies in the subnet of an IPv4 address of the interface with the system's
// index `interfaceIndex`.
bool isOnInterfaceSubnet (int interfaceIndex, const std::string& ipv4);

// One datagram read by receiveDatagram.
struct ReceivedDatagram
{
    std::size_t size = 0;   // bytes placed in the buffer
    bool truncated = false; // the datagram was longer than the buffer
    std::string senderIPv4; // dotted text
    int senderPort = 0;
    int interfaceIndex = 0; // the interface it arrived on; 0 when the system did not say
};

// Asks the system to tell receiveDatagram the interface each datagram on this bound IPv4 UDP
// socket arrives on.
bool reportArrivalInterface (int udpSocket);

// Reads one waiting datagram without blocking; nothing when none was read or its sender is
// not an IPv4 address.
std::optional<ReceivedDatagram> receiveDatagram (int udpSocket, void* buffer, std::size_t capacity);
} // namespace corvale::platform
