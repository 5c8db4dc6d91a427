// The take upload route driven without a server: how each way an upload can end gives its
// transfer slot back and leaves no temporary file, and which takes are announced.
#include "engine/server/TakeUploadRoute.h"
#include "engine/common/Sha256.h"
#include "WavFixtures.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

using namespace corvale;
using nlohmann::json;
namespace fs = std::filesystem;

namespace
{
// One multipart field: its name and all its data, delivered in a single call.
struct Part
{
    std::string name;
    std::string data;
};

// Parts are fed to the upload directly, so no body using this boundary is ever built.
const std::string multipart = "multipart/form-data; boundary=x";

std::string wavText()
{
    // A valid 16-bit mono WAV as a string, to match what metadataFor declares.
    const auto wav = fixtures::simpleWav (fixtures::pcmFormat (16, 1));
    return { wav.begin(), wav.end() };
}

// An empty sha256 means the real digest of the audio is used. The metadata has no title, so
// announced takes fall back to Unknown_Take.
std::string metadataFor (const std::string& audio, const std::string& sha256 = {})
{
    return json ({ { "takeId", "take-1" },
                   { "sha256", sha256.empty() ? sha256HexOfRange (audio.data(), audio.size()) : sha256 },
                   { "sizeBytes", audio.size() },
                   { "codec", "pcm_s16le" },
                   { "sampleRate", 48000 },
                   { "bitDepth", 16 },
                   { "channels", 1 },
                   { "durationMs", 12 } })
        .dump();
}

// Members are initialised in declaration order, so the folder, counter and callbacks all exist
// before route is built from them.
struct Uploads
{
    test::ScratchFolder scratch { "corvale-upload" };
    std::string folder = scratch.path().string();
    std::atomic<int> transfers { 0 };
    std::vector<RecentTake> announced;
    // Records each announced take so tests can count announcements and check their fields.
    TakeCallback callback = [this] (const RecentTake& take) { announced.push_back (take); };
    std::vector<std::string> lines;
    int started = 0;
    TakeUploadRoute route { folder, transfers, callback, [this] (const std::string& line) { lines.push_back (line); },
                            [this] { ++started; } };

    // A POST to the takes path from a LAN peer; the result holds either a refusal reply or a live
    // upload.
    UploadStart begin (const std::string& contentType = multipart)
    {
        HttpRequest request;
        request.method = "POST";
        request.path = "/api/v1/takes";
        request.peerAddress = "192.168.1.30";
        request.headers.push_back ({ "Content-Type", contentType });
        return route.start (request);
    }

    // Feeds the parts as the server would, stopping where a callback refuses. slotsAtReply:
    // the transfer count once the reply is made, with the upload still alive.
    HttpReply send (const std::vector<Part>& parts, bool readAll = true, const std::string& contentType = multipart)
    {
        auto begun = begin (contentType);
        if (begun.refusal)
        {
            // A refused start also records the slot count, so each case can check it.
            slotsAtReply = transfers;
            return *begun.refusal;
        }
        bool stopped = false;
        for (const auto& part : parts)
            if (! begun.upload->acceptPart (part.name) || ! begun.upload->receivePartData (part.data.data(), part.data.size()))
            {
                stopped = true;
                break;
            }
        // finish is told whether the whole body arrived; a cut-short or stopped body passes false.
        auto reply = begun.upload->finish (readAll && ! stopped);
        slotsAtReply = transfers;
        return reply;
    }

    std::vector<std::string> temporaries() const
    {
        std::vector<std::string> names;
        std::error_code ignored;
        // Any name containing .tmp counts; a missing folder yields an empty list through the
        // error_code overload.
        for (const auto& entry : fs::directory_iterator (folder, ignored))
            if (entry.path().filename().string().find (".tmp") != std::string::npos)
                names.push_back (entry.path().filename().string());
        return names;
    }

