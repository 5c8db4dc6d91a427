// The take upload's multipart receiver, and the sweep of uploads a killed engine left behind.
#pragma once

#include "engine/common/TakeMetadata.h"

#include <cstdint>
#include <fstream>
#include <string>

namespace corvale
{
// The receiving side of one take upload: exactly one "metadata" part kept in memory and one
// "audio" part streamed to the temporary file, each with its limit.
class TakeUploadReceiver
{
public:
    explicit TakeUploadReceiver (std::ostream& audioOut) : audio (audioOut) {}

    // Part header callback; false stops the upload.
    bool acceptTakeUploadPart (const std::string& partName);

    // Part data callback; may run many times per part; false stops the upload.
    bool receiveTakeUploadData (const char* data, std::size_t length);

    const std::string& error() const { return errorText; }
    const std::string& metadata() const { return metadataBytes; }
    std::uint64_t audioBytes() const { return audioByteCount; }
    bool sawAudio() const { return audioSeen; }

private:
    std::ostream& audio;
    std::string currentName;
    bool metadataSeen = false;
    bool audioSeen = false;
    std::string metadataBytes;
    std::uint64_t audioByteCount = 0;
    std::string errorText;
};

// Removes upload temporaries that a killed engine left in the recordings folder: the
// upload's "<uuid>.audio.tmp" and its commit's "<uuid>.audio.tmp.json.tmp". Other temporary
// names belong to other transfers and are left alone. Returns how many were removed.
int removeStaleUploadTemporaries (const std::string& recordingsFolder);
} // namespace corvale
