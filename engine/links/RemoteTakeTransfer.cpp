// The file side of a remote take: its metadata checks, temporary names and the take file.
#include "engine/links/RemoteTakeTransfer.h"

#include "engine/common/FileSweep.h"
#include "engine/common/Identifiers.h"
#include "engine/common/JsonNumbers.h"
#include "engine/common/Sha256.h"
#include "engine/common/TakeMetadata.h"
#include "shared/TakeFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <regex>
#include <stdexcept>
#include <vector>

namespace corvale::remotetake
{
namespace
{
namespace fs = std::filesystem;
namespace keys = takefiles::keys;
namespace timingKeys = takefiles::timingKeys;
// Upper bound on the serialized music timing object, measured on the text dump() gives before any
// anchor is walked.
constexpr std::size_t musicTimingBytes = 20'000;
// Most cue anchors one music timing object may carry.
constexpr std::size_t anchorLimit = 128;
// pruneRemoteTempFiles keeps at most 8 resume files, counting the file being started, and at most
// 2'147'483'648 bytes (2 GiB) of them in total.
constexpr std::size_t resumeFilesKept = 8;
constexpr std::uintmax_t resumeBytesKept = 2'147'483'648ULL;
// Resume files last written more than 24 hours ago are deleted whatever the count or size bounds
// allow.
constexpr auto resumeFileLife = std::chrono::hours (24);

// A string, boolean or null fails is_number() first, so get<double>() is only reached for a
// number; NaN and infinities are then refused.
bool isFiniteNumber (const nlohmann::json& value)
{
    return value.is_number() && std::isfinite (value.get<double>());
}
} // namespace

nlohmann::json parseControlMessage (const std::string& text)
{
    // The same bound as every take's metadata, which travels inside "take_start".
    auto parsed = parseTakeMetadata (text);
    if (! parsed)
        throw std::runtime_error ("Invalid control message");
    return std::move (*parsed);
}

// A missing size key throws nlohmann::json::out_of_range from at() rather than the message below;
// any other refusal of size, id or digest raises the one shared text.
std::uint64_t checkTakeMetadata (const nlohmann::json& metadata)
{
    static const std::regex digest ("[a-f0-9]{64}");
    if (! metadata.is_object())
        throw std::runtime_error ("Invalid recording size or digest.");
    // A negative, fractional or out-of-range size is no size at all.
    const auto size = exactNumber<std::uint64_t> (metadata.at (keys::sizeBytes));
    if (! size)
        throw std::runtime_error ("Invalid recording size or digest.");
    const auto bytes = *size;
    // Absent takeId and sha256 default to empty: an empty digest fails the 64-hex-digit pattern,
    // while an empty take id passes the length bound.
    const auto takeId = metadata.value (keys::takeId, std::string());
    const auto sha = metadata.value (keys::sha256, std::string());
    // The size must lie from smallestTake to largestTake inclusive (44 to 1'073'741'824 bytes),
    // and the digest must be exactly 64 lowercase hexadecimal digits.
    if (bytes < smallestTake || bytes > largestTake || takeId.size() > takefiles::maxTakeIdBytes || ! std::regex_match (sha, digest))
        throw std::runtime_error ("Invalid recording size or digest.");
    // Music timing is checked last, against the size just accepted.
    validateMusicTiming (metadata, bytes);
    return bytes;
}

void validateMusicTiming (const nlohmann::json& metadata, std::uint64_t declaredSize)
{
    // Metadata without music timing has nothing to check; present timing must carry all three
    // keys, or at() throws, and get<double>() throws on a non-number.
    if (! metadata.is_object() || ! metadata.contains (keys::musicTiming))
        return;
    const auto& timing = metadata.at (keys::musicTiming);
    const double sampleRate = timing.at (timingKeys::sampleRate).get<double>();
    const double partStart = timing.at (timingKeys::partStartSample).get<double>();
    const auto& anchors = timing.at (timingKeys::anchors);
    // Sample rate from 8000 to 192000, part start from 0 to 1e14 samples, anchors an array of at
    // most 128 entries.
    if (timing.dump().size() > musicTimingBytes || ! std::isfinite (sampleRate) || sampleRate < 8000 || sampleRate > 192000
        || ! std::isfinite (partStart) || partStart < 0 || partStart > 1e14 || ! anchors.is_array() || anchors.size() > anchorLimit)
        throw std::runtime_error ("Invalid music timing");

    // Starting at -1 lets the first anchor, whose position is already at least partStart and so at
    // least 0, pass the ordering test.
    double previous = -1;
    for (const auto& anchor : anchors)
    {
        // An anchor is seven elements: index 5 a boolean, every other index a finite number.
        if (! anchor.is_array() || anchor.size() != 7 || ! anchor[5].is_boolean())
            throw std::runtime_error ("Invalid cue anchor");
        for (const int i : { 0, 1, 2, 3, 4, 6 })
            if (! isFiniteNumber (anchor[(std::size_t) i]))
                throw std::runtime_error ("Invalid cue clock");
        const double position = anchor[0].get<double>();
        const double rate = anchor[2].get<double>();
        const double ratio = anchor[4].get<double>();
        // Positions may not fall before partStart nor more than declaredSize past it (partStart
        // 1000, size 44: positions 1000 to 1044) and may not decrease, though equal positions
        // pass. Index 2 is a rate from 8000 to 192000, index 1 at most 1e14 in magnitude, index 4
        // from 1 to 1000, index 6 non-negative.
        if (position < partStart || position - partStart > (double) declaredSize || position < previous || rate < 8000
            || rate > 192000 || std::fabs (anchor[1].get<double>()) > 1e14 || ratio < 1 || ratio > 1000 || anchor[6].get<double>() < 0)
            throw std::runtime_error ("Invalid cue range");
        previous = position;
    }
}

std::string temporaryName (const std::string& resumeKey, const nlohmann::json& metadata)
{
    // Without a resume key every call gives a fresh name, so no later session can find the file
    // again.
    if (resumeKey.empty())
        return newUuidString() + ".remote.tmp";
    // With a key the name is the SHA-256 hex of key, take id and digest joined, so the same three
    // values reach the same file in a later session and any change in them gives another.
    return sha256Hex (resumeKey + metadata.value (keys::takeId, std::string()) + metadata.value (keys::sha256, std::string()))
           + ".remote-resume.tmp";
}

void pruneRemoteTempFiles (const fs::path& folder, const fs::path& keep)
{
    struct Candidate
    {
        fs::path path;
        fs::file_time_type written;
        std::uintmax_t size;
    };
    std::vector<Candidate> candidates;
    // The started take's own file counts towards the bounds but is never deleted for them.
    std::size_t kept = 0;
    std::uintmax_t total = 0;
    const auto now = fs::file_time_type::clock::now();
    // directory_iterator and the file calls below are used without error codes, so a missing
    // folder or a failed stat or remove throws std::filesystem::filesystem_error.
    for (const auto& entry : fs::directory_iterator (folder))
    {
        const auto name = entry.path().filename().string();
        // Only names ending ".tmp" that contain ".remote-resume.tmp" are considered, so
        // "<uuid>.remote.tmp" files are left alone; a resume file's ".json.tmp" sidecar matches
        // too and is pruned by the same rules.
        if (entry.path().extension() != ".tmp" || name.find (".remote-resume.tmp") == std::string::npos)
            continue;
        // Symbolic links and other non-regular entries are neither removed nor counted.
        if (entry.is_symlink() || ! entry.is_regular_file())
            continue;
        if (entry.path() == keep)
        {
            ++kept;
            total += fs::file_size (entry.path());
            continue;
        }
        const auto written = fs::last_write_time (entry.path());
        // An expired file is removed and left out of both totals.
        if (now - written > resumeFileLife)
        {
            fs::remove (entry.path());
            continue;
        }
        candidates.push_back ({ entry.path(), written, fs::file_size (entry.path()) });
    }
    // Oldest first, so the loop below removes the oldest files first.
    std::sort (candidates.begin(), candidates.end(), [] (const auto& a, const auto& b) { return a.written < b.written; });
    for (const auto& c : candidates)
        total += c.size;
    std::size_t next = 0;
    // Files go until both bounds hold: 10 candidates plus the kept file make 11 > 8, so the 3
    // oldest go, then more while the total exceeds 2 GiB. If the kept file alone exceeds the byte
    // bound, every candidate is removed and the loop stops there.
    while (next < candidates.size() && (candidates.size() - next + kept > resumeFilesKept || total > resumeBytesKept))
    {
        fs::remove (candidates[next].path);
        total -= candidates[next].size;
        ++next;
    }
}

int openTakeFile (const fs::path& path, std::uint64_t& size)
{
    // O_NONBLOCK until fstat shows a regular file: a FIFO planted here must not hold the
    // peer's thread in open().
    const int fd = ::open (path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        throw std::runtime_error (errno == ELOOP ? "Unsafe recording path" : "Could not open recording.");
    struct stat info {};
    // fstat reads the descriptor just opened, so the check describes that very file rather than
    // whatever the path names by now.
    if (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode))
    {
        ::close (fd);
        throw std::runtime_error ("Unsafe recording path");
    }
    // Once the file is known to be regular, O_NONBLOCK is cleared so later writes behave as
    // ordinary blocking writes.
    const int flags = ::fcntl (fd, F_GETFL);
    if (flags < 0 || ::fcntl (fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    {
        ::close (fd);
        throw std::runtime_error ("Could not open recording.");
    }
    // The existing length tells the caller where a resumed take continues.
    size = static_cast<std::uint64_t> (info.st_size);
    return fd;
}

bool writeAll (int fd, const std::uint8_t* data, std::size_t size)
{
    // Short writes are continued from where they stopped and EINTR is retried; any other error or
    // a write of zero bytes returns false with the data partly written. A size of 0 returns true
    // without writing.
    while (size > 0)
    {
        const auto written = ::write (fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<std::size_t> (written);
    }
    return true;
}

int removeStaleRemoteTemporaries (const fs::path& folder)
{
    // Matches only 32-hex-digit ".remote.tmp" files, their ".json.tmp" sidecars and the
    // ".json.tmp" sidecars of 64-hex-digit resume files; the resume files themselves never match.
    static const std::regex stale ("^([0-9a-f]{32}\\.remote\\.tmp(\\.json\\.tmp)?|[0-9a-f]{64}\\.remote-resume\\.tmp\\.json\\.tmp)$");
    return removeFilesMatching (folder, stale);
}
} // namespace corvale::remotetake
