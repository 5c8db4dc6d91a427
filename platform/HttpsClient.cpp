/*
 * Runs one bounded HTTPS request through libcurl's easy interface. httpsRequest wraps perform.
 * perform refuses non-https addresses, builds the header list and sets the verification, time,
 * size, redirect and cancel options. It then maps the curl result onto a Failure with a readable
 * error. collectBody gathers the body under a size cap, and the body is dropped unless the call
 * completed. curl's global state is set up once per process.
 */
#include "platform/HttpsClient.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace corvale::platform
{
namespace
{
struct ReadState
{
    std::string* body = nullptr;
    std::size_t limit = 0;
    bool tooLarge = false;
};

// curl write callback that appends each chunk unless the total would pass the cap. For example,
// with a limit of 65536 and 65000 bytes already kept, a 1000-byte chunk sets tooLarge and returns
// 0, which ends the transfer with a write error.
size_t collectBody (char* data, size_t size, size_t count, void* userData)
{
    auto& state = *static_cast<ReadState*> (userData);
    const size_t bytes = size * count;
    if (state.body->size() + bytes > state.limit)
    {
        // Returning short makes curl end the call; nothing past the cap is kept.
        state.tooLarge = true;
        return 0;
    }
    state.body->append (data, bytes);
    return bytes;
}

// Progress callback, installed only when a cancel flag is given; a non-zero return aborts the
// transfer with CURLE_ABORTED_BY_CALLBACK, which failureFor reports as cancelled.
int checkCancel (void* userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto* cancel = static_cast<const std::atomic<bool>*> (userData);
    return cancel->load() ? 1 : 0;
}

bool startsWithHttps (const std::string& url)
{
    return url.rfind ("https://", 0) == 0 && url.size() > 8;
}

void initialiseCurlOnce()
{
    static std::once_flag once;
    // curl_global_init is not thread-safe, so call_once keeps two concurrent first requests from
    // running it twice.
    std::call_once (once, [] { curl_global_init (CURL_GLOBAL_DEFAULT); });
}

HttpsReply::Failure failureFor (CURLcode code, bool tooLarge, bool redirectsAllowed)
{
    using F = HttpsReply::Failure;
    // The callback's own flag is checked first: the short write it causes ends curl with a write
    // error, not a size error, and would otherwise fall into other.
    if (tooLarge || code == CURLE_FILESIZE_EXCEEDED)
        return F::tooLarge;
    switch (code)
    {
        case CURLE_OK: return F::none;
        case CURLE_OPERATION_TIMEDOUT: return F::timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
            return F::connect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return F::tls;
        case CURLE_TOO_MANY_REDIRECTS: return F::redirect;
        case CURLE_ABORTED_BY_CALLBACK: return F::cancelled;
        // The first URL was checked to be https, so only a redirect can bring another scheme.
        case CURLE_UNSUPPORTED_PROTOCOL: return redirectsAllowed ? F::redirect : F::invalidUrl;
        default: return F::other;
    }
}

std::string errorText (HttpsReply::Failure failure, CURLcode code, const char* detail)
{
    using F = HttpsReply::Failure;
    std::string text;
    switch (failure)
    {
        case F::none: return {};
        case F::invalidUrl: text = "HTTPS request refused: the address is not an https URL"; break;
        case F::connect: text = "HTTPS connection failed"; break;
        case F::tls: text = "HTTPS certificate or handshake check failed"; break;
        case F::timeout: text = "HTTPS request timed out"; break;
        case F::tooLarge: return "HTTPS reply too large";
        case F::redirect: text = "HTTPS redirect refused"; break;
        case F::cancelled: return "HTTPS request cancelled";
        case F::other: text = "HTTPS request failed"; break;
    }
    text += " (";
    // curl's error buffer is preferred because it is more specific; when it is empty, the generic
    // text for the code is used.
    text += (detail != nullptr && *detail != '\0') ? detail : curl_easy_strerror (code);
    text += ")";
    return text;
}

HttpsReply perform (const HttpsRequest& request)
{
    HttpsReply reply;
    if (! startsWithHttps (request.url))
    {
        reply.failure = HttpsReply::Failure::invalidUrl;
        reply.error = "HTTPS request refused: the address is not an https URL";
        return reply;
    }

    initialiseCurlOnce();
    std::unique_ptr<CURL, void (*) (CURL*)> curl (curl_easy_init(), curl_easy_cleanup);
    if (curl == nullptr)
    {
        reply.error = "HTTPS request failed (no curl handle)";
        return reply;
    }
    CURL* handle = curl.get();

    std::unique_ptr<curl_slist, void (*) (curl_slist*)> headers (nullptr, curl_slist_free_all);
    auto addHeader = [&headers] (const std::string& line)
    {
        // curl_slist_append returns the list head, or null and leaves the old list intact. The
        // pointer is released before reset, so the old head, which is still part of the returned
        // list, is not freed.
        if (auto* grown = curl_slist_append (headers.get(), line.c_str()))
        {
            headers.release();
            headers.reset (grown);
        }
        else
            throw std::bad_alloc();
    };
    if (! request.accept.empty())
        addHeader ("Accept: " + request.accept);
    if (request.method == HttpsRequest::Method::post)
    {
        addHeader ("Content-Type: " + request.contentType);
        addHeader ("Expect:"); // no 100-continue round trip for larger bodies
    }

    // An empty result leaves CURLOPT_CAINFO unset, so libcurl's built-in default store is used.
    std::string caFile = request.caFile.empty() ? configuredCaFile() : request.caFile;
    char detail[CURL_ERROR_SIZE] = {};
    // The body is filled in place through state. CURLOPT_MAXFILESIZE_LARGE gets the same cap,
    // which lets curl refuse an announced oversize reply before it arrives, while the callback
    // catches the rest.
    ReadState state { &reply.body, request.maxReplyBytes, false };

    curl_easy_setopt (handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt (handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt (handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt (handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (! caFile.empty())
        curl_easy_setopt (handle, CURLOPT_CAINFO, caFile.c_str());
    // NOSIGNAL keeps curl from using signals for name-lookup time-outs, which is required when
    // requests run on several threads.
    curl_easy_setopt (handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt (handle, CURLOPT_CONNECTTIMEOUT_MS, request.connectTimeoutMs);
    curl_easy_setopt (handle, CURLOPT_TIMEOUT_MS, request.totalTimeoutMs);
    curl_easy_setopt (handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t> (request.maxReplyBytes));
    if (request.maxRedirects > 0)
    {
        curl_easy_setopt (handle, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt (handle, CURLOPT_MAXREDIRS, static_cast<long> (request.maxRedirects));
        curl_easy_setopt (handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }
    else
        curl_easy_setopt (handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt (handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt (handle, CURLOPT_USERAGENT, "Corvale");
    curl_easy_setopt (handle, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt (handle, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt (handle, CURLOPT_ERRORBUFFER, detail);
    if (request.cancel != nullptr)
    {
        // Progress callbacks are off by default; they must be turned on for checkCancel to be
        // called.
        curl_easy_setopt (handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt (handle, CURLOPT_XFERINFOFUNCTION, checkCancel);
        curl_easy_setopt (handle, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*> (request.cancel));
    }
    if (request.method == HttpsRequest::Method::post)
    {
        curl_easy_setopt (handle, CURLOPT_POST, 1L);
        curl_easy_setopt (handle, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt (handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t> (request.body.size()));
    }
    else
        curl_easy_setopt (handle, CURLOPT_HTTPGET, 1L);

    const CURLcode code = curl_easy_perform (handle);
    // The status is read even after a failure, so a reply that ended too large or on a refused
    // redirect still carries the last status seen.
    curl_easy_getinfo (handle, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.failure = failureFor (code, state.tooLarge, request.maxRedirects > 0);
    // A 3xx that was followed past the allowed count ends as "too many"; one that was not
    // followed at all is a complete reply with its own status for the caller to judge.
    reply.error = errorText (reply.failure, code, detail);
    if (! reply.completed())
        reply.body.clear();
    return reply;
}
} // namespace

const std::string& configuredCaFile()
{
    static const std::string value = []
    {
        const char* text = std::getenv ("CORVALE_CA_FILE");
        return std::string (text != nullptr ? text : "");
    }();
    return value;
}

HttpsReply httpsRequest (const HttpsRequest& request) noexcept
{
    // Any exception from perform, such as bad_alloc from addHeader or from string growth, is
    // turned into a reply with failure other.
    try
    {
        return perform (request);
    }
    catch (...)
    {
        HttpsReply reply;
        reply.failure = HttpsReply::Failure::other;
        // Building the error text may itself throw, so it is guarded to keep the noexcept promise;
        // in that case the reply has an empty error.
        try
        {
            reply.error = "HTTPS request failed (internal error)";
        }
        catch (...)
        {
        }
        return reply;
    }
}
} // namespace corvale::platform
