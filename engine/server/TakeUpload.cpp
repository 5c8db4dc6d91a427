#include "engine/server/TakeUpload.h"

#include <filesystem>
#include <regex>

namespace corvale
{
bool TakeUploadReceiver::acceptTakeUploadPart (const std::string& partName)
{
    currentName = partName;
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
        audioByteCount += length;
        return true;
    }
    return false;
}

int removeStaleUploadTemporaries (const std::string& recordingsFolder)
{
    static const std::regex uploadTemporary (
        "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.audio\\.tmp(\\.json\\.tmp)?$");
    return removeFilesMatching (recordingsFolder, uploadTemporary);
}

int removeFilesMatching (const std::string& folder, const std::regex& names)
{
    namespace fs = std::filesystem;
    int removed = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator (folder, error))
    {
        const auto name = entry.path().filename().string();
        if (entry.is_regular_file (error) && std::regex_match (name, names) && fs::remove (entry.path(), error))
            ++removed;
    }
    return removed;
}
} // namespace corvale
