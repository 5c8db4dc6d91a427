#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

namespace corvale
{
// The file-level pieces of a remote take transfer, free of the session so tests reach them.
namespace remotetake
{
constexpr std::uint64_t smallestTake = 44;
constexpr std::uint64_t largestTake = 1'073'741'824;
constexpr std::size_t largestChunk = 16'384;
constexpr std::uint64_t storageReserve = 16'777'216;

// What the phone is told of any failed operation: never the reason.
constexpr const char genericFailure[] = "Remote operation failed. Check recording format, storage and session state.";

// A control message as JSON, nesting bounded as take metadata is; raises on anything else.
nlohmann::json parseControlMessage (const std::string& text);

// Raises "Invalid recording size or digest." or a music-timing refusal; returns the size.
std::uint64_t checkTakeMetadata (const nlohmann::json& metadata);
void validateMusicTiming (const nlohmann::json& metadata, std::uint64_t declaredSize);

// "<sha256 of key + takeId + sha256>.remote-resume.tmp", or "<uuid>.remote.tmp" without a key.
std::string temporaryName (const std::string& resumeKey, const nlohmann::json& metadata);

// Old and surplus resume files of the folder; `keep` (the take being started) counts towards
// the bounds but is never deleted.
void pruneRemoteTempFiles (const std::filesystem::path& folder, const std::filesystem::path& keep);

// Opens (creating, mode 0600) the take file for appending without following a symbolic link
// or blocking on anything that is not a regular file. Raises "Unsafe recording path" or
// "Could not open recording.". Returns the descriptor; size receives the bytes on disk.
int openTakeFile (const std::filesystem::path& path, std::uint64_t& size);
bool writeAll (int fd, const std::uint8_t* data, std::size_t size);

// "<uuid>.remote.tmp" files and commit sidecar temporaries of remote takes left by a killed
// engine. Resume files stay: they are what a later session continues.
int removeStaleRemoteTemporaries (const std::filesystem::path& folder);
} // namespace remotetake
} // namespace corvale
