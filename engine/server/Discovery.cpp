// UDP discovery on the LAN or the computer's hotspot: a phone's request gets the engine's
// id, name and HTTP port back; everything else is dropped without a word.
#include "engine/server/Discovery.h"

#include "engine/server/AccessRules.h"
#include "engine/server/EngineServer.h"
#include "platform/NetworkAdapters.h"
#include "shared/HttpPaths.h"

#include <juce_core/juce_core.h>
#include <nlohmann/json.hpp>

#include <array>

namespace corvale
{
namespace
{
// Only a datagram needs an answer; stopping shuts the socket down, which ends the wait at once.
constexpr int discoveryWaitMs = 5000;
constexpr std::size_t maxRequestIdBytes = 128;

bool isStringEqualTo (const nlohmann::json& request, const char* key, const char* expected)
{
    const auto it = request.find (key);
    return it != request.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}
} // namespace

DiscoveryReplies::DiscoveryReplies (const DesktopIdentity& identity, int httpPort)
{
    const nlohmann::json reply { { "app", "Corvale" },
                                 { "approvalRequired", true },
                                 { "desktopId", identity.desktopId },
                                 { "desktopName", identity.desktopName },
                                 { "port", httpPort },
                                 { "protocolVersion", 2 },
                                 { "requestId", "" },
                                 { "type", "discovery_response" } };
    const auto text = reply.dump (-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Quotes inside the name are escaped, so only the key itself can match; it is the last
    // but one, after every value that varies.
    const std::string emptyId = "\"requestId\":\"\"";
    const auto at = text.rfind (emptyId);
    head = text.substr (0, at + emptyId.size() - 2);
    tail = text.substr (at + emptyId.size());
}

std::optional<std::string> DiscoveryReplies::replyFor (const char* data, std::size_t size) const
{
    const auto request = nlohmann::json::parse (data, data + size, nullptr, false);
    if (! request.is_object() || ! isStringEqualTo (request, "app", "Corvale")
        || ! isStringEqualTo (request, "type", "discover"))
        return std::nullopt;

    const auto version = request.find ("protocolVersion");
    if (version == request.end() || ! version->is_number_integer() || *version != 2)
        return std::nullopt;

    nlohmann::json requestId = "";
    if (const auto id = request.find ("requestId"); id != request.end())
    {
        if (! id->is_string() || id->get_ref<const std::string&>().size() > maxRequestIdBytes)
            return std::nullopt;
        requestId = *id;
    }
    return head + requestId.dump (-1, ' ', false, nlohmann::json::error_handler_t::replace) + tail;
}

bool EngineServer::startDiscovery()
{
    if (discoveryRunning)
        return true;

    discoverySocket = std::make_unique<juce::DatagramSocket> (false);
    if (! discoverySocket->bindToPort (http::discoveryPort, "0.0.0.0"))
    {
        discoverySocket.reset();
        log ("[Discovery] UDP port " + std::to_string (http::discoveryPort) + " is unavailable.");
        return false;
    }

    // Without it no sender can be placed on a link, and none is answered.
    platform::reportArrivalInterface (discoverySocket->getRawSocketHandle());

    discoveryRunning = true;
    discoveryThread = std::thread ([this] { runDiscoveryResponder(); });
    log ("[Discovery] Listening for LAN/hotspot discovery on UDP " + std::to_string (http::discoveryPort) + ".");
    return true;
}

void EngineServer::stopDiscovery()
{
    // The flag goes first, so the thread sees it when the closed socket ends its wait.
    discoveryRunning = false;
    discoveryWait.wake();
    if (discoverySocket)
        discoverySocket->shutdown();
    if (discoveryThread.joinable())
        discoveryThread.join();
    discoverySocket.reset();
}

void EngineServer::runDiscoveryResponder()
{
    const DiscoveryReplies replies (identity, port);
    std::array<char, maxDiscoveryDatagramBytes> buffer {};
    // Kept across datagrams: reading the system's interface table for each one would make
    // every request from the LAN cost a full enumeration.
    platform::InterfaceSubnets links;
    while (discoveryRunning)
    {
        // Only a request or the stop needs an answer; the time-out is for a wait that cannot be woken.
        if (discoveryWait.wait (discoverySocket->getRawSocketHandle(), discoveryWait.canWake() ? -1 : discoveryWaitMs) != 1)
            continue;

        buffer.fill (0);
        const auto datagram = platform::receiveDatagram (discoverySocket->getRawSocketHandle(), buffer.data(), buffer.size());
        if (! datagram || datagram->size == 0 || datagram->truncated)
            continue;

        // A private source address proves nothing on its own: it must also belong to the link
        // the datagram came in on, so a forged or routed one gets no answer.
        const auto& sender = datagram->senderIPv4;
        if (! isPrivateIPv4Address (sender) || ! links.contains (datagram->interfaceIndex, sender))
            continue;

        if (const auto reply = replies.replyFor (buffer.data(), datagram->size))
            platform::sendDatagram (discoverySocket->getRawSocketHandle(), sender, datagram->senderPort, reply->data(),
                                    reply->size());
    }
}
} // namespace corvale
