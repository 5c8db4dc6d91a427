#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace corvale::platform
{
// One HTTPS call through libcurl. Certificate and host name checks are always on; there is
// no switch to turn them off. Calls are bounded in time (connect and total, name lookup
// included) and in reply size, so a hung or trickling service never holds the caller.
struct HttpsRequest
{
    enum class Method { get, post };

    std::string url;                        // must start with "https://"
    Method method = Method::get;
    std::string body;                       // sent for post
    std::string contentType = "application/json";
    std::string accept = "application/json";
    long connectTimeoutMs = 5000;
    long totalTimeoutMs = 5000;             // the whole call, name lookup to last byte
    std::size_t maxReplyBytes = 65536;      // more than this ends the call as tooLarge
    int maxRedirects = 0;                   // 0: a redirect is returned as its own status
    // CA bundle; empty means the configured one (CORVALE_CA_FILE, else the system store).
    std::string caFile;
    // When given, setting it ends the call within about a second (checked while it waits).
    const std::atomic<bool>* cancel = nullptr;
};

struct HttpsReply
{
    enum class Failure
    {
        none,        // a complete reply arrived (any status)
        invalidUrl,  // not an https URL
        connect,     // name lookup or connection failed
        tls,         // handshake or certificate check failed
        timeout,     // a time limit ran out
        tooLarge,    // the reply passed maxReplyBytes
        redirect,    // a redirect that was not allowed (too many, or not to https)
        cancelled,   // the request's cancel flag was set
        other
    };

    Failure failure = Failure::other;
    long status = 0;       // HTTP status of the last response, when one arrived
    std::string body;      // complete only when failure is none
    std::string error;     // clear text for the log or the user; empty on success

    bool completed() const { return failure == Failure::none; }
    bool success() const { return completed() && status >= 200 && status <= 299; }
};

// Never throws; every failure comes back in the reply. Safe to call from any thread.
HttpsReply httpsRequest (const HttpsRequest& request) noexcept;

// CORVALE_CA_FILE as read at the first call (empty when unset): the process keeps one value.
const std::string& configuredCaFile();
} // namespace corvale::platform
