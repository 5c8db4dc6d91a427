#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// The IPv4 subnets of the machine's interfaces, read once and read again only after the system
// reports an address or link change (or, where it cannot report them, when the last read is
// over a second old), so a lookup costs no system-wide enumeration. One thread uses an object.
class InterfaceSubnets
{
public:
    InterfaceSubnets();
    ~InterfaceSubnets();
    InterfaceSubnets (const InterfaceSubnets&) = delete;
    InterfaceSubnets& operator= (const InterfaceSubnets&) = delete;

    // True when `ipv4` lies in the subnet of an IPv4 address of the interface with the
    // system's index `interfaceIndex`.
    bool contains (int interfaceIndex, const std::string& ipv4);

private:
    struct Subnet
    {
        unsigned interfaceIndex = 0;
        std::uint32_t address = 0; // network byte order, as are the mask and lookups
        std::uint32_t mask = 0;
    };

    void refreshWhenChanged();
    bool changeReported();

    std::vector<Subnet> subnets;
    int changes = -1; // a socket the system reports changes on; -1 when there is none
    bool stale = true;
    std::chrono::steady_clock::time_point readAt;
    std::chrono::steady_clock::time_point checkedAt; // when reports were last looked for
};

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

// Sends one datagram on a UDP socket to `ipv4:port` without waiting; false when it was not sent.
bool sendDatagram (int udpSocket, const std::string& ipv4, int port, const void* data, std::size_t size);
} // namespace corvale::platform
