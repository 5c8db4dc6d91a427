// POST /api/v1/takes: the phone's take upload, streamed to a temporary file and committed.
#include "engine/server/TakeUploadRoute.h"

#include "engine/common/Identifiers.h"
#include "engine/common/JsonNumbers.h"
#include "engine/server/JsonReplies.h"
#include "engine/server/TakeCommit.h"
#include "engine/server/TakeUpload.h"
#include "shared/TakeFiles.h"

#include <filesystem>
#include <fstream>

namespace corvale
{
namespace
{
constexpr int maxConcurrentTransfers = 4;

bool isMultipartFormData (const HttpRequest& request)
{
    return request.header ("Content-Type").rfind ("multipart/form-data", 0) == 0;
}

HttpReply jsonError (int status, const std::string& text)
{
    HttpReply reply;
    sendJsonError (reply, status, text);
    return reply;
}
} // namespace

// One upload from its headers to its reply. It counts as a transfer and owns the temporary
// file for its whole life, so however the request ends (answered, refused, the phone gone
// half way) the slot comes back and the temporary is removed.
class TakeUploadSession final : public MultipartUpload
{
public:
    TakeUploadSession (TakeUploadRoute& takeRoute, std::atomic<int>& transfers, std::string temporaryPath)
        : route (takeRoute), count (transfers), withThis (++transfers), tempPath (std::move (temporaryPath))
    {
        route.transferStarted();
    }

    ~TakeUploadSession() override { release(); }

    bool open()
    {
        audioFile.open (tempPath, std::ios::binary | std::ios::trunc);
        return static_cast<bool> (audioFile);
    }

    bool acceptPart (const std::string& name) override { return receiver.acceptTakeUploadPart (name); }
    bool receivePartData (const char* data, std::size_t length) override { return receiver.receiveTakeUploadData (data, length); }
    // The slot comes back before the reply leaves, so a phone that sends its next take at
    // once finds it free.
    HttpReply finish (bool readAll) override
    {
        auto reply = route.finish (*this, readAll);
        release();
        return reply;
    }

    void release()
    {
        if (released)
            return;
        released = true;
        audioFile.close();
        std::error_code ignored;
        std::filesystem::remove (tempPath, ignored); // after a stored commit it is already gone
        --count;
    }

    // Flushes and closes the temporary; true when the stream reported no failure.
    bool closeFile()
    {
        audioFile.flush();
        const bool sound = static_cast<bool> (audioFile);
        audioFile.close();
        return sound && ! audioFile.fail();
    }

    TakeUploadRoute& route;
    std::atomic<int>& count;
    const int withThis;
    const std::string tempPath;
    std::ofstream audioFile;
    TakeUploadReceiver receiver { audioFile };
    bool released = false;
};

TakeUploadRoute::TakeUploadRoute (const std::string& folder, std::atomic<int>& transfers, const TakeCallback& callback,
                                  LogSink logSink, std::function<void()> started)
    : recordingsFolder (folder),
      activeTransfers (transfers),
      takeCallback (callback),
      log (std::move (logSink)),
      transferStarted (std::move (started))
{
}

UploadStart TakeUploadRoute::start (const HttpRequest& request)
{
    auto upload = std::make_unique<TakeUploadSession> (
        *this, activeTransfers, (std::filesystem::path (recordingsFolder) / (generateUuidV4() + takefiles::audioTempSuffix)).string());

    if (! isMultipartFormData (request))
        return { jsonError (400, "Must be multipart/form-data"), nullptr };
    if (upload->withThis > maxConcurrentTransfers)
        return { jsonError (503, "Too many transfers; retry shortly"), nullptr };
    if (! upload->open())
        return { jsonError (500, "Could not save temporary recording"), nullptr };
    return { std::nullopt, std::move (upload) };
}

HttpReply TakeUploadRoute::finish (TakeUploadSession& upload, bool readAll)
{
    const auto& received = upload.receiver;
    const bool fileSound = upload.closeFile();
    try
    {
        if (! received.error().empty())
            return jsonError (413, received.error());
        if (! readAll || ! fileSound || ! received.sawAudio() || received.metadata().empty() || received.audioBytes() == 0)
            return jsonError (400, "Incomplete upload");

        const auto parsed = parseTakeMetadata (received.metadata());
        if (! parsed)
            return jsonError (400, "Invalid take metadata");
        const auto& metadata = *parsed;
        const auto result = commitReceivedTake (metadata, upload.tempPath, recordingsFolder);
        if (! result.ok)
            return jsonError (400, result.message);

        HttpReply reply;
        sendJson (reply, 200, { { "message", result.message }, { "ok", true }, { "savedPath", result.path },
                                { "takeId", stringFieldOr (metadata, takefiles::keys::takeId, "") } });
        announceTake (takeCallback, recentTakeFor (wifiTakeRoute, metadata, result));
        return reply;
    }
    catch (const nlohmann::json::exception&)
    {
        return jsonError (400, "Invalid take metadata");
    }
    catch (const std::exception& error)
    {
        log (std::string ("Take upload failed: ") + error.what());
        return jsonError (500, "Could not commit recording; check storage");
    }
}
} // namespace corvale
