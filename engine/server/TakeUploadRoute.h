// POST /api/v1/takes apart from the server: the checks on the headers, the upload that streams
// the audio to a temporary file, and the commit and its reply once the body is in. It holds
// only what the route uses, so a test can drive an upload without a server.
#pragma once

#include "engine/server/HttpServer.h"
#include "engine/server/RecentTake.h"

#include <atomic>
#include <functional>
#include <string>

namespace corvale
{
class TakeUploadSession;

class TakeUploadRoute
{
public:
    using LogSink = std::function<void (const std::string&)>;

    // activeTransfers counts this route's uploads together with the remote take commits;
    // transferStarted is told as each upload begins (a transfer keeps the engine up). The
    // folder and the callback are read when an upload needs them, so they may be set later.
    TakeUploadRoute (const std::string& recordingsFolder, std::atomic<int>& activeTransfers,
                     const TakeCallback& takeCallback, LogSink log, std::function<void()> transferStarted);

    // The answer to the headers: a refusal, or the upload that takes the body.
    UploadStart start (const HttpRequest& request);

private:
    friend class TakeUploadSession;
    HttpReply finish (TakeUploadSession& upload, bool readAll);

    const std::string& recordingsFolder;
    std::atomic<int>& activeTransfers;
    const TakeCallback& takeCallback;
    const LogSink log;
    const std::function<void()> transferStarted;
};
} // namespace corvale
