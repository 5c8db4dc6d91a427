// POST /api/v1/takes: the phone's take upload, streamed to a temporary file and committed.
#include "engine/server/EngineServer.h"
#include "engine/server/Identifiers.h"
#include "engine/server/JsonNumbers.h"
#include "engine/server/JsonReplies.h"
#include "engine/server/TakeCommit.h"
#include "engine/server/TakeUpload.h"
#include "shared/TakeFiles.h"

#include <filesystem>

namespace corvale
{
namespace
{
constexpr int maxConcurrentTransfers = 4;

bool isMultipartFormData (const httplib::Request& request)
{
    return request.get_header_value ("Content-Type").rfind ("multipart/form-data", 0) == 0;
}

// A reply sent before the body is read closes the connection instead of parsing the body.
void refuseUnread (httplib::Response& response, int status, const std::string& text)
{
    sendJsonError (response, status, text);
    response.set_header ("Connection", "close");
}

struct TransferCount
{
    std::atomic<int>& count;
    const int withThis;
    explicit TransferCount (std::atomic<int>& c) : count (c), withThis (++c) {}
    ~TransferCount() { --count; }
};
} // namespace

bool EngineServer::uploadSlotsFull() const
{
    return activeTransfers >= maxConcurrentTransfers;
}

void EngineServer::handleTakeUpload (const httplib::Request& request,
                                     httplib::Response& response,
                                     const httplib::ContentReader& readContent)
{
    const TransferCount transfer (activeTransfers);

    if (! isMultipartFormData (request))
        return refuseUnread (response, 400, "Must be multipart/form-data");
    if (transfer.withThis > maxConcurrentTransfers)
        return refuseUnread (response, 503, "Too many transfers; retry shortly");

    const auto tempPath = (std::filesystem::path (recordingsPath) / (generateUuidV4() + takefiles::audioTempSuffix)).string();
    try
    {
        std::ofstream audioFile (tempPath, std::ios::binary | std::ios::trunc);
        if (! audioFile)
        {
            refuseUnread (response, 500, "Could not save temporary recording");
        }
        else
        {
            TakeUploadReceiver upload (audioFile);
            const bool readAll = readContent (
                [&upload] (const httplib::MultipartFormData& part) { return upload.acceptTakeUploadPart (part.name); },
                [&upload] (const char* data, std::size_t length) { return upload.receiveTakeUploadData (data, length); });

            audioFile.flush();
            bool streamSound = static_cast<bool> (audioFile);
            audioFile.close();
            streamSound = streamSound && ! audioFile.fail();

            if (! readAll || ! streamSound || ! upload.sawAudio() || upload.metadata().empty() || upload.audioBytes() == 0)
            {
                if (upload.error().empty())
                    sendJsonError (response, 400, "Incomplete upload");
                else
                    refuseUnread (response, 413, upload.error());
            }
            else
            {
                const auto parsed = parseTakeMetadata (upload.metadata());
                const auto& metadata = parsed ? *parsed : nlohmann::json();
                const auto result = parsed ? commitReceivedTake (metadata, tempPath, recordingsPath)
                                           : TakeCommitResult { false, "Invalid take metadata", {} };
                if (! result.ok)
                {
                    sendJsonError (response, 400, result.message);
                }
                else
                {
                    const auto takeId = stringFieldOr (metadata, "takeId", "");
                    sendJson (response, 200,
                              { { "message", result.message }, { "ok", true }, { "savedPath", result.path }, { "takeId", takeId } });

                    if (takeCallback && result.message != takeMessageAlreadyReceived)
                        takeCallback (RecentTake { takeId,
                                                   stringFieldOr (metadata, "title", "Unknown_Take"),
                                                   result.path,
                                                   clampedField<std::int32_t> (metadata, "durationMs", 0),
                                                   "Wi-Fi" });
                }
            }
        }
    }
    catch (const nlohmann::json::exception&)
    {
        sendJsonError (response, 400, "Invalid take metadata");
    }
    catch (const std::exception& error)
    {
        log (std::string ("Take upload failed: ") + error.what());
        sendJsonError (response, 500, "Could not commit recording; check storage");
    }

    std::error_code ignored;
    std::filesystem::remove (tempPath, ignored);
}
} // namespace corvale
