// The take commit, one at a time in the process.
#include "engine/server/TakeCommit.h"

#include "engine/common/Identifiers.h"
#include "engine/common/JsonNumbers.h"
#include "engine/common/Sha256.h"
#include "engine/server/WavValidation.h"
#include "shared/TakeFiles.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace corvale
{
namespace fs = std::filesystem;
using nlohmann::json;

namespace
{
std::mutex commitMutex;

std::string readString (const json& metadata, const char* key, const std::string& fallback)
{
    // value() raises a type error for a non-object and for a non-string value.
    return metadata.value (key, fallback);
}

// Any JSON number (fractions cut toward zero) or boolean, as a 64-bit value.
std::int64_t readInteger (const json& metadata, const char* key, std::int64_t fallback)
{
    const auto it = metadata.find (key);

    if (it == metadata.end())
        return fallback;

    if (it->is_number_float())
        return clampedNumber<std::int64_t> (*it, 0); // an out-of-range cast would be undefined

    if (it->is_boolean())
        return it->get<bool>() ? 1 : 0;

    // Integers convert; strings, arrays, objects and null raise a type error.
    return it->get<std::int64_t>();
}

struct TakeMetadata
{
    std::string takeId;
    std::string title;
    std::string sha256;
    std::string codec;
    std::int32_t sampleRate = 0;
    std::uint16_t bitDepth = 0;
    std::uint16_t channels = 0;
    std::int64_t sizeBytes = 0;
};

TakeMetadata readTakeMetadata (const json& metadata)
{
    namespace keys = takefiles::keys;

    TakeMetadata m;
    m.takeId = readString (metadata, keys::takeId, {});
    m.title = readString (metadata, keys::title, takefiles::defaultTitle);
    m.sha256 = readString (metadata, keys::sha256, {});
    m.codec = readString (metadata, keys::codec, {});
    // Narrowing keeps the low bits, as the phone's integers are defined to wrap.
    m.sampleRate = static_cast<std::int32_t> (static_cast<std::uint32_t> (
        readInteger (metadata, keys::sampleRate, takefiles::defaultSampleRate)));
    m.bitDepth = static_cast<std::uint16_t> (readInteger (metadata, keys::bitDepth, takefiles::defaultBitDepth));
    m.channels = static_cast<std::uint16_t> (readInteger (metadata, keys::channels, takefiles::defaultChannels));
    m.sizeBytes = readInteger (metadata, keys::sizeBytes, 0);
    return m;
}

// Removes every path that exists, trying all of them before raising the
// first error; a path that is already gone is fine.
void removeFiles (std::initializer_list<fs::path> paths)
{
    std::optional<fs::filesystem_error> firstError;

    for (const auto& path : paths)
    {
        std::error_code ec;
        fs::remove (path, ec);

        if (ec && ! firstError)
            firstError.emplace ("Could not remove take file", path, ec);
    }

    if (firstError)
        throw *firstError;
}

TakeCommitResult failure (const char* message)
{
    return { false, message, {} };
}

enum class WriteOutcome
{
    written,
    notCreated,
    failed
};

WriteOutcome writeTextFile (const fs::path& path, const std::string& text)
{
    std::ofstream out (path, std::ios::binary | std::ios::trunc);

    if (! out.is_open())
        return WriteOutcome::notCreated;

    out.write (text.data(), static_cast<std::streamsize> (text.size()));
    out.flush();
    bool sound = ! out.fail();
    out.close();
    sound = sound && ! out.fail();

    return sound ? WriteOutcome::written : WriteOutcome::failed;
}

bool linkingImpossible (const std::error_code& ec)
{
    return ec == std::errc::cross_device_link
        || ec == std::errc::operation_not_supported
        || ec == std::errc::not_supported
        || ec == std::errc::function_not_supported
        || ec == std::errc::operation_not_permitted
        || ec == std::errc::too_many_links;
}

// Moves the sidecar into place in one rename. When the temporary lies on
// another volume it is first copied next to its final name, so the sidecar
// still never appears half written.
bool moveSidecarIntoPlace (const fs::path& temporary, const fs::path& sidecar)
{
    std::error_code ec;
    fs::rename (temporary, sidecar, ec);

    if (! ec)
        return true;

    if (ec != std::errc::cross_device_link)
        return false;

    fs::path staged = sidecar;
    staged += takefiles::temporaryMarker;

    std::error_code ignored;

    if (! fs::copy_file (temporary, staged, fs::copy_options::overwrite_existing, ec) || ec)
    {
        fs::remove (staged, ignored);
        return false;
    }

    fs::rename (staged, sidecar, ec);

    if (ec)
    {
        fs::remove (staged, ignored);
        return false;
    }

    fs::remove (temporary, ignored);
    return true;
}

struct DuplicateDecision
{
    fs::path storedWav;
    bool sameAudio = false;
};

std::optional<DuplicateDecision> findStoredTake (const fs::path& folder,
                                                 const std::string& takeId,
                                                 const std::string& sha256)
{
    namespace keys = takefiles::keys;

    for (const auto& entry : fs::directory_iterator (folder))
    {
        const auto& path = entry.path();

        if (path.extension() != takefiles::sidecarExtension)
            continue;

        // Opening a FIFO or device would block every commit behind this one.
        std::error_code ec;
        if (! entry.is_regular_file (ec))
            continue;

        std::ifstream in (path, std::ios::binary);

        if (! in.is_open())
            continue;

        const auto stored = json::parse (in, nullptr, false);

        if (stored.is_discarded() || ! stored.is_object())
            continue;

        const auto storedId = stored.find (keys::takeId);
        const auto storedSha = stored.find (keys::sha256);

        if ((storedId != stored.end() && ! storedId->is_string())
            || (storedSha != stored.end() && ! storedSha->is_string()))
            continue;

        if ((storedId == stored.end() ? std::string() : storedId->get<std::string>()) != takeId)
            continue;

        auto wav = path;
        wav.replace_extension (takefiles::wavExtension);

        if (! fs::exists (wav))
            continue;

        const auto sha = storedSha == stored.end() ? std::string() : storedSha->get<std::string>();
        return DuplicateDecision { wav, sha == sha256 };
    }

    return std::nullopt;
}

// Identity: a take id of the allowed length, a digest of the right length, and the declared
// size that the temporary file has.
bool identityHolds (const TakeMetadata& take, const fs::path& tempAudio)
{
    const auto actualSize = fs::file_size (tempAudio);
    return ! take.takeId.empty() && take.takeId.size() <= takefiles::maxTakeIdBytes
        && take.sha256.size() == takefiles::sha256HexLength
        && take.sizeBytes >= 0 && static_cast<std::uint64_t> (take.sizeBytes) == actualSize;
}

// Digest, then format; the refusal's message, or null when the audio is what it claims.
const char* checkReceivedAudio (const TakeMetadata& take, const std::string& tempAudioPath)
{
    if (sha256FileHex (tempAudioPath) != take.sha256)
        return takeMessageDigestMismatch;

    if (! validateTakeWav (tempAudioPath, static_cast<std::uint32_t> (take.sampleRate),
                           take.bitDepth, take.channels, take.codec))
        return takeMessageUnsupportedWav;

    return nullptr;
}

// A refused take leaves nothing behind.
TakeCommitResult refuseReceivedTake (const fs::path& tempAudio, const char* message)
{
    removeFiles ({ tempAudio });
    return failure (message);
}

// The stored take with this id decides: the same audio is already received, other audio
// is a conflict. Nothing is written either way.
TakeCommitResult settleStoredTake (const DuplicateDecision& stored, const fs::path& tempAudio)
{
    removeFiles ({ tempAudio });

    if (! stored.sameAudio)
        return failure (takeMessageIdConflict);

    return { true, takeMessageAlreadyReceived, stored.storedWav.string() };
}

struct TakeFilePaths
{
    fs::path wav;
    fs::path sidecar;
    fs::path sidecarTemp;
};

// The stem made unique with a fresh UUID; the sidecar is first written beside the
// temporary audio.
TakeFilePaths nameTakeFiles (const fs::path& folder, const std::string& stem, const std::string& tempAudioPath)
{
    const auto uniqueStem = stem + takefiles::stemSeparator + generateUuidV4();
    return { folder / (uniqueStem + takefiles::wavExtension),
             folder / (uniqueStem + takefiles::sidecarExtension),
             fs::path (tempAudioPath + takefiles::sidecarTempSuffix) };
}

const char* writeSidecarTemporary (const TakeFilePaths& files, const std::string& sidecarText, const fs::path& tempAudio)
{
    switch (writeTextFile (files.sidecarTemp, sidecarText))
    {
        case WriteOutcome::written:
            return nullptr;

        case WriteOutcome::notCreated:
            // Whatever holds that name is not ours to delete.
            removeFiles ({ tempAudio });
            return takeMessageMetadataNotSaved;

        case WriteOutcome::failed:
            break;
    }

    removeFiles ({ files.sidecarTemp, tempAudio });
    return takeMessageMetadataNotSaved;
}

const char* copyAudioIntoPlace (const TakeFilePaths& files, const fs::path& tempAudio)
{
    switch (placeTakeFile (tempAudio, files.wav))
    {
        case TakeFilePlacement::placed:
            return nullptr;

        case TakeFilePlacement::failedPartially:
            removeFiles ({ files.wav, tempAudio, files.sidecarTemp });
            return takeMessageNotFinalized;

        case TakeFilePlacement::nameTaken:
        case TakeFilePlacement::failed:
            break;
    }

    removeFiles ({ tempAudio, files.sidecarTemp });
    return takeMessageNotFinalized;
}

// The sidecar temporary, the WAV, then the sidecar in one move: a listing never shows a
// sidecar without its finished WAV.
TakeCommitResult storeTakeFiles (const json& metadata, const fs::path& tempAudio, const TakeFilePaths& files)
{
    // Strict UTF-8: metadata that cannot be written as JSON raises here,
    // before any file is touched.
    const auto sidecarText = metadata.dump (4, ' ', false);

    if (const auto refusal = writeSidecarTemporary (files, sidecarText, tempAudio))
        return failure (refusal);

    if (const auto refusal = copyAudioIntoPlace (files, tempAudio))
        return failure (refusal);

    if (! moveSidecarIntoPlace (files.sidecarTemp, files.sidecar))
    {
        removeFiles ({ files.wav, files.sidecarTemp });
        return failure (takeMessageMetadataNotCommitted);
    }

    // The take is stored; nothing from here on may turn it into an error.
    std::error_code ignored;
    fs::remove (tempAudio, ignored);

    return { true, takeMessageReceived, files.wav.string() };
}
} // namespace

std::string sanitizeFileComponent (const std::string& text)
{
    std::string result = text;

    for (auto& c : result)
    {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
                       || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (! keep)
            c = '_';
    }

    return result.empty() ? std::string (takefiles::emptyTitleName) : result;
}

std::string makeRecordingPath (const std::string& title,
                               const std::string& folder,
                               std::uint16_t bitDepth,
                               std::uint16_t channels,
                               std::int32_t sampleRate,
                               std::time_t when)
{
    std::tm local {};
    char timeText[64] = {};

    if (localtime_r (&when, &local) == nullptr
        || std::strftime (timeText, sizeof (timeText), takefiles::stemTimeFormat, &local) == 0)
        throw std::runtime_error ("Could not format the local time");

    const std::string separator (1, takefiles::stemSeparator);
    const std::string base = std::string (timeText)
                           + separator + sanitizeFileComponent (title.substr (0, takefiles::maxTitleBytes))
                           + separator + std::to_string (sampleRate) + takefiles::sampleRateSuffix
                           + separator + std::to_string (bitDepth) + takefiles::bitDepthSuffix
                           + separator + (channels == 2 ? takefiles::stereoLayout : takefiles::monoLayout);

    const fs::path folderPath (folder);
    std::string name = base;

    for (int counter = 2; fs::exists (folderPath / (name + takefiles::wavExtension)); ++counter)
        name = base + separator + std::to_string (counter);

    return name;
}

std::string makeRecordingPath (const std::string& title,
                               const std::string& folder,
                               std::uint16_t bitDepth,
                               std::uint16_t channels,
                               std::int32_t sampleRate)
{
    return makeRecordingPath (title, folder, bitDepth, channels, sampleRate, std::time (nullptr));
}

TakeFilePlacement placeTakeFile (const fs::path& source, const fs::path& destination)
{
    std::error_code ec;

    // A link to a symlink would store the link, not the audio.
    const bool sourceIsSymlink = fs::is_symlink (fs::symlink_status (source, ec));

    if (! sourceIsSymlink)
    {
        ec.clear();
        fs::create_hard_link (source, destination, ec);

        if (! ec)
            return TakeFilePlacement::placed;

        if (ec == std::errc::file_exists)
            return TakeFilePlacement::nameTaken;

        if (! linkingImpossible (ec))
            return TakeFilePlacement::failed;
    }

    ec.clear();

    if (fs::copy_file (source, destination, fs::copy_options::none, ec) && ! ec)
        return TakeFilePlacement::placed;

    return ec == std::errc::file_exists ? TakeFilePlacement::nameTaken
                                        : TakeFilePlacement::failedPartially;
}

TakeCommitResult commitReceivedTake (json metadata,
                                     const std::string& tempAudioPath,
                                     const std::string& recordingsFolder)
{
    const std::lock_guard<std::mutex> lock (commitMutex);

    const auto take = readTakeMetadata (metadata);
    const fs::path tempAudio (tempAudioPath);
    const fs::path folder (recordingsFolder);

    if (! identityHolds (take, tempAudio))
        return refuseReceivedTake (tempAudio, takeMessageInvalidIdentity);

    // Named before hashing: the name carries the time the commit began, not when a long hash ended.
    const auto stem = makeRecordingPath (take.title, recordingsFolder, take.bitDepth, take.channels, take.sampleRate);

    if (const auto refusal = checkReceivedAudio (take, tempAudioPath))
        return refuseReceivedTake (tempAudio, refusal);

    if (const auto stored = findStoredTake (folder, take.takeId, take.sha256))
        return settleStoredTake (*stored, tempAudio);

    return storeTakeFiles (metadata, tempAudio, nameTakeFiles (folder, stem, tempAudioPath));
}
} // namespace corvale
