#include "engine/links/LiveMicRingFile.h"

#include "platform/PrivateFiles.h"

#include <filesystem>

namespace corvale
{
namespace ring = liveMicRing;

namespace
{
// A ring file that could not be made is tried again this often while a session runs.
constexpr std::uint64_t retryMs = 1000;
} // namespace

LiveMicRingFile::LiveMicRingFile (std::string path, LiveMicRingWriter& w, Log l, Clock clock)
    : file (std::move (path), ring::fileSize), writer (w), log (std::move (l)), nowMs (std::move (clock))
{
}

void LiveMicRingFile::open (std::uint64_t generation)
{
    // The live microphone is the user's alone: owner-only folder and file. A ring file of
    // ours found at the path (a restarted engine's) is taken as it is; anything else there is
    // replaced by a new file made aside, never followed or opened. The whole file takes disk
    // space now, so no store into the view ever needs space a full disk no longer has.
    platform::createPrivateFolder (std::filesystem::path (path()).parent_path().string());
    const auto initialise = [this, generation] (void* base)
    {
        writer.attach (base);
        writer.initialise (generation);
    };
    auto opened = file.mapExisting (true, [&initialise] (void* base)
    {
        initialise (base);
        return true;
    });
    if (opened != platform::PreparedFile::ready && opened != platform::PreparedFile::noSpace)
        opened = file.makeInPlace (initialise);

    // A ring that keeps failing is tried again every second: one line per cause, not per try.
    const bool sameAsBefore = tried && opened == result;
    tried = true;
    result = opened;
    if (! file.isMapped())
    {
        writer.attach (nullptr);
        if (sameAsBefore)
            return;
        if (opened == platform::PreparedFile::noSpace)
            log ("ERROR: Failed to map shared memory: not enough disk space for the live-mic ring at " + path());
        else
            log ("ERROR: Failed to map shared memory!");
        return;
    }

    log ("Shared memory initialized: " + path() + " (" + std::to_string (ring::fileSize) + " bytes, version "
         + std::to_string (ring::version) + ")");
}

void LiveMicRingFile::close()
{
    writer.attach (nullptr);
    file.unmap();
}

void LiveMicRingFile::startSession (const LiveMicRingWriter::SessionSettings& settings)
{
    session = settings;
    writer.startSession (settings);
}

// Another process of the user can cut the file short in place (a load or store past its new
// end raises SIGBUS, in whichever program maps it), put another file or a link in its place,
// or change its mode or size: a view whose file is no longer the one made is let go untouched,
// and the file is made again as at creation, with the running session's header back in it. A
// file still ours gets the engine's own fields back. While a session runs without a ring, each
// pass tries again once a second.
bool LiveMicRingFile::check (std::uint64_t generation, bool sessionRuns)
{
    if (writer.isMapped())
    {
        if (file.isIntact())
        {
            writer.restoreOwnFields();
            return true;
        }
        log ("WARNING: The live-mic ring file was cut short, replaced or changed; making it again");
        close();
        remake (generation, sessionRuns);
    }
    else if (sessionRuns && nowMs() >= nextTryMs)
        remake (generation, sessionRuns);
    return writer.isMapped();
}

void LiveMicRingFile::remake (std::uint64_t generation, bool sessionRuns)
{
    open (generation);
    if (! writer.isMapped())
        nextTryMs = nowMs() + retryMs;
    else if (sessionRuns)
        writer.startSession (session);
}
} // namespace corvale
