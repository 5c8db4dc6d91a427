#pragma once

#include "engine/links/LiveMicRing.h"
#include "platform/SharedFile.h"

#include <cstdint>
#include <functional>
#include <string>

namespace corvale
{
// The engine's live-mic ring file at its path: made or adopted, mapped for the writer,
// checked before each pass that touches it, and made again when it is no longer the file
// made. Not thread-safe: the receiver calls it under its own mutex.
class LiveMicRingFile
{
public:
    using Log = std::function<void (const std::string&)>;
    // Monotonic milliseconds, the receiver's clock.
    using Clock = std::function<std::uint64_t()>;

    // `writer` is attached to whichever file is mapped, and to nothing while none is.
    LiveMicRingFile (std::string path, LiveMicRingWriter& writer, Log log, Clock nowMs);

    const std::string& path() const { return file.path(); }
    bool isMapped() const { return writer.isMapped(); }
    // How the last try to make the ring file ended.
    platform::PreparedFile lastResult() const { return result; }

    // Maps the file at the path, or a new one in its place, its header set for `generation`.
    void open (std::uint64_t generation);
    void close();

    // Resets the header for a new session, and keeps the settings for a file made again while
    // it runs.
    void startSession (const LiveMicRingWriter::SessionSettings& settings);

    // Before each pass that touches the view; true when a ring is mapped afterwards.
    bool check (std::uint64_t generation, bool sessionRuns);

private:
    void remake (std::uint64_t generation, bool sessionRuns);

    platform::SharedFile file;
    LiveMicRingWriter& writer;
    Log log;
    Clock nowMs;
    platform::PreparedFile result = platform::PreparedFile::failed;
    bool tried = false;
    // When a ring that could not be made is tried again.
    std::uint64_t nextTryMs = 0;
    // The running session's header, for a ring file made again while it runs.
    LiveMicRingWriter::SessionSettings session;
};
} // namespace corvale
