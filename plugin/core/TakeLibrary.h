// The plug-in's list of received takes, kept up to date by a scan of the recordings folder.
#pragma once

#include "plugin/core/TakeInfo.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <string>
#include <unordered_map>

namespace corvale
{
// Keeps the list of received takes: a background thread scans the recordings folder,
// lists each sidecar/WAV pair once both files have stopped changing, newest first, and
// broadcasts every change.
class TakeLibrary : public juce::Thread, public juce::ChangeBroadcaster
{
public:
    struct Options
    {
        juce::File folder = defaultFolder();
        // Millisecond tick the stability rule measures against.
        std::function<juce::uint32()> tick = [] { return juce::Time::getMillisecondCounter(); };
        bool startScanning = true;
    };

    TakeLibrary();
    explicit TakeLibrary (Options options);
    ~TakeLibrary() override;

    static juce::File defaultFolder();

    void setFolder (const juce::File& newFolder);
    juce::File getFolder() const;
    void requestRescan();
    std::vector<TakeInfo> getTakes() const;

    // One scan of the folder; the scanner thread's work, callable directly when the
    // thread is not started.
    void scan();

    std::atomic<bool> firstScanDone { false };

    static constexpr int scanIntervalMs = 500;
    static constexpr juce::uint32 stableForMs = 500;

private:
    struct PairState
    {
        juce::int64 jsonModifiedMs = 0;
        juce::int64 wavModifiedMs = 0;
        juce::uint32 firstSeenTick = 0;
        bool parsed = false;
        TakeInfo info; // its jsonModifiedMs: the sidecar time it was read at
    };
    using PairCache = std::unordered_map<std::string, PairState>;

    // What one walk over the sidecars found: the next cache, the list newest first, and
    // whether every pair was either read or already known.
    struct PairReading
    {
        PairCache cache;
        std::vector<TakeInfo> listed;
        bool complete = true;
    };

    void run() override;
    bool isPairStable (const juce::File& sidecar, const juce::File& wav, PairState& entry);

    // The phases of a scan; the two publishing ones return whether listeners are to hear.
    bool publishMissingFolder (const juce::File& scanned);
    bool readPairs (const juce::Array<juce::File>& sidecarsOldestFirst, PairReading& reading);
    void readPair (const juce::File& sidecar, PairReading& reading);
    bool publishListing (const juce::File& scanned, std::vector<TakeInfo> listed, bool complete);

    juce::File folder;
    std::vector<TakeInfo> takes;
    juce::CriticalSection libraryLock;
    PairCache pairCache;
    std::function<juce::uint32()> tick;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TakeLibrary)
};
} // namespace corvale
