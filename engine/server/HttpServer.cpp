// libmicrohttpd behind the engine's routes: peer caps, refusals decided on the headers, and
// multipart bodies streamed to the upload routes.
#include "engine/server/HttpServer.h"

#include "engine/server/AccessRules.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <strings.h>

namespace corvale
{
namespace
{
// Bounds the request line and headers of one connection; the body streams through it.
constexpr std::size_t connectionMemoryLimit = 32 * 1024;
constexpr int maxConnectionsPerNetworkAddress = 16;
constexpr int maxNetworkConnections = 64;
// Network connections closed here (taken over, or out of time) that the library has not let
// go yet. They still count against its own limit, so they have room of their own.
constexpr int maxClosingNetworkConnections = 64;
// Loopback (the plug-in) is not capped by the limits above; this keeps its room.
constexpr int loopbackRoom = 256;
constexpr unsigned int inactivityTimeoutSeconds = 10;
// A request's head, and a body that is refused or comes without credentials, must be in by
// then, counted from the connection's start or its previous reply. A phone sends them at once,
// and a lossy Wi-Fi's retransmissions take a few seconds; an idle connection kept open after a
// reply lives as long as before. A paired upload's body has only the inactivity limit: a
// 1 GiB take may take minutes.
constexpr auto wholeRequestLimit = std::chrono::seconds (10);
constexpr int listenBacklog = 1024;
// A multipart upload: 1 GiB of audio + 64 KiB of metadata and framing.
constexpr std::uint64_t maxUploadBody = 1'073'807'360;
// Other routes' bodies are held in memory; the filter refuses larger ones from the headers.
constexpr std::size_t maxPlainBody = 65'536;
constexpr std::size_t multipartBufferSize = 64 * 1024;
// Longer paths are refused before anything reads them.
constexpr std::size_t maxPathLength = 2048;
// Clients announce larger bodies with "Expect: 100-continue" (curl does above 1 MiB) and so get
// a refusal before they send them. A refused body up to this size without it is read and
// dropped before the refusal goes out: a client that writes its whole body before it reads
// would otherwise find the connection reset under it instead of the reply.
constexpr std::uint64_t maxDrainedRefusedBody = 1024 * 1024;

bool equalsIgnoringCase (const std::string& a, const char* b)
{
    return ::strcasecmp (a.c_str(), b) == 0;
}

std::string addressText (const sockaddr* address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address == nullptr)
        return {};
    if (address->sa_family == AF_INET)
        ::inet_ntop (AF_INET, &reinterpret_cast<const sockaddr_in*> (address)->sin_addr, text, sizeof (text));
    else if (address->sa_family == AF_INET6)
        ::inet_ntop (AF_INET6, &reinterpret_cast<const sockaddr_in6*> (address)->sin6_addr, text, sizeof (text));
    return text;
}

std::string peerAddressOf (MHD_Connection* connection)
{
    const auto* info = MHD_get_connection_info (connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    return info != nullptr ? addressText (info->client_addr) : std::string();
}

// The address this connection arrived on, as the kernel reports it for its socket.
std::string localAddressOf (MHD_Connection* connection)
{
    const auto* info = MHD_get_connection_info (connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr)
        return {};
    sockaddr_storage local {};
    socklen_t length = sizeof (local);
    if (::getsockname (info->connect_fd, reinterpret_cast<sockaddr*> (&local), &length) != 0)
        return {};
    return addressText (reinterpret_cast<const sockaddr*> (&local));
}

enum MHD_Result collectHeader (void* list, enum MHD_ValueKind, const char* key, const char* value)
{
    static_cast<std::vector<HttpHeader>*> (list)->push_back ({ key != nullptr ? key : "", value != nullptr ? value : "" });
    return MHD_YES;
}

bool queueReply (MHD_Connection* connection, const HttpReply& reply, bool close = false)
{
    auto* response = MHD_create_response_from_buffer (reply.body.size(), const_cast<char*> (reply.body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
        return false;
    if (! reply.contentType.empty())
        MHD_add_response_header (response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
    for (const auto& header : reply.headers)
        // The server alone decides whether the connection stays open.
        if (! equalsIgnoringCase (header.name, MHD_HTTP_HEADER_CONNECTION))
            MHD_add_response_header (response, header.name.c_str(), header.value.c_str());
    if (close)
        MHD_add_response_header (response, MHD_HTTP_HEADER_CONNECTION, "close");
    const auto queued = MHD_queue_response (connection, static_cast<unsigned int> (reply.status), response);
    MHD_destroy_response (response);
    return queued == MHD_YES;
}

HttpReply emptyReply (int status)
{
    HttpReply reply;
    reply.status = status;
    return reply;
}

// Whether a request's path is a route's `path` followed by what its `tail` allows.
bool pathMatches (std::string_view path, const PathTail& tail, std::string_view requestPath)
{
    if (tail.kind == PathTail::Kind::none)
        return requestPath == path;
    if (requestPath.substr (0, path.size()) != path)
        return false;
    if (tail.kind == PathTail::Kind::anything)
        return true;
    const auto rest = requestPath.substr (path.size());
    for (const auto& word : tail.words)
        if (rest == word)
            return true;
    return false;
}

// Request lines come from outside: only printable ASCII goes into a log line.
std::string printable (const std::string& text)
{
    constexpr std::size_t longest = 120;
    std::string out;
    for (const char c : text.substr (0, longest))
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    return text.size() > longest ? out + "..." : out;
}
} // namespace

bool HttpRequest::hasHeader (const std::string& name) const
{
    for (const auto& h : headers)
        if (equalsIgnoringCase (h.name, name.c_str()))
            return true;
    return false;
}

std::string HttpRequest::header (const std::string& name) const
{
    for (const auto& h : headers)
        if (equalsIgnoringCase (h.name, name.c_str()))
            return h.value;
    return {};
}

bool isLoopbackRequest (const HttpRequest& request)
{
    return isLoopbackAddress (request.peerAddress);
}

bool isLanRequest (const HttpRequest& request)
{
    return isLoopbackRequest (request) || isPrivateIPv4Address (request.peerAddress);
}

// One open connection, from the library's start notice to its close notice.
struct HttpServer::PeerConnection
{
    std::uint64_t order = 0;
    int socket = -1;
    std::string address;
    bool network = false;       // holds one of the network slots (not loopback)
    bool lan = false;           // the LAN filter lets it through
    bool authenticated = false; // one of its requests carried pairing credentials
    bool closing = false;       // shut down here: its slot is free already
    // While the connection waits on its client for a head or a body it must send in time.
    std::optional<SteadyTime> deadline;
    std::string request; // the request under way, for a stop that cannot finish
};

namespace
{
HttpServer::PeerConnection* peerOf (MHD_Connection* connection)
{
    const auto* info = MHD_get_connection_info (connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? static_cast<HttpServer::PeerConnection*> (info->socket_context) : nullptr;
}

int socketOf (MHD_Connection* connection)
{
    const auto* info = MHD_get_connection_info (connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    return info != nullptr ? info->connect_fd : -1;
}
} // namespace

// One request, from its headers to the end of its reply; freed when the library reports it
// completed, however it ended (answered, refused, or the client gone half way).
struct HttpServer::RequestState
{
    HttpRequest request;
    const HttpRoute* route = nullptr;
    bool credentials = false; // the headers carry pairing credentials
    bool replied = false;
    bool chunked = false;
    std::optional<HttpReply> refusal; // sent once the small body it refuses has been dropped
    std::uint64_t bodyBytes = 0;

    std::unique_ptr<MultipartUpload> upload;
    MHD_PostProcessor* parts = nullptr;
    bool partsFailed = false; // the reader or a callback stopped; the rest of the body is dropped
    std::string partName;
    std::uint64_t partBytes = 0;
    bool inPart = false;

    ~RequestState()
    {
        if (parts != nullptr)
            MHD_destroy_post_processor (parts);
    }

    // The reader reports each part's data with its offset in the part. An empty part is
    // announced once with no data, and so may a part whose data has not arrived yet; the
    // latter then continues at offset 0 and is still the same part.
    bool onPartData (const char* key, std::uint64_t offset, const char* data, std::size_t size)
    {
        const std::string name = key != nullptr ? key : "";
        if (! (inPart && name == partName && offset == partBytes))
        {
            partName = name;
            partBytes = 0;
            inPart = true;
            if (! upload->acceptPart (name))
                return false;
        }
        partBytes += size;
        return size == 0 || upload->receivePartData (data, size);
    }
};

// The library is C: nothing may be thrown back into it.
struct HttpServerCallbacks
{
    static enum MHD_Result accept (void* server, const sockaddr* address, socklen_t)
    {
        try
        {
            return static_cast<HttpServer*> (server)->admitPeer (addressText (address)) ? MHD_YES : MHD_NO;
        }
        catch (...)
        {
            return MHD_NO;
        }
    }

    static void connection (void* server, MHD_Connection* connection, void** socketContext, enum MHD_ConnectionNotificationCode code)
    {
        auto* self = static_cast<HttpServer*> (server);
        try
        {
            if (code == MHD_CONNECTION_NOTIFY_STARTED)
                self->peerConnected (connection, socketContext);
            else
                self->peerClosed (socketContext);
        }
        catch (...)
        {
        }
    }

    static enum MHD_Result request (void* server, MHD_Connection* connection, const char* url, const char* method,
                                    const char*, const char* data, std::size_t* size, void** context)
    {
        auto* self = static_cast<HttpServer*> (server);
        try
        {
            if (*context == nullptr)
            {
                auto state = std::make_unique<HttpServer::RequestState>();
                state->request.method = method != nullptr ? method : "";
                state->request.path = url != nullptr ? url : "";
                state->request.peerAddress = peerAddressOf (connection);
                state->request.localAddress = localAddressOf (connection);
                MHD_get_connection_values (connection, MHD_HEADER_KIND, collectHeader, &state->request.headers);
                auto& ref = *state;
                *context = state.release();
                ref.credentials = self->requestStarted (connection, ref.request);
                return self->beginRequest (connection, ref) ? MHD_YES : MHD_NO;
            }

            auto& state = *static_cast<HttpServer::RequestState*> (*context);
            if (*size > 0)
            {
                const auto length = *size;
                *size = 0;
                return self->receiveBody (state, data, length) ? MHD_YES : MHD_NO;
            }
            return self->finishRequest (connection, state) ? MHD_YES : MHD_NO;
        }
        catch (...)
        {
            // Nothing can be queued in the middle of a body: the connection is closed instead.
            auto* state = static_cast<HttpServer::RequestState*> (*context);
            if (state == nullptr || state->replied || (*size > 0))
                return MHD_NO;
            state->replied = true;
            return queueReply (connection, emptyReply (500)) ? MHD_YES : MHD_NO;
        }
    }

    static void completed (void* server, MHD_Connection* connection, void** context, enum MHD_RequestTerminationCode)
    {
        delete static_cast<HttpServer::RequestState*> (*context);
        *context = nullptr;
        try
        {
            static_cast<HttpServer*> (server)->requestEnded (connection);
        }
        catch (...)
        {
        }
    }

    static enum MHD_Result part (void* state, enum MHD_ValueKind, const char* key, const char*, const char*, const char*,
                                 const char* data, uint64_t offset, std::size_t size)
    {
        try
        {
            return static_cast<HttpServer::RequestState*> (state)->onPartData (key, offset, data, size) ? MHD_YES : MHD_NO;
        }
        catch (...)
        {
            return MHD_NO; // the upload then ends as an incomplete one
        }
    }
};

HttpServer::HttpServer (std::vector<HttpRoute> routeList, HttpFilter requestFilter, HttpCredentialsCheck credentials)
    : routes (std::move (routeList)), filter (std::move (requestFilter)), credentialsCheck (std::move (credentials))
{
}

HttpServer::~HttpServer()
{
    stop();
}

bool HttpServer::start (const std::string& address, int port)
{
    if (daemon != nullptr)
        return true;

    sockaddr_in bindAddress {};
    bindAddress.sin_family = AF_INET;
    bindAddress.sin_port = htons (static_cast<std::uint16_t> (port));
    if (::inet_pton (AF_INET, address.c_str(), &bindAddress.sin_addr) != 1)
        return false;

    // Our own socket, so the backlog is ours and no other process can share the port.
    listenSocket = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenSocket < 0)
        return false;
    const int reuse = 1;
    ::setsockopt (listenSocket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof (reuse));
    if (::bind (listenSocket, reinterpret_cast<const sockaddr*> (&bindAddress), sizeof (bindAddress)) != 0
        || ::listen (listenSocket, listenBacklog) != 0)
    {
        ::close (listenSocket);
        listenSocket = -1;
        return false;
    }

    {
        std::lock_guard<std::mutex> lock (peersMutex);
        watchingDeadlines = true;
    }
    deadlineThread = std::thread ([this] { watchDeadlines(); });

    daemon = MHD_start_daemon (
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_AUTO | MHD_USE_ITC,
        0, HttpServerCallbacks::accept, this, HttpServerCallbacks::request, this,
        MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket> (listenSocket),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, connectionMemoryLimit,
        MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned int> (maxNetworkConnections + maxClosingNetworkConnections + loopbackRoom),
        MHD_OPTION_CONNECTION_TIMEOUT, inactivityTimeoutSeconds,
        MHD_OPTION_NOTIFY_CONNECTION, HttpServerCallbacks::connection, this,
        MHD_OPTION_NOTIFY_COMPLETED, HttpServerCallbacks::completed, this,
        MHD_OPTION_STRICT_FOR_CLIENT, 0, // clients need not send Host
        MHD_OPTION_END);
    if (daemon == nullptr)
    {
        stop();
        ::close (listenSocket);
        listenSocket = -1;
        return false;
    }
    return true;
}

void HttpServer::stop()
{
    if (daemon != nullptr)
    {
        // Quiescing hands the listening socket back: nothing new is accepted from here on.
        const auto quiesced = MHD_quiesce_daemon (daemon);
        if (quiesced != MHD_INVALID_SOCKET)
            ::close (quiesced);
        MHD_stop_daemon (daemon);
        daemon = nullptr;
        listenSocket = -1;
    }
    {
        std::lock_guard<std::mutex> lock (peersMutex);
        watchingDeadlines = false;
    }
    deadlineCondition.notify_all();
    if (deadlineThread.joinable())
        deadlineThread.join();
}

std::string HttpServer::requestsInProgress()
{
    std::string list;
    std::lock_guard<std::mutex> lock (peersMutex);
    for (const auto& [order, peer] : connections)
        if (! peer->request.empty())
            list += (list.empty() ? "" : ", ") + peer->request;
    return list;
}

const HttpRoute* findRoute (const std::vector<HttpRoute>& routes, const std::string& method, const std::string& path)
{
    for (const auto& route : routes)
        if (route.method == method && pathMatches (route.path, route.tail, path))
            return &route;
    return nullptr;
}

//==============================================================================
// Runs on the library's listening thread, before the connection's start notice.
bool HttpServer::admitPeer (const std::string& address)
{
    if (isLoopbackAddress (address))
        return true;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock (peersMutex);
    // Refused ones count too: they show how hard the address pushes.
    pressure.opened (address, now);
    const auto found = networkPeers.find (address);
    const int fromThisAddress = found == networkPeers.end() ? 0 : found->second;
    if (fromThisAddress >= maxConnectionsPerNetworkAddress
        || networkPeerTotal + closingNetworkPeers >= maxNetworkConnections + maxClosingNetworkConnections)
        return false;
    if (networkPeerTotal < maxNetworkConnections)
        return true;
    // A host that reconnects the moment it is cut would otherwise cut the next waiting one,
    // a slow phone's as likely as its own: it waits for a free slot instead.
    if (pressure.lostOneRecently (address, now))
        return false;
    auto* taken = evictionCandidate (now);
    if (taken == nullptr)
        return false;
    pressure.lostOne (taken->address, now);
    closeConnection (*taken);
    return true;
}

HttpServer::PeerConnection* HttpServer::evictionCandidate (SteadyTime now)
{
    // One whose request is being answered is never cut off.
    std::vector<WaitingConnection> waiting;
    for (auto& [order, peer] : connections)
        if (peer->network && ! peer->closing && ! peer->authenticated && peer->deadline)
            waiting.push_back ({ order, peer->address, peer->lan });
    const auto chosen = connectionToEvict (waiting, pressure, now);
    return chosen ? connections.at (*chosen).get() : nullptr;
}

// The library closes the socket only after its close notice, which waits for this lock: the
// socket shut down here is still this connection's.
void HttpServer::closeConnection (PeerConnection& peer)
{
    ::shutdown (peer.socket, SHUT_RDWR);
    peer.closing = true;
    peer.deadline.reset();
    if (! peer.network)
        return;
    if (--networkPeers[peer.address] <= 0)
        networkPeers.erase (peer.address);
    --networkPeerTotal;
    ++closingNetworkPeers;
}

void HttpServer::startDeadline (PeerConnection& peer, SteadyTime now)
{
    if (peer.closing)
        return;
    peer.deadline = now + wholeRequestLimit;
    // Later than every deadline already set: the watcher needs waking only when it has none.
    if (! nextDeadlineCheck)
    {
        nextDeadlineCheck = peer.deadline;
        deadlineCondition.notify_all();
    }
}

void HttpServer::watchDeadlines()
{
    std::unique_lock<std::mutex> lock (peersMutex);
    while (watchingDeadlines)
    {
        const auto now = std::chrono::steady_clock::now();
        nextDeadlineCheck.reset();
        for (auto& [order, peer] : connections)
        {
            if (! peer->deadline)
                continue;
            if (*peer->deadline <= now)
                closeConnection (*peer);
            else if (! nextDeadlineCheck || *peer->deadline < *nextDeadlineCheck)
                nextDeadlineCheck = peer->deadline;
        }
        if (const auto until = nextDeadlineCheck)
            deadlineCondition.wait_until (lock, *until);
        else
            deadlineCondition.wait (lock);
    }
}

void HttpServer::peerConnected (MHD_Connection* connection, void** socketContext)
{
    const auto address = peerAddressOf (connection);
    std::lock_guard<std::mutex> lock (peersMutex);
    const auto order = connectionsMade++;
    auto& peer = *(connections[order] = std::make_unique<PeerConnection>());
    peer.order = order;
    peer.socket = socketOf (connection);
    peer.address = address;
    peer.network = ! isLoopbackAddress (address);
    peer.lan = ! peer.network || isPrivateIPv4Address (address);
    if (peer.network)
    {
        ++networkPeers[address];
        ++networkPeerTotal;
    }
    startDeadline (peer, std::chrono::steady_clock::now());
    *socketContext = &peer;
}

void HttpServer::peerClosed (void** socketContext)
{
    auto* peer = static_cast<PeerConnection*> (*socketContext);
    if (peer == nullptr)
        return;
    std::lock_guard<std::mutex> lock (peersMutex);
    if (peer->network && peer->closing)
        --closingNetworkPeers;
    else if (peer->network)
    {
        if (--networkPeers[peer->address] <= 0)
            networkPeers.erase (peer->address);
        --networkPeerTotal;
    }
    connections.erase (peer->order);
    *socketContext = nullptr;
}

bool HttpServer::requestStarted (MHD_Connection* connection, const HttpRequest& request)
{
    const bool credentials = credentialsCheck && credentialsCheck (request);
    std::lock_guard<std::mutex> lock (peersMutex);
    if (auto* peer = peerOf (connection))
    {
        peer->request = printable (request.method + " " + request.path) + " from " + request.peerAddress;
        peer->authenticated = peer->authenticated || credentials;
    }
    return credentials;
}

void HttpServer::requestEnded (MHD_Connection* connection)
{
    std::lock_guard<std::mutex> lock (peersMutex);
    if (auto* peer = peerOf (connection))
    {
        peer->request.clear();
        startDeadline (*peer, std::chrono::steady_clock::now()); // for the next request's head
    }
}

// The client owes nothing more in time: its request is being answered, or its body is a
// paired upload's.
void HttpServer::stopDeadline (MHD_Connection* connection)
{
    std::lock_guard<std::mutex> lock (peersMutex);
    if (auto* peer = peerOf (connection))
        peer->deadline.reset();
}

//==============================================================================
// First call, with the headers only. A reply queued here goes out before any body byte is
// read (no "100 Continue"), and the library then closes the connection.
bool HttpServer::beginRequest (MHD_Connection* connection, RequestState& state)
{
    const auto& request = state.request;
    const auto declaredLength = parseContentLength (request.header (MHD_HTTP_HEADER_CONTENT_LENGTH));
    const bool drainable = ! request.hasHeader (MHD_HTTP_HEADER_EXPECT) && ! request.hasHeader (MHD_HTTP_HEADER_TRANSFER_ENCODING)
                           && declaredLength && *declaredLength > 0 && *declaredLength <= maxDrainedRefusedBody;
    const auto refuse = [&] (const HttpReply& reply)
    {
        if (drainable)
        {
            state.refusal = reply;
            return true;
        }
        state.replied = true;
        return queueReply (connection, reply);
    };

    // No route has a path this long; the filter and the routes never see one.
    if (request.path.size() > maxPathLength)
        return refuse (emptyReply (414));

    if (filter)
        if (auto refusal = filter (request))
            return refuse (*refusal);

    state.route = findRoute (routes, request.method, request.path);
    if (state.route == nullptr)
        return refuse (emptyReply (404));

    const auto transferEncoding = request.header (MHD_HTTP_HEADER_TRANSFER_ENCODING);
    state.chunked = equalsIgnoringCase (transferEncoding, "chunked");
    // Any other coding would make the body run until the connection closes.
    if (request.hasHeader (MHD_HTTP_HEADER_TRANSFER_ENCODING) && ! state.chunked)
        return refuse (emptyReply (400));

    // A paired phone's body may take its time; anyone else's must be in by the deadline.
    const auto accepted = [&]
    {
        if (state.credentials)
            stopDeadline (connection);
        return true;
    };
    if (! state.route->startUpload)
        return accepted();

    if (declaredLength && *declaredLength > maxUploadBody)
        return refuse (emptyReply (413));

    auto start = state.route->startUpload (request);
    if (start.refusal)
        return refuse (*start.refusal);
    state.upload = std::move (start.upload);

    // The reader matches the type in any letter case; uploads must name it exactly.
    if (request.header (MHD_HTTP_HEADER_CONTENT_TYPE).rfind ("multipart/form-data", 0) == 0)
        state.parts = MHD_create_post_processor (connection, multipartBufferSize, HttpServerCallbacks::part, &state);
    if (state.parts == nullptr)
        return refuse (state.upload->finish (false)); // no boundary to read the parts by
    return accepted();
}

// A piece of the body. Refusals found here wait until the declared body has been read.
bool HttpServer::receiveBody (RequestState& state, const char* data, std::size_t size)
{
    state.bodyBytes += size;
    if (state.refusal)
        return true;
    if (! state.upload)
    {
        if (state.request.body.size() + size > maxPlainBody)
            return false;
        state.request.body.append (data, size);
        return true;
    }

    // A chunked body has no declared end to drain to: past the limit it is cut off.
    if (state.chunked && state.bodyBytes > maxUploadBody)
        return false;
    if (! state.partsFailed && MHD_post_process (state.parts, data, size) != MHD_YES)
        state.partsFailed = true;
    return true;
}

// Last call, after the whole (possibly empty) body.
bool HttpServer::finishRequest (MHD_Connection* connection, RequestState& state)
{
    if (state.replied)
        return true;
    state.replied = true;
    stopDeadline (connection); // the client has sent it all; the reply is ours to give
    if (state.refusal)
        return queueReply (connection, *state.refusal, true);

    HttpReply reply;
    try
    {
        if (state.upload)
        {
            bool readAll = ! state.partsFailed;
            if (state.parts != nullptr)
            {
                readAll = (MHD_destroy_post_processor (state.parts) == MHD_YES) && readAll;
                state.parts = nullptr;
            }
            reply = state.upload->finish (readAll);
        }
        else
        {
            state.route->handle (state.request, reply);
        }
    }
    catch (...)
    {
        reply = emptyReply (500);
    }
    return queueReply (connection, reply);
}
} // namespace corvale
