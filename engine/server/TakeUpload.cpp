// Receiving one take upload part by part, each part within its limit.
#include "engine/server/TakeUpload.h"

#include "engine/common/FileSweep.h"

#include <regex>

namespace corvale
{
// Each of the two names is accepted once and remembered as the current part. A repeat or unknown
// name sets the error text, which the route's finish answers with 413.
bool TakeUploadReceiver::acceptTakeUploadPart (const std::string& partName)
{
    currentName = partName;
    // The assignment sets the flag and yields true in one step.
    if (partName == "metadata" && ! metadataSeen)
        return metadataSeen = true;
    if (partName == "audio" && ! audioSeen)
        return audioSeen = true;

    errorText = "Unknown or duplicate multipart field";
    return false;
}

bool TakeUploadReceiver::receiveTakeUploadData (const char* data, std::size_t length)
{
    if (currentName == "metadata")
    {
        // The sum is checked before appending, so a chunk that would cross the limit is dropped
        // whole and the kept text never exceeds maxMetadataBytes.
        if (metadataBytes.size() + length > maxMetadataBytes)
        {
            errorText = "Metadata exceeds 64 KiB";
            return false;
        }
        metadataBytes.append (data, length);
        return true;
    }

    if (currentName == "audio")
    {
        if (audioByteCount + length > maxAudioBytes)
        {
            errorText = "Audio exceeds 1 GiB";
            return false;
        }
        audio.write (data, static_cast<std::streamsize> (length));
        if (! audio)
        {
            errorText = "Recording write failed; check available disk space";
            return false;
        }
        // The count grows only after a successful write, so it matches the bytes in the stream.
        audioByteCount += length;
        return true;
    }
    // Reached only when no part was accepted, and it stops the upload without setting error text.
    return false;
}

int removeStaleUploadTemporaries (const std::string& recordingsFolder)
{
    // Only lowercase-hex UUID names match, so temporaries of other transfers survive.
    static const std::regex uploadTemporary (
        "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.audio\\.tmp(\\.json\\.tmp)?$");
    return removeFilesMatching (recordingsFolder, uploadTemporary);
}
} // namespace corvale