    // -1 until a reply has been made.
    int slotsAtReply = -1;
};

TEST (TakeUploadRoute, EveryEndGivesTheSlotBackBeforeTheReplyAndLeavesNoTemporary)
{
    const auto audio = wavText();
    const auto metadata = metadataFor (audio);
    // Each case runs in a fresh harness, so slots, announcements and files never carry over.
    const struct
    {
        const char* name;
        std::vector<Part> parts;
        bool readAll;
        std::string contentType;
        bool folderMissing;
        int status;
        std::string text; // the error, or the commit's message
    } cases[] = {
        { "stored", { { "metadata", metadata }, { "audio", audio } }, true, multipart, false, 200, "received" },
        { "not multipart", {}, true, "application/json", false, 400, "Must be multipart/form-data" },
        { "no recordings folder", {}, true, multipart, true, 500, "Could not save temporary recording" },
        { "body cut short", { { "metadata", metadata }, { "audio", audio.substr (0, 20) } }, false, multipart, false, 400, "Incomplete upload" },
        { "second audio part", { { "audio", audio }, { "audio", audio } }, true, multipart, false, 413, "Unknown or duplicate multipart field" },
        { "metadata not an object", { { "metadata", "[1, 2]" }, { "audio", audio } }, true, multipart, false, 400, "Invalid take metadata" },
        { "wrong checksum", { { "metadata", metadataFor (audio, std::string (64, '0')) }, { "audio", audio } }, true, multipart, false, 400, "SHA-256 mismatch" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Uploads uploads;
        if (c.folderMissing)
            uploads.folder = uploads.scratch.file ("missing");
        const auto reply = uploads.send (c.parts, c.readAll, c.contentType);
        EXPECT_EQ (reply.status, c.status) << reply.body;
        const auto body = json::parse (reply.body);
        // Successful replies carry the commit's message and failures an error field, so the key
        // depends on the status.
        EXPECT_EQ (body.value (c.status == 200 ? "message" : "error", ""), c.text);
        // The slot is already free when the reply exists, whichever way the upload ended.
        EXPECT_EQ (uploads.slotsAtReply, 0);
        // Every send starts the route exactly once, refusals included.
        EXPECT_EQ (uploads.started, 1);
        EXPECT_TRUE (uploads.temporaries().empty()) << uploads.temporaries().front();
        EXPECT_EQ (uploads.announced.size(), c.status == 200 ? 1u : 0u);
    }
}

TEST (TakeUploadRoute, OnlyANewTakeIsAnnouncedAndAPhoneGoneHalfWayLeavesNothing)
{
    Uploads uploads;
    const auto audio = wavText();
    const std::vector<Part> take = { { "metadata", metadataFor (audio) }, { "audio", audio } };

    const auto first = json::parse (uploads.send (take).body);
    ASSERT_EQ (uploads.announced.size(), 1u);
    // The announcement marks the route as Wi-Fi and uses the fallback title, since the metadata
    // has none.
    EXPECT_EQ (uploads.announced[0].route, "Wi-Fi");
    EXPECT_EQ (uploads.announced[0].title, "Unknown_Take");
    EXPECT_EQ (uploads.announced[0].path, first["savedPath"]);

    const auto again = json::parse (uploads.send (take).body);
    EXPECT_EQ (again["message"], "already_received");
    EXPECT_EQ (again["savedPath"], first["savedPath"]);
    // The repeat is answered with the stored path but is not announced a second time.
    EXPECT_EQ (uploads.announced.size(), 1u);

    // The connection ends without a reply: the upload is dropped half way through its audio.
    auto begun = uploads.begin();
    ASSERT_TRUE (begun.upload);
    ASSERT_TRUE (begun.upload->acceptPart ("audio"));
    ASSERT_TRUE (begun.upload->receivePartData (audio.data(), 20));
    EXPECT_EQ (uploads.transfers, 1);
    EXPECT_EQ (uploads.temporaries().size(), 1u);
    // Destroying the upload without finish stands for a dropped connection; that alone must free
    // the slot and delete the partial temporary.
    begun.upload.reset();
    EXPECT_EQ (uploads.transfers, 0);
    EXPECT_TRUE (uploads.temporaries().empty());
    EXPECT_EQ (uploads.announced.size(), 1u);
}

TEST (TakeUploadRoute, RemoteCommitsShareTheFourTransferSlots)
{
    Uploads uploads;
    // Sets the shared counter directly to stand for three other transfers holding slots; a fourth
    // upload still fits.
    uploads.transfers = 3; // three remote take commits under way
    auto fourth = uploads.begin();
    ASSERT_TRUE (fourth.upload);

    auto fifth = uploads.begin();
    ASSERT_TRUE (fifth.refusal);
    EXPECT_EQ (fifth.refusal->status, 503);
    EXPECT_EQ (fifth.refusal->body, R"({"error":"Too many transfers; retry shortly","ok":false})");
    // The refused fifth start took no slot, so the count stays at four.
    EXPECT_EQ (uploads.transfers, 4);

    uploads.transfers -= 1; // one remote commit ends
    // One slot freed, so a new start succeeds; the upload is discarded at once, so its slot
    // returns. Resetting the fourth then leaves 2, the remaining remote commits.
    EXPECT_TRUE (uploads.begin().upload);
    fourth.upload.reset();
    EXPECT_EQ (uploads.transfers, 2);
}
} // namespace
