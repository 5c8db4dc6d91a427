// Storing a received take: its checks, the names of its two files and the order they appear in.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace corvale
{
inline constexpr const char takeMessageReceived[] = "received";
inline constexpr const char takeMessageAlreadyReceived[] = "already_received";
inline constexpr const char takeMessageInvalidIdentity[] = "Invalid take identity, size or digest";
inline constexpr const char takeMessageDigestMismatch[] = "SHA-256 mismatch";
inline constexpr const char takeMessageUnsupportedWav[] = "Unsupported WAV format";
inline constexpr const char takeMessageIdConflict[] = "Take ID already belongs to different audio";
inline constexpr const char takeMessageMetadataNotSaved[] = "Could not save take metadata";
inline constexpr const char takeMessageNotFinalized[] = "Could not finalize file";
inline constexpr const char takeMessageMetadataNotCommitted[] = "Could not commit take metadata";

struct TakeCommitResult
{
    bool ok = false;
    std::string message; // takeMessage... text
    std::string path;    // full path of the stored WAV; empty on failure
};

// Checks a received take (identity, size, digest, WAV format), recognises one
// that is already stored and otherwise stores it as <stem>.wav plus the
// <stem>.json sidecar, the sidecar appearing last. Every commit in the process
// runs under one mutex. On return the temporary audio file is gone, except
// after takeMessageMetadataNotCommitted. Raises nlohmann::json::type_error for
// metadata of the wrong shape and std::filesystem::filesystem_error when the
// folder or the files cannot be examined or cleaned up.
TakeCommitResult commitReceivedTake (nlohmann::json metadata,
                                     const std::string& tempAudioPath,
                                     const std::string& recordingsFolder);

// The stem's name inside `folder`, without UUID and extension:
// <local time>_<title>_<rate>Hz_<bits>bit_<stereo|mono>, plus _2, _3, ... while
// a .wav of that name exists. Only the file name is returned, not the folder.
std::string makeRecordingPath (const std::string& title,
                               const std::string& folder,
                               std::uint16_t bitDepth,
                               std::uint16_t channels,
                               std::int32_t sampleRate);

// The same at a given time.
std::string makeRecordingPath (const std::string& title,
                               const std::string& folder,
                               std::uint16_t bitDepth,
                               std::uint16_t channels,
                               std::int32_t sampleRate,
                               std::time_t when);

// Every byte other than an ASCII letter, digit, '_' or '-' becomes '_';
// the length is kept; an empty text becomes "take".
std::string sanitizeFileComponent (const std::string& text);

enum class TakeFilePlacement
{
    placed,
    nameTaken,       // something already has the destination name; left untouched
    failed,          // nothing was created
    failedPartially  // a partial copy may be left at the destination
};

// Puts the content of `source` at `destination`, never replacing an existing
// name: a hard link where possible, else a copy. The source stays in place.
TakeFilePlacement placeTakeFile (const std::filesystem::path& source,
                                 const std::filesystem::path& destination);
} // namespace corvale
