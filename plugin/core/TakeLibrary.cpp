// The take library's scanner: it pairs sidecars with their WAVs and reads each pair once it has
// settled.
#include "plugin/core/TakeLibrary.h"

#include "platform/FileTimes.h"
#include "platform/ThreadName.h"
#include "shared/TakeFiles.h"

namespace corvale
{
namespace
{
bool sameListing (const std::vector<TakeInfo>& a, const std::vector<TakeInfo>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].takeId != b[i].takeId || a[i].wavFile != b[i].wavFile || a[i].jsonModifiedMs != b[i].jsonModifiedMs)
            return false;
    return true;
}

juce::int64 modifiedMs (const juce::File& file)
{
    return platform::readFileTimes (file.getFullPathName().toStdString()).modifiedNs / 1'000'000;
}

// The folder's sidecars in JUCE's file order; take names begin with their local time, so
// this is oldest first.
juce::Array<juce::File> listSidecars (const juce::File& folder)
{
    auto sidecars = folder.findChildFiles (juce::File::findFiles, false, juce::String ("*") + takefiles::sidecarExtension);
    std::sort (sidecars.begin(), sidecars.end(), [] (const juce::File& a, const juce::File& b)
               { return a.getFullPathName().compareIgnoreCase (b.getFullPathName()) < 0; });
    return sidecars;
}
} // namespace

TakeLibrary::TakeLibrary() : TakeLibrary (Options {})
{
}

TakeLibrary::TakeLibrary (Options options)
    : juce::Thread ("CorvaleTakeScanner"), folder (options.folder), tick (std::move (options.tick))
{
    if (options.startScanning)
        startThread();
}

TakeLibrary::~TakeLibrary()
{
    // The scan stops between files, so this wait is short; a thread killed mid-scan
    // would leave this object freed under it.
    signalThreadShouldExit();
    notify();
    stopThread (-1);
    pairCache.clear();
    destroyTakeList (takes);
}

juce::File TakeLibrary::defaultFolder()
{
    const auto music = juce::File::getSpecialLocation (juce::File::userMusicDirectory);
    if (music.getFullPathName().isEmpty())
        return {};
    return music.getChildFile ("Corvale").getChildFile ("Recordings");
}

void TakeLibrary::setFolder (const juce::File& newFolder)
{
    {
        const juce::ScopedLock lock (libraryLock);
        folder = newFolder;
        firstScanDone = false;
    }
    firstScanDone = false;
    notify();
}

juce::File TakeLibrary::getFolder() const
{
    const juce::ScopedLock lock (libraryLock);
    return folder;
}

void TakeLibrary::requestRescan()
{
    firstScanDone = false;
    notify();
}

std::vector<TakeInfo> TakeLibrary::getTakes() const
{
    const juce::ScopedLock lock (libraryLock);
    return takes;
}

void TakeLibrary::run()
{
    platform::nameCurrentThread (getThreadName().toRawUTF8()); // JUCE's own naming refuses a long name
    while (! threadShouldExit())
    {
        scan();
        wait (scanIntervalMs);
    }
}

bool TakeLibrary::isPairStable (const juce::File& sidecar, const juce::File& wav, PairState& entry)
{
    if (sidecar.getFullPathName().isEmpty() || wav.getFullPathName().isEmpty()
        || ! sidecar.existsAsFile() || ! wav.existsAsFile())
        return false;

    const auto jsonTime = modifiedMs (sidecar);
    const auto wavTime = modifiedMs (wav);
    const auto now = tick();

    if (entry.firstSeenTick != 0 && jsonTime == entry.jsonModifiedMs && wavTime == entry.wavModifiedMs)
    {
        const bool stable = now - entry.firstSeenTick >= stableForMs;
        if (stable && entry.parsed && jsonTime != entry.info.jsonModifiedMs)
            entry.parsed = false;
        return stable;
    }

    entry.jsonModifiedMs = jsonTime;
    entry.wavModifiedMs = wavTime;
    // 0 marks "never seen"; a counter that happens to read 0 is taken as 1.
    entry.firstSeenTick = now != 0 ? now : 1;
    return false;
}

void TakeLibrary::scan()
{
    const auto scanned = getFolder();

    if (scanned.getFullPathName().isEmpty() || ! scanned.isDirectory())
    {
        if (publishMissingFolder (scanned))
            sendChangeMessage();
        return;
    }

    PairReading reading;
    if (! readPairs (listSidecars (scanned), reading))
        return;
    pairCache = std::move (reading.cache); // entries of vanished sidecars go

    if (publishListing (scanned, std::move (reading.listed), reading.complete))
        sendChangeMessage();
}

bool TakeLibrary::publishMissingFolder (const juce::File& scanned)
{
    bool changed = false;
    {
        const juce::ScopedLock lock (libraryLock);
        if (folder != scanned)
            return false;
        const bool wasDone = firstScanDone.exchange (true);
        changed = ! (wasDone && takes.empty());
        takes.clear();
    }
    pairCache.clear();
    return changed;
}

bool TakeLibrary::readPairs (const juce::Array<juce::File>& sidecarsOldestFirst, PairReading& reading)
{
    for (int i = sidecarsOldestFirst.size(); --i >= 0;)
    {
        // Unloading the plug-in does not wait for the rest of a long folder.
        if (threadShouldExit())
            return false;
        readPair (sidecarsOldestFirst.getReference (i), reading);
    }
    return true;
}

void TakeLibrary::readPair (const juce::File& sidecar, PairReading& reading)
{
    if (sidecar.getFileName().contains (takefiles::temporaryMarker))
        return;

    const auto wav = sidecar.withFileExtension ("wav");
    if (wav.getFileName().contains (takefiles::temporaryMarker) || wav.getFullPathName().isEmpty() || ! wav.existsAsFile())
        return;

    const auto key = sidecar.getFullPathName().toStdString();
    // The stability check works on the previous scan's memory of this pair.
    const auto found = pairCache.find (key);
    PairState state = found != pairCache.end() ? found->second : PairState {};
    const bool stable = isPairStable (sidecar, wav, state);

    if (stable)
    {
        if (! state.parsed)
        {
            state.info = loadTakeInfo (sidecar);
            state.info.jsonModifiedMs = state.jsonModifiedMs;
            state.parsed = true;
        }
        if (! state.info.missing)
            reading.listed.push_back (state.info);
    }
    else if (! state.parsed)
    {
        reading.complete = false; // not listed until it has settled
    }
    else
    {
        reading.listed.push_back (state.info); // a take being rewritten stays with its old data
    }

    reading.cache[key] = std::move (state);
}

bool TakeLibrary::publishListing (const juce::File& scanned, std::vector<TakeInfo> listed, bool complete)
{
    const juce::ScopedLock lock (libraryLock);
    // The folder moved during the scan: the next scan lists the new one.
    if (folder != scanned)
        return false;
    bool changed = complete && ! firstScanDone.load();
    if (complete)
        firstScanDone = true;
    changed = changed || ! sameListing (listed, takes);
    takes = std::move (listed);
    return changed;
}
} // namespace corvale
