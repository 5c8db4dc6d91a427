// The pairing routes' work: the QR payload, pairing requests and their approval, the phone's
// pair confirmation and its session check. It keeps the pairing requests under their lock and
// holds only what else these routes use, so a test can drive them without a server; the
// rules themselves are in Pairing.h, and who may call each route is the route table's.
#pragma once

#include "engine/server/DesktopIdentity.h"
#include "engine/server/HttpServer.h"
#include "engine/server/NetworkCandidates.h"
#include "engine/server/Pairing.h"

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace corvale
{
class PairingRoutes
{
public:
    // The usable candidate list, asked afresh by each reply that shows it.
    using CandidateSource = std::function<std::vector<NetworkCandidate>()>;
    // How many engine-client leases the lease monitor still holds.
    using LeaseCount = std::function<std::size_t()>;
    using LogSink = std::function<void (const std::string&)>;

    PairingRoutes (const DesktopIdentity& identity, int port, CandidateSource candidates, LeaseCount leaseCount,
                   LogSink log);

    std::string buildPairingPayload() const;

    void pairingPayload (const HttpRequest& request, HttpReply& response) const;
    void info (const HttpRequest& request, HttpReply& response) const;
    void createRequest (const HttpRequest& request, HttpReply& response);
    void requestStatus (const HttpRequest& request, HttpReply& response);
    void pendingRequests (const HttpRequest& request, HttpReply& response);
    void decide (const HttpRequest& request, HttpReply& response);
    void confirm (const HttpRequest& request, HttpReply& response) const;
    void validateSession (const HttpRequest& request, HttpReply& response) const;

private:
    // Runs step (now) on the pairing requests under their lock, expired ones pruned first.
    template <typename Step>
    auto withPrunedRequests (Step&& step);
    void sendLogged (HttpReply& response, const PairingReply& reply) const;

    const DesktopIdentity& identity;
    const int port;
    const CandidateSource candidates;
    const LeaseCount leaseCount;
    const LogSink log;

    std::mutex mutex;
    PairingRequestMap requests;
    PairingAttemptMap attempts;
};
} // namespace corvale
