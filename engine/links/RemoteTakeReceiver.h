// Receiving a remote session's takes: the take's file and offsets, the commit of a finished take
// on a worker of its own, and the take messages that wait for that commit.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvale
{
// One take at a time, written as it arrives and committed when it is whole. Every call but stop()
// is made under the session's mutex; the commit worker takes that mutex itself.
class RemoteTakeReceiver
{
public:
    // Commits a finished take (metadata, temporary audio path); answers {"ok", "takeId"}.
    using Commit = std::function<nlohmann::json (const nlohmann::json& metadata, const std::string& tempPath)>;
    using TimePoint = std::chrono::steady_clock::time_point;

    // What the receiver needs of its session; all are called under the session's mutex.
    struct Callbacks
    {
        std::function<void (const nlohmann::json& message)> sendControl;
        std::function<TimePoint()> now;
        std::function<bool()> ended;
        std::function<bool()> approved;
        std::function<void (const std::string& text)> runText; // a waited take message, as the session handles text
        std::function<void()> flooded;                         // after the phone is told: the session is lost
    };

    RemoteTakeReceiver (std::mutex& sessionMutex, std::string recordingsPath, Commit commit, Callbacks callbacks);
    ~RemoteTakeReceiver();

    RemoteTakeReceiver (const RemoteTakeReceiver&) = delete;
    RemoteTakeReceiver& operator= (const RemoteTakeReceiver&) = delete;

    // From the phone's "hello": with a key, a paused or broken take stays on disk to be resumed.
    void setResumeKey (std::string key) { resumeKey = std::move (key); }

    // The take messages; start and finish raise what the session answers with its generic error.
    void start (const nlohmann::json& metadata);
    void finish (const std::string& singerName, const std::string& sessionId);
    void cancel();
    void pause();
    void receiveChunk (const std::vector<std::uint8_t>& bytes);
    // True when a take message of this type has to wait for the commit under way (it is kept).
    bool waitsForCommit (const std::string& type, const std::string& text);

    void checkStall (TimePoint now);
    void closeTakeFile();
    void discardTakeFile();
    // Waits for the commit under way, then closes the take file; without the mutex.
    void stop();

    std::uint64_t receivedBytes() const { return receivingBytes; }
    std::uint64_t declaredBytes() const { return takeBytes; }

private:
    struct WaitingMessage
    {
        bool binary = false;
        std::string text;
        std::vector<std::uint8_t> bytes;
    };
    struct PendingCommit
    {
        nlohmann::json metadata;
        std::filesystem::path path;
    };

    void handleChunk (const std::vector<std::uint8_t>& bytes);
    void forgetTake();
    bool waitForCommit (WaitingMessage message);
    void runCommits();

    std::mutex& mutex;
    std::string recordingsPath;
    Commit commit;
    Callbacks callbacks;
    std::string resumeKey;

    std::uint64_t receivingBytes = 0;
    std::uint64_t takeBytes = 0;
    nlohmann::json takeMetadata;
    std::filesystem::path takePath;
    int takeFd = -1; // a descriptor, so neither a link nor a FIFO at the name is followed
    TimePoint lastChunkAt;

    // A finished take commits on this worker, never on the peer's thread nor under the mutex;
    // take messages that arrive meanwhile wait here and run in order after it.
    std::deque<WaitingMessage> waitingTakeMessages;
    std::size_t waitingTakeBytes = 0;
    bool committing = false;
    bool drainingWaitingMessages = false; // on the worker, under the mutex
    std::optional<PendingCommit> pendingCommit;
    std::thread commitWorker;
};
} // namespace corvale
