#include "plugin/core/TakeInfo.h"

#include "platform/FileTimes.h"
#include "shared/TakeFiles.h"

#include <cmath>

namespace corvale
{
namespace
{
namespace keys = takefiles::keys;
namespace timingKeys = takefiles::timingKeys;

bool wavIsMissing (const juce::File& wav)
{
    return wav.getFullPathName().isEmpty() || ! wav.existsAsFile();
}

void readAnchors (const juce::var& timing, TakeInfo& info)
{
    if (! timing.isObject() || timing[timingKeys::alignment].toString() != takefiles::measuredAlignment)
        return;

    const auto partStart = static_cast<juce::int64> (timing[timingKeys::partStartSample]);
    const auto* anchors = timing[timingKeys::anchors].getArray();
    if (anchors == nullptr)
        return;

    const juce::int64 frameBytes = static_cast<juce::int64> (info.bitDepth / 8) * info.channels;
    const juce::int64 dataBytes = info.sizeBytes > 44 ? static_cast<juce::int64> (info.sizeBytes) - 44 : 0;

    for (const auto& element : *anchors)
    {
        const auto* fields = element.getArray();
        if (fields == nullptr || fields->size() < 7)
            continue;

        const auto takeSample = static_cast<juce::int64> ((*fields)[0]);
        const auto hostPosition = static_cast<double> ((*fields)[1]);
        const auto hostRate = static_cast<double> ((*fields)[2]);
        const juce::int64 frame = takeSample - partStart;

        if (frameBytes <= 0)
            continue;
        const juce::int64 dataFrames = dataBytes / frameBytes;

        if (! (hostRate >= 8000.0 && hostRate <= 192000.0) || ! std::isfinite (hostPosition)
            || frame < 0 || frame >= dataFrames || info.anchors.size() >= maxTakeAnchors)
            continue;

        TakeAnchor anchor;
        anchor.takeFrame = frame;
        anchor.hostSeconds = hostPosition / hostRate;
        anchor.sampleRate = static_cast<double> (info.sampleRate);
        anchor.discontinuity = static_cast<juce::int64> ((*fields)[6]);
        anchor.playing = static_cast<bool> ((*fields)[5]);
        info.anchors.push_back (anchor);
    }
}
} // namespace

TakeInfo parseTakeInfo (const juce::File& sidecar, const juce::String& sidecarText)
{
    TakeInfo info;
    info.jsonFile = sidecar;
    info.wavFile = sidecar.withFileExtension ("wav");
    info.missing = wavIsMissing (info.wavFile);

    juce::var root;
    const bool parsed = juce::JSON::parse (sidecarText, root).wasOk() && root.isObject();

    if (parsed)
    {
        info.takeId = root[keys::takeId].toString();
        info.title = root[keys::title].toString();
        info.sha256 = root[keys::sha256].toString();
        info.transferMethod = root[keys::transferMethod].toString();
        info.singerName = root[keys::singerName].toString();
        info.sampleRate = static_cast<int> (root[keys::sampleRate]);
        info.bitDepth = static_cast<int> (root[keys::bitDepth]);
        info.channels = static_cast<int> (root[keys::channels]);
        // Read wide, kept in 32 bits.
        info.durationMs = static_cast<juce::int32> (static_cast<juce::int64> (root[keys::durationMs]));
        info.sizeBytes = static_cast<juce::int32> (static_cast<juce::int64> (root[keys::sizeBytes]));

        readAnchors (root[keys::musicTiming], info);

        const auto createdAt = root[keys::createdAt].toString();
        if (createdAt.isNotEmpty())
            info.createdAtMs = juce::Time::fromISO8601 (createdAt).toMilliseconds();
    }

    info.jsonCreatedMs = platform::readFileTimes (sidecar.getFullPathName().toStdString()).createdMs;

    const auto wavName = info.wavFile.getFileNameWithoutExtension();
    if (info.takeId.isEmpty())
        info.takeId = wavName;
    if (info.title.isEmpty())
        info.title = wavName;
    return info;
}

TakeInfo loadTakeInfo (const juce::File& sidecar)
{
    // An oversized sidecar counts as unparsable rather than being read into memory.
    const auto size = sidecar.getSize();
    const auto text = size > maxSidecarBytes ? juce::String() : sidecar.loadFileAsString();
    return parseTakeInfo (sidecar, text);
}

void destroyTakeList (std::vector<TakeInfo>& takes)
{
    std::vector<TakeInfo>().swap (takes);
}
} // namespace corvale
