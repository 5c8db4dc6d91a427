#include "platform/NetworkAdapters.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
        address.isUp = (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0;
        address.isLoopback = (flags & IFF_LOOPBACK) != 0;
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
} // namespace corvale::platform
