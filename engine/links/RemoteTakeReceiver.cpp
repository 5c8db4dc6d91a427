/*
 * Receives one remote take at a time. start opens or reopens a temporary file in the recordings
 * folder and acks the offset already held. Each chunk is appended and acked with the new offset.
 * finish hands the whole file to a worker thread, which commits it without the mutex, removes the
 * file, answers the phone, and then replays the take messages that queued meanwhile. Every call
 * except stop runs under the session's mutex, which the worker also locks.
 */
#include "engine/links/RemoteTakeReceiver.h"

#include "engine/links/RemoteTakeTransfer.h"
#include "shared/TakeFiles.h"

#include <sys/statvfs.h>
#include <unistd.h>

namespace corvale
{
namespace
{
// checkStall closes an open take once no chunk has arrived for more than this long.
constexpr auto takeStallLimit = std::chrono::seconds (30);
// Queue limits while a commit runs: whichever of 256 messages or 4 MiB is hit first counts as
// flooding.
constexpr std::size_t waitingMessageLimit = 256;
constexpr std::size_t waitingByteLimit = 4 * 1024 * 1024;
} // namespace

// The mutex is held by reference, so the worker locks the same mutex that guards the session's
// other calls.
RemoteTakeReceiver::RemoteTakeReceiver (std::mutex& sessionMutex, std::string recordings, Commit c, Callbacks calls)
    : mutex (sessionMutex), recordingsPath (std::move (recordings)), commit (std::move (c)), callbacks (std::move (calls))
{
}

RemoteTakeReceiver::~RemoteTakeReceiver()
{
    // The worker captures this, so it must be joined before the members go.
    stop();
}

void RemoteTakeReceiver::stop()
{
    // Joined without the mutex: the worker locks it before it can return, so joining while holding
    // it would never end.
    if (commitWorker.joinable())
        commitWorker.join();
    if (takeFd >= 0)
        closeTakeFile();
}

void RemoteTakeReceiver::start (const nlohmann::json& metadata)
{
    namespace fs = std::filesystem;
    // A start during an open take is a repeat only if takeId and sha256 both match. The phone is
    // then told the current offset so it can go on from there.
    if (! takePath.empty())
    {
        namespace keys = takefiles::keys;
        if (metadata.is_object() && metadata.value (keys::takeId, std::string()) == takeMetadata.value (keys::takeId, std::string())
            && metadata.value (keys::sha256, std::string()) == takeMetadata.value (keys::sha256, std::string()))
        {
            callbacks.sendControl ({ { "type", "take_ack" }, { "offset", receivingBytes } });
            return;
        }
        throw std::runtime_error ("A take is already transferring.");
    }
    const auto size = remotetake::checkTakeMetadata (metadata);
    const fs::path folder (recordingsPath);
    // The file name is built from the resume key and the metadata.
    const auto path = folder / remotetake::temporaryName (resumeKey, metadata);
    remotetake::pruneRemoteTempFiles (folder, path);

    takeMetadata = metadata;
    takeBytes = size;
    takePath = path;
    std::uint64_t onDisk = 0;
    // openTakeFile reports the bytes already on disk, which become the resume offset.
    takeFd = remotetake::openTakeFile (path, onDisk);
    receivingBytes = onDisk;
    if (receivingBytes > takeBytes)
        throw std::runtime_error ("Invalid resume offset");
    struct statvfs volume {};
    // Free space must cover the bytes still to come plus the reserve. For example, a 50 MB take
    // with 20 MB on disk needs 30 MB plus storageReserve.
    if (::statvfs (recordingsPath.c_str(), &volume) != 0
        || (std::uint64_t) volume.f_bavail * volume.f_frsize < takeBytes - receivingBytes + remotetake::storageReserve)
    {
        closeTakeFile();
        throw std::runtime_error ("Not enough recording storage");
    }
    // The stall clock starts at start, so a phone that sends no chunk at all also times out.
    lastChunkAt = callbacks.now();
    callbacks.sendControl ({ { "type", "take_ack" }, { "offset", receivingBytes } });
}

void RemoteTakeReceiver::finish (const std::string& singerName, const std::string& sessionId)
{
    // Only a take with every declared byte received and its file still open can finish.
    if (takePath.empty() || takeFd < 0 || receivingBytes != takeBytes)
        throw std::runtime_error ("Incomplete recording.");
    // takeFd is cleared before close, so a failed close leaves no descriptor behind.
    const int fd = std::exchange (takeFd, -1);
    if (::close (fd) != 0)
        throw std::runtime_error ("Recording write failed.");
    namespace keys = takefiles::keys;
    takeMetadata[keys::transferMethod] = takefiles::remoteTransferMethod;
    takeMetadata[keys::singerName] = singerName;
    takeMetadata[keys::remoteSessionId] = sessionId;
    // Moved out of the take: a stall, a lost peer or the end cannot touch it now.
    pendingCommit = PendingCommit { std::move (takeMetadata), std::move (takePath) };
    forgetTake();
    // While the worker drains, committing is still true, so a replayed finish only sets
    // pendingCommit. The running loop then takes that job after the drain stops.
    if (! committing)
    {
        committing = true;
        // The earlier thread object must be joined before it is replaced. Assigning over a
        // joinable std::thread terminates.
        if (commitWorker.joinable())
            commitWorker.join(); // it has left its loop already: committing was false
        commitWorker = std::thread ([this] { runCommits(); });
    }
}

void RemoteTakeReceiver::cancel()
{
    discardTakeFile();
    callbacks.sendControl ({ { "type", "take_canceled" } });
}

void RemoteTakeReceiver::pause()
{
    closeTakeFile();
    callbacks.sendControl ({ { "type", "take_paused" } });
}

void RemoteTakeReceiver::checkStall (TimePoint now)
{
    if (! takePath.empty() && now - lastChunkAt > takeStallLimit)
    {
        closeTakeFile();
        callbacks.sendControl ({ { "type", "error" }, { "error", "Recording transfer timed out. Retry the saved take." } });
    }
}

bool RemoteTakeReceiver::waitsForCommit (const std::string& type, const std::string& text)
{
    // Only take_ messages wait, and only during a commit and outside the drain; a replayed message
    // queued again would never run.
    if (! committing || drainingWaitingMessages || type.rfind ("take_", 0) != 0)
        return false;
    waitForCommit ({ false, text, {} });
    return true;
}

bool RemoteTakeReceiver::waitForCommit (WaitingMessage message)
{
    const auto size = message.binary ? message.bytes.size() : message.text.size();
    // For example, with 4 MiB already waiting, even a one-byte message overflows: the queue is
    // dropped and the session is told it was flooded.
    if (waitingTakeMessages.size() < waitingMessageLimit && waitingTakeBytes + size <= waitingByteLimit)
    {
        waitingTakeBytes += size;
        waitingTakeMessages.push_back (std::move (message));
        return true;
    }
    // A phone that floods the channel during a commit loses the session, not the engine's memory.
    waitingTakeMessages.clear();
    waitingTakeBytes = 0;
    callbacks.sendControl ({ { "type", "error" }, { "error", remotetake::genericFailure } });
    callbacks.flooded();
    return false;
}

void RemoteTakeReceiver::runCommits()
{
    for (;;)
    {
        PendingCommit job;
        {
            std::lock_guard<std::mutex> lock (mutex);
            if (! pendingCommit)
            {
                // committing is cleared under the same lock that finish checks, so a new finish
                // either finds the worker still looping or starts a new one.
                committing = false;
                return;
            }
            job = std::move (*pendingCommit);
            pendingCommit.reset();
        }

        nlohmann::json result;
        try
        {
            // The commit runs without the mutex. A missing or throwing commit counts as a failure.
            result = commit ? commit (job.metadata, job.path.string()) : nlohmann::json::object();
        }
        catch (...)
        {
            result = nlohmann::json::object();
        }
        std::error_code ignored;
        // The temporary file is removed whether the commit succeeded or not.
        std::filesystem::remove (job.path, ignored);

        std::lock_guard<std::mutex> lock (mutex);
        try
        {
            const auto ok = result.is_object() ? result.find ("ok") : result.end();
            // Only a boolean "ok" that is true counts; a missing or non-string takeId is sent as
            // an empty string.
            const bool committed = result.is_object() && ok != result.end() && ok->is_boolean() && ok->get<bool>();
            const auto id = committed ? result.find ("takeId") : result.end();
            if (callbacks.ended())
                ; // the phone is gone; the take is stored all the same
            else if (committed)
                callbacks.sendControl ({ { "type", "take_complete" },
                                       { "takeId", id != result.end() && id->is_string() ? id->get<std::string>() : std::string() } });
            else
                callbacks.sendControl ({ { "type", "error" }, { "error", remotetake::genericFailure } });
        }
        catch (...)
        {
        }
        // What waited runs now, in order, until the next finished take needs the worker again.
        drainingWaitingMessages = true;
        // A replayed finish sets pendingCommit and stops the drain. The rest of the queue stays
        // for after that commit.
        while (! waitingTakeMessages.empty() && ! pendingCommit)
        {
            auto next = std::move (waitingTakeMessages.front());
            waitingTakeMessages.pop_front();
            waitingTakeBytes -= next.binary ? next.bytes.size() : next.text.size();
            // Skipped messages are still dequeued and subtracted, so waitingTakeBytes stays in
            // step with the queue.
            if (callbacks.ended() || ! callbacks.approved())
                continue;
            try
            {
                if (next.binary)
                    handleChunk (next.bytes);
                else
                    callbacks.runText (next.text);
            }
            catch (...)
            {
            }
        }
        drainingWaitingMessages = false;
        if (! pendingCommit)
        {
            committing = false;
            return;
        }
    }
}

void RemoteTakeReceiver::receiveChunk (const std::vector<std::uint8_t>& bytes)
{
    try
    {
        // Binary chunks that arrive during a commit wait too, behind the text messages already
        // queued.
        if (committing)
            waitForCommit ({ true, {}, bytes });
        else
            handleChunk (bytes);
    }
    catch (...)
    {
        // Any exception drops the take file and its progress.
        discardTakeFile();
    }
}

void RemoteTakeReceiver::handleChunk (const std::vector<std::uint8_t>& bytes)
{
    // Chunks without an open take are ignored, for example after a pause or a stall.
    if (takePath.empty() || takeFd < 0)
        return;
    // For example, with 100 bytes declared and 90 received, a 20-byte chunk overruns, and the file
    // is discarded.
    if (bytes.empty() || bytes.size() > remotetake::largestChunk || receivingBytes + bytes.size() > takeBytes)
    {
        discardTakeFile();
        callbacks.sendControl ({ { "type", "error" }, { "error", "Invalid recording chunk." } });
        return;
    }
    if (! remotetake::writeAll (takeFd, bytes.data(), bytes.size()))
    {
        discardTakeFile();
        callbacks.sendControl ({ { "type", "error" }, { "error", "Recording storage failed." } });
        return;
    }
    receivingBytes += bytes.size();
    lastChunkAt = callbacks.now();
    callbacks.sendControl ({ { "type", "take_ack" }, { "offset", receivingBytes } });
}

void RemoteTakeReceiver::closeTakeFile()
{
    // Without a resume key, closing a take is the same as discarding it.
    if (resumeKey.empty())
        return discardTakeFile();
    // Resumable: the bytes stay on disk for the next "take_start" of the same take.
    if (takeFd >= 0)
        ::close (std::exchange (takeFd, -1));
    forgetTake();
}

void RemoteTakeReceiver::discardTakeFile()
{
    if (takeFd >= 0)
        ::close (std::exchange (takeFd, -1));
    if (! takePath.empty())
    {
        std::error_code ignored;
        std::filesystem::remove (takePath, ignored);
    }
    forgetTake();
}

void RemoteTakeReceiver::forgetTake()
{
    // Once takePath is empty, start, handleChunk and checkStall all treat the take as gone.
    takePath.clear();
    takeMetadata = nullptr;
    receivingBytes = 0;
    takeBytes = 0;
}
} // namespace corvale
