// The engine's HTTP server, and what a route sees of a request and gives back.
#pragma once

#include "engine/server/PeerPressure.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;

namespace corvale
{
struct HttpHeader
{
    std::string name;
    std::string value;
};

// What a route sees of one request. The body is empty for a streamed upload.
struct HttpRequest
{
    std::string method;
    std::string path;
    std::string peerAddress;  // the caller's address text
    std::string localAddress; // the engine's address the connection arrived on
    std::vector<HttpHeader> headers;
    std::string body;

    // Header names compare case-insensitively; the first of repeated headers wins.
    bool hasHeader (const std::string& name) const;
    std::string header (const std::string& name) const;
};

// Where a request comes from, by its peer address: this computer (the plug-in), or this
// computer or a private IPv4 address (the local network, where the phones are).
bool isLoopbackRequest (const HttpRequest& request);
bool isLanRequest (const HttpRequest& request);

struct HttpReply
{
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<HttpHeader> headers;

    void setContent (std::string text, std::string type)
    {
        body = std::move (text);
        contentType = std::move (type);
    }
};

// The body of an upload route, handed over part by part as it arrives; never held whole.
class MultipartUpload
{
public:
    virtual ~MultipartUpload() = default;

    // A new part begins; false stops reading the parts.
    virtual bool acceptPart (const std::string& name) = 0;
    // A piece of the current part; false stops reading the parts.
    virtual bool receivePartData (const char* data, std::size_t length) = 0;
    // Once the body is over. readAll is false when the multipart reader failed or a callback stopped it.
    virtual HttpReply finish (bool readAll) = 0;
};

// An upload route's answer to the headers: a refusal, or the upload that takes the body.
struct UploadStart
{
    std::optional<HttpReply> refusal;
    std::unique_ptr<MultipartUpload> upload;
};

// What may follow a route's path in a request's: nothing (the path is matched whole),
// anything, or exactly one of a few words. A path from outside may be as long as the
// connection's memory, so matching is a comparison of characters, never an expression.
struct PathTail
{
    enum class Kind
    {
        none,
        anything,
        oneWord
    };

    Kind kind = Kind::none;
    std::vector<std::string> words; // oneWord: the tail is one of these

    static PathTail anything() { return { Kind::anything, {} }; }
    static PathTail oneOf (std::vector<std::string> allowed) { return { Kind::oneWord, std::move (allowed) }; }
};

struct HttpRoute
{
    std::string method;
    std::string path; // matched whole, or what the tail follows
    PathTail tail;
    std::function<void (const HttpRequest&, HttpReply&)> handle;
    // Set instead of `handle` on routes whose multipart body is streamed.
    std::function<UploadStart (const HttpRequest&)> startUpload;
};

// The first route, in their order, that answers this method and path; null when none does.
const HttpRoute* findRoute (const std::vector<HttpRoute>& routes, const std::string& method, const std::string& path);

// Runs on every request once its headers are in, before any route; a reply ends the request.
using HttpFilter = std::function<std::optional<HttpReply> (const HttpRequest&)>;
// Whether a request's headers prove it comes from a paired phone.
using HttpCredentialsCheck = std::function<bool (const HttpRequest&)>;

// The engine's HTTP server: one thread per connection, so a handler may block (a take commit
// hashes up to 1 GiB) without delaying anyone else. Header-decided refusals are sent before
// any body byte is read and close the connection; request lines and headers are bounded by
// the per-connection memory; network peers are capped per address and in total, with room
// kept for loopback.
//
// No client holds a connection by sending slowly: a request's head, and a body that is
// refused or comes without pairing credentials, must arrive whole within a fixed time from
// the connection's start or its previous reply, or the connection is closed. When the network
// slots are full, a new connection takes the place of one that waits on its client and has not
// shown credentials, from the address that pushes hardest (connectionToEvict); an address
// that has just lost one that way takes no one's place.
class HttpServer
{
public:
    HttpServer (std::vector<HttpRoute> routes, HttpFilter filter, HttpCredentialsCheck credentialsCheck = {});
    ~HttpServer();

    HttpServer (const HttpServer&) = delete;
    HttpServer& operator= (const HttpServer&) = delete;

    // Binds the IPv4 address and port and starts serving; false when the bind fails.
    bool start (const std::string& address, int port);

    // Stops accepting, then closes every connection. Returns once no handler runs any more:
    // a handler that is running (a take commit) is finished, never cut off.
    void stop();

    // The requests under way, as "POST /api/v1/takes from 10.77.0.2", comma-separated.
    std::string requestsInProgress();

    struct RequestState;
    struct PeerConnection;

private:
    using SteadyTime = std::chrono::steady_clock::time_point;

    bool admitPeer (const std::string& address);
    void peerConnected (MHD_Connection* connection, void** socketContext);
    void peerClosed (void** socketContext);
    bool requestStarted (MHD_Connection* connection, const HttpRequest& request);
    void requestEnded (MHD_Connection* connection);
    void stopDeadline (MHD_Connection* connection);
    bool beginRequest (MHD_Connection* connection, RequestState& state);
    bool receiveBody (RequestState& state, const char* data, std::size_t size);
    bool finishRequest (MHD_Connection* connection, RequestState& state);

    // Under peersMutex.
    PeerConnection* evictionCandidate (SteadyTime now);
    void closeConnection (PeerConnection& peer);
    void startDeadline (PeerConnection& peer, SteadyTime now);
    void watchDeadlines();

    friend struct HttpServerCallbacks;

    const std::vector<HttpRoute> routes;
    const HttpFilter filter;
    const HttpCredentialsCheck credentialsCheck;
    MHD_Daemon* daemon = nullptr;
    int listenSocket = -1;

    std::mutex peersMutex;
    std::map<std::uint64_t, std::unique_ptr<PeerConnection>> connections; // every open one, oldest first
    std::uint64_t connectionsMade = 0;
    std::map<std::string, int> networkPeers; // open connections per non-loopback address
    PeerPressure pressure;                   // of non-loopback addresses
    int networkPeerTotal = 0;
    int closingNetworkPeers = 0; // closed here, not yet gone from the library
    std::condition_variable deadlineCondition;
    std::optional<SteadyTime> nextDeadlineCheck; // none: the watcher sleeps until woken
    bool watchingDeadlines = false;
    std::thread deadlineThread;
};
} // namespace corvale
