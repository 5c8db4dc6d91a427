// One HTTPS call through the engine's client, for the tests that run a service of their own:
//   corvale_https_probe URL [--post BODY] [--max-bytes N] [--redirects N] [--total-ms N] [--ca FILE]
// prints {"failure", "status", "body", "error", "elapsedMs"} as JSON.
#include "platform/HttpsClient.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <iostream>
#include <string>

// Runs one request through platform::httpsRequest from the command line and prints the reply as
// one line of JSON. The URL comes first. The options that follow are name and value pairs that
// fill in the HttpsRequest, and the call is timed with a steady clock. The exit status is 0
// whatever the reply, so callers read the outcome from the failure field.
int main (int argc, char** argv)
{
    using corvale::platform::HttpsReply;
    using corvale::platform::HttpsRequest;
    if (argc < 2)
    {
        std::cerr << "usage: corvale_https_probe URL [options]\n";
        return 2;
    }
    HttpsRequest request;
    request.url = argv[1];
    // Pairs are read two at a time. An unknown name skips its value, a trailing name without a
    // value is ignored, and a non-numeric number makes std::sto* throw.
    for (int i = 2; i + 1 < argc; i += 2)
    {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--post")
        {
            request.method = HttpsRequest::Method::post;
            request.body = value;
        }
        else if (option == "--max-bytes")
            request.maxReplyBytes = std::stoul (value);
        else if (option == "--redirects")
            request.maxRedirects = std::stoi (value);
        else if (option == "--total-ms")
            request.totalTimeoutMs = std::stol (value);
        else if (option == "--ca")
            request.caFile = value;
    }
    const auto started = std::chrono::steady_clock::now();
    const HttpsReply reply = corvale::platform::httpsRequest (request);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - started);
    // Indexed by the failure enumerator's integer value, so this list must keep the enum's order.
    static const char* names[] = { "none", "invalidUrl", "connect", "tls", "timeout", "tooLarge", "redirect", "other" };
    // A body that parses as JSON is embedded as it is. Any other body is replaced by its length,
    // so a 512-byte HTML page prints 512.
    nlohmann::json out { { "failure", names[static_cast<int> (reply.failure)] },
                         { "status", reply.status },
                         { "body", nlohmann::json::parse (reply.body, nullptr, false).is_discarded() ? nlohmann::json (reply.body.size())
                                                                                                      : nlohmann::json::parse (reply.body) },
                         { "error", reply.error },
                         { "elapsedMs", elapsed.count() } };
    std::cout << out.dump() << std::endl;
    return 0;
}
