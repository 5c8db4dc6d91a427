/*
 * Works with IPv4 network interfaces on Linux. It lists adapters with flags and kind taken from
 * getifaddrs and /sys/class/net, and probes a TCP port with a bounded connect. It also sends and
 * receives UDP datagrams that record the interface they arrived on. InterfaceSubnets caches each
 * interface's address and mask, and a netlink socket subscribed to address and link changes keeps
 * that table fresh. contains() rereads the table only after such a report, or, when the socket
 * cannot be used, once the table is a second old.
 */
#include "platform/NetworkAdapters.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace corvale::platform
{
namespace
{
bool pathExists (const std::string& path)
{
    struct stat info {};
    return ::stat (path.c_str(), &info) == 0;
}

int linkType (const std::string& name)
{
    // The /sys type file holds the ARPHRD number; an interface without one, or an unreadable file,
    // leaves -1, which matches no tunnel type.
    std::ifstream in ("/sys/class/net/" + name + "/type");
    int type = -1;
    in >> type;
    return type;
}

bool isTunnelLinkType (int type)
{
    switch (type)
    {
        case ARPHRD_TUNNEL:
        case ARPHRD_TUNNEL6:
        case ARPHRD_SIT:
        case ARPHRD_IPGRE:
        case ARPHRD_PPP:
        case ARPHRD_NONE: // tun devices
            return true;
        default:
            return false;
    }
}

// getifaddrs names an IPv4 address by its label, which may carry an alias ("eth0:1").
std::string interfaceOfLabel (const char* label)
{
    const std::string name (label);
    // For example, "eth0:1" becomes "eth0"; a label without a colon is kept whole, because find
    // returns npos and substr then takes everything.
    return name.substr (0, name.find (':'));
}
} // namespace

std::vector<AdapterAddress> listIPv4Adapters()
{
    std::vector<AdapterAddress> result;
    ifaddrs* list = nullptr;
    if (::getifaddrs (&list) != 0)
        return result;

    std::vector<std::string> order;
    std::vector<AdapterAddress> found;
    for (auto* entry = list; entry != nullptr; entry = entry->ifa_next)
    {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr)
            continue;

        AdapterAddress address;
        address.interfaceName = entry->ifa_name;
        address.displayName = entry->ifa_name;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*> (entry->ifa_addr);
        if (::inet_ntop (AF_INET, &in->sin_addr, text, sizeof (text)) == nullptr)
            continue;
        address.ipv4 = text;

        const auto flags = entry->ifa_flags;
        // An interface counts as up only when it is both administratively up and running, so a
        // port without a carrier reads as down.
        address.isUp = (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0;
        address.isLoopback = (flags & IFF_LOOPBACK) != 0;
        // Point-to-point links count as tunnels even when their /sys type is not one of the listed
        // kinds.
        address.isTunnel = (flags & IFF_POINTOPOINT) != 0 || isTunnelLinkType (linkType (address.interfaceName));
        const auto sys = "/sys/class/net/" + address.interfaceName;
        address.isWireless = pathExists (sys + "/wireless") || pathExists (sys + "/phy80211");

        if (std::find (order.begin(), order.end(), address.interfaceName) == order.end())
            order.push_back (address.interfaceName);
        found.push_back (std::move (address));
    }
    ::freeifaddrs (list);

    // Group addresses by interface, keeping the order in which interfaces first appeared.
    for (const auto& name : order)
        for (const auto& address : found)
            if (address.interfaceName == name)
                result.push_back (address);
    return result;
}

bool canConnectTcp (const std::string& host, int port, int timeoutMs)
{
    sockaddr_in target {};
    target.sin_family = AF_INET;
    target.sin_port = htons (static_cast<uint16_t> (port));
    // Only a numeric IPv4 address is accepted; host names are not resolved, so the call never
    // waits on a name lookup.
    if (::inet_pton (AF_INET, host.c_str(), &target.sin_addr) != 1)
        return false;

    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;

    bool connected = false;
    if (::connect (fd, reinterpret_cast<const sockaddr*> (&target), sizeof (target)) == 0)
    {
        connected = true;
    }
    else if (errno == EINPROGRESS)
    {
        pollfd waiter { fd, POLLOUT, 0 };
        // poll returning 1 only means the attempt finished, and SO_ERROR tells success from
        // failure; a time-out or a poll error leaves connected false.
        if (::poll (&waiter, 1, timeoutMs) == 1)
        {
            int error = 0;
            socklen_t length = sizeof (error);
            connected = ::getsockopt (fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
    }
    ::close (fd);
    return connected;
}

InterfaceSubnets::InterfaceSubnets()
{
    // Subscribed before the first read, so no change between the read and the subscription is missed.
    changes = ::socket (AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (changes < 0)
        return;
    sockaddr_nl groups {};
    groups.nl_family = AF_NETLINK;
    groups.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
    if (::bind (changes, reinterpret_cast<const sockaddr*> (&groups), sizeof (groups)) != 0)
    {
        ::close (changes);
        changes = -1;
    }
}

InterfaceSubnets::~InterfaceSubnets()
{
    if (changes >= 0)
        ::close (changes);
}

bool InterfaceSubnets::changeReported()
{
    // Any message means the table may differ; its content does not matter.
    bool reported = false;
    alignas (nlmsghdr) char buffer[8192];
    // The loop reads until the socket is empty, so one call clears every report queued so far.
    for (;;)
    {
        const auto got = ::recv (changes, buffer, sizeof (buffer), MSG_DONTWAIT);
        if (got >= 0)
        {
            reported = true;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == ENOBUFS) // reports were lost: the table may differ in any way
        {
            reported = true;
            continue;
        }
        // EAGAIN means the queue is drained; any other error closes the socket for good.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
        {
            // Changes can no longer be heard of: fall back to reading the table by age.
            ::close (changes);
            changes = -1;
            reported = true;
        }
        return reported;
    }
}

void InterfaceSubnets::refreshWhenChanged()
{
    constexpr auto maxAgeUnwatched = std::chrono::seconds (1);
    // A report is looked for at most once a millisecond: a flood of datagrams then costs no
    // system call each, and a change still counts long before anyone could act on it.
    constexpr auto reportCheckInterval = std::chrono::milliseconds (1);
    const auto now = std::chrono::steady_clock::now();
    bool changed = false;
    // For example, with no socket, a table read at t = 0 is reused until t = 1 s, and the first
    // lookup after that reads it again.
    if (changes < 0)
        changed = now - readAt >= maxAgeUnwatched;
    else if (now - checkedAt >= reportCheckInterval)
    {
        checkedAt = now;
        changed = changeReported();
    }
    // stale forces a read after a failed getifaddrs even without a new report, because the reports
    // that led to the failed read were already drained.
    if (! changed && ! stale)
        return;

    // The table is cleared first, so a failed read leaves it empty, and contains() answers false
    // until a read succeeds.
    subnets.clear();
    readAt = std::chrono::steady_clock::now();
    ifaddrs* list = nullptr;
    if (::getifaddrs (&list) != 0)
    {
        stale = true; // read again at the next lookup
        return;
    }
    for (auto* entry = list; entry != nullptr; entry = entry->ifa_next)
    {
        if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr || entry->ifa_name == nullptr
            || entry->ifa_addr->sa_family != AF_INET)
            continue;
        Subnet subnet;
        // Alias labels are cut to the interface name, since if_nametoindex knows only real
        // interface names; an unknown name gives index 0, and that entry is skipped.
        subnet.interfaceIndex = ::if_nametoindex (interfaceOfLabel (entry->ifa_name).c_str());
        subnet.address = reinterpret_cast<const sockaddr_in*> (entry->ifa_addr)->sin_addr.s_addr;
        subnet.mask = reinterpret_cast<const sockaddr_in*> (entry->ifa_netmask)->sin_addr.s_addr;
        if (subnet.interfaceIndex != 0)
            subnets.push_back (subnet);
    }
    ::freeifaddrs (list);
    stale = false;
}

bool InterfaceSubnets::contains (int interfaceIndex, const std::string& ipv4)
{
    in_addr sender {};
    if (interfaceIndex <= 0 || ::inet_pton (AF_INET, ipv4.c_str(), &sender) != 1)
        return false;

    refreshWhenChanged();
    for (const auto& subnet : subnets)
        if (subnet.interfaceIndex == static_cast<unsigned> (interfaceIndex)
            && (subnet.address & subnet.mask) == (sender.s_addr & subnet.mask))
            return true;
    return false;
}

bool reportArrivalInterface (int udpSocket)
{
    const int on = 1;
    // With IP_PKTINFO set, each recvmsg gets an in_pktinfo control message naming the arrival
    // interface, which receiveDatagram reads.
    return ::setsockopt (udpSocket, IPPROTO_IP, IP_PKTINFO, &on, sizeof (on)) == 0;
}

std::optional<ReceivedDatagram> receiveDatagram (int udpSocket, void* buffer, std::size_t capacity)
{
    sockaddr_in sender {};
    iovec data { buffer, capacity };
    alignas (cmsghdr) char control[CMSG_SPACE (sizeof (in_pktinfo))] = {};
    msghdr message {};
    message.msg_name = &sender;
    message.msg_namelen = sizeof (sender);
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof (control);

    const auto got = ::recvmsg (udpSocket, &message, MSG_DONTWAIT);
    // A receive error, including an empty queue, gives nothing, as does a sender that is not IPv4
    // or has no full address.
    if (got < 0 || message.msg_namelen < sizeof (sender) || sender.sin_family != AF_INET)
        return std::nullopt;

    ReceivedDatagram datagram;
    datagram.size = static_cast<std::size_t> (got);
    // MSG_TRUNC in msg_flags means the datagram was larger than capacity and its tail was lost;
    // size is then the number of bytes stored.
    datagram.truncated = (message.msg_flags & MSG_TRUNC) != 0;
    datagram.senderPort = ntohs (sender.sin_port);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop (AF_INET, &sender.sin_addr, text, sizeof (text)) == nullptr)
        return std::nullopt;
    datagram.senderIPv4 = text;

    for (auto* header = CMSG_FIRSTHDR (&message); header != nullptr; header = CMSG_NXTHDR (&message, header))
    {
        if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO)
        {
            in_pktinfo info {};
            std::memcpy (&info, CMSG_DATA (header), sizeof (info));
            datagram.interfaceIndex = info.ipi_ifindex;
        }
    }
    return datagram;
}

bool sendDatagram (int udpSocket, const std::string& ipv4, int port, const void* data, std::size_t size)
{
    sockaddr_in target {};
    target.sin_family = AF_INET;
    target.sin_port = htons (static_cast<uint16_t> (port));
    if (::inet_pton (AF_INET, ipv4.c_str(), &target.sin_addr) != 1)
        return false;
    // A short send counts as a failure; with MSG_DONTWAIT, a full send buffer also returns false
    // instead of waiting.
    return ::sendto (udpSocket, data, size, MSG_DONTWAIT, reinterpret_cast<const sockaddr*> (&target), sizeof (target))
           == static_cast<ssize_t> (size);
}
} // namespace corvale::platform
