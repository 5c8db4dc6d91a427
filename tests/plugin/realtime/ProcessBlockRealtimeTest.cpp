// The audio thread's promise, checked from the inside: while our processBlock runs, nothing
// allocates, takes a mutex or opens or inspects a file. This binary interposes the C library's
// allocation, mutex and file entry points; they count only while the calling thread is armed,
// and the test arms its own thread around each processBlock call and nothing else.
#include "plugin/core/PluginProcessor.h"
#include "../PluginTestSupport.h"
#include "../TestMainSupport.h"

#include "../unit/TestRing.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace
{
thread_local bool armed = false;
std::atomic<int> allocations { 0 }, locks { 0 }, fileCalls { 0 };

void countIf (std::atomic<int>& counter)
{
    if (armed)
        ++counter;
}
} // namespace

extern "C"
{
void* __libc_malloc (size_t);
void* __libc_calloc (size_t, size_t);
void* __libc_realloc (void*, size_t);
void* __libc_memalign (size_t, size_t);
void __libc_free (void*);

// The mutex functions' own implementations, under their old version name.
__asm__ (".symver corvale_real_mutex_lock, __pthread_mutex_lock@GLIBC_2.2.5");
__asm__ (".symver corvale_real_mutex_trylock, __pthread_mutex_trylock@GLIBC_2.2.5");
int corvale_real_mutex_lock (pthread_mutex_t*);
int corvale_real_mutex_trylock (pthread_mutex_t*);

void* malloc (size_t size) { countIf (allocations); return __libc_malloc (size); }
void* calloc (size_t count, size_t size) { countIf (allocations); return __libc_calloc (count, size); }
void* realloc (void* block, size_t size) { countIf (allocations); return __libc_realloc (block, size); }
void* memalign (size_t alignment, size_t size) { countIf (allocations); return __libc_memalign (alignment, size); }
void* aligned_alloc (size_t alignment, size_t size) { countIf (allocations); return __libc_memalign (alignment, size); }
int posix_memalign (void** result, size_t alignment, size_t size)
{
    countIf (allocations);
    *result = __libc_memalign (alignment, size);
    return *result != nullptr ? 0 : ENOMEM;
}
void free (void* block) { countIf (allocations); __libc_free (block); }

int pthread_mutex_lock (pthread_mutex_t* mutex) { countIf (locks); return corvale_real_mutex_lock (mutex); }
int pthread_mutex_trylock (pthread_mutex_t* mutex) { countIf (locks); return corvale_real_mutex_trylock (mutex); }

int open (const char* path, int flags, ...)
{
    countIf (fileCalls);
    return static_cast<int> (::syscall (SYS_openat, AT_FDCWD, path, flags, 0666));
}
int open64 (const char* path, int flags, ...)
{
    countIf (fileCalls);
    return static_cast<int> (::syscall (SYS_openat, AT_FDCWD, path, flags, 0666));
}
int openat (int folder, const char* path, int flags, ...)
{
    countIf (fileCalls);
    return static_cast<int> (::syscall (SYS_openat, folder, path, flags, 0666));
}
int stat (const char* path, struct stat* result)
{
    countIf (fileCalls);
    return static_cast<int> (::syscall (SYS_newfstatat, AT_FDCWD, path, result, 0));
}
int stat64 (const char* path, struct stat64* result)
{
    countIf (fileCalls);
    return static_cast<int> (::syscall (SYS_newfstatat, AT_FDCWD, path, result, 0));
}
// Posting a message to JUCE's queue wakes the message thread with a write.
ssize_t write (int fd, const void* data, size_t size)
{
    countIf (fileCalls);
    return static_cast<ssize_t> (::syscall (SYS_write, fd, data, size));
}

int access (const char* path, int mode)
{
    countIf (fileCalls);
    return static_cast<int> (::syscall (SYS_faccessat, AT_FDCWD, path, mode));
}
}

namespace corvale
{
namespace
{
struct Counts
{
    int allocations, locks, files;
};

template <typename Body>
Counts armedAround (Body&& body)
{
    allocations = locks = fileCalls = 0;
    armed = true;
    body();
    armed = false;
    return { allocations.load(), locks.load(), fileCalls.load() };
}

using test::waitFor;

// A mono 16-bit take of a half-scale tone, `frames` long, in the scratch folder.
juce::File writeToneTake (const test::ScratchFolder& scratch, double rate, int frames)
{
    const juce::File wav (scratch.file ("take.wav"));
    juce::WavAudioFormat format;
    juce::AudioBuffer<float> audio (1, frames);
    for (int k = 0; k < audio.getNumSamples(); ++k)
        audio.setSample (0, k, 0.5f * std::sin (0.05f * static_cast<float> (k)));
    std::unique_ptr<juce::FileOutputStream> out (wav.createOutputStream());
    std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (out.get(), rate, 1, 16, {}, 0));
    out.release();
    writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    return wav;
}

TEST (RealtimeHook, CountsWhatItShouldSee)
{
    std::mutex mutex;
    const auto counts = armedAround ([&]
    {
        std::vector<int> grown (100);
        const std::lock_guard<std::mutex> lock (mutex);
        juce::ignoreUnused (juce::File ("/tmp").exists());
    });
    EXPECT_GE (counts.allocations, 2); // the vector's allocation and its release
    EXPECT_EQ (counts.locks, 1);
    EXPECT_GE (counts.files, 1);

    // JUCE's own file and lock calls reach the hook too.
    const juce::File ring = getLiveMicRingBufferFile();
    juce::CriticalSection section;
    const auto juceCounts = armedAround ([&]
    {
        juce::ignoreUnused (ring.getSize());
        const juce::ScopedLock lock (section);
    });
    EXPECT_GE (juceCounts.files, 1);
    EXPECT_EQ (juceCounts.locks, 1);
}

TEST (RealtimeHook, ProcessBlockAllocatesNothingLocksNothingAndTouchesNoFile)
{
    struct Case
    {
        const char* name;
        double rate;
        int block;
        juce::AudioChannelSet input, output;
        bool monitor, playHead;
        int hostBlock; // larger than prepared: the overflow path
    };
    const auto mono = juce::AudioChannelSet::mono(), stereo = juce::AudioChannelSet::stereo();
    const std::vector<Case> cases {
        { "48 kHz, monitor, cue, play head", 48000.0, 512, stereo, stereo, true, true, 512 },
        { "44.1 kHz, monitor, cue, play head", 44100.0, 512, stereo, stereo, true, true, 512 },
        { "monitor off", 48000.0, 256, stereo, stereo, false, true, 256 },
        { "mono in, stereo out, no play head", 48000.0, 512, mono, stereo, true, false, 512 },
        { "host block beyond the scratch buffers", 48000.0, 512, stereo, stereo, true, true, 65536 },
    };

    test::TestRing ring (getLiveMicRingBufferFile());
    ring.startSession (1);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EngineSupervisor supervisor { test::quietSupervisor() };
        CorvalePluginAudioProcessor processor ([&]() -> EngineSupervisor& { return supervisor; });
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.input);
        layout.outputBuses.add (c.output);
        ASSERT_TRUE (processor.setBusesLayout (layout));
        test::FixedPlayHead playHead;
        playHead.info.setIsPlaying (true);
        playHead.info.setBpm (120.0);
        if (c.playHead)
            processor.setPlayHead (&playHead);
        processor.setRateAndBufferSizeDetails (c.rate, c.block);
        processor.prepareToPlay (c.rate, c.block);
        processor.monitorSource.monitorEnabled = c.monitor;
        processor.monitorSource.setGainDb (0.0f);
        processor.musicCueTap.setEnabled (true);
        ASSERT_TRUE (waitFor ([&] { return processor.monitorSource.isIpcValid() && processor.musicCueTap.isActive(); }));
        juce::MemoryMappedFile engineView (processor.musicCueTap.getCueFile(), juce::MemoryMappedFile::readWrite, false);

        juce::AudioBuffer<float> buffer (2, c.hostBlock);
        juce::MidiBuffer midi;
        Counts total { 0, 0, 0 };
        double owed = 0.0;
        std::int64_t t = 0;
        float outputLevel = 0.0f;
        for (int b = 0; b < 400; ++b)
        {
            owed += 48000.0 * c.hostBlock / c.rate;
            const auto frames = static_cast<std::uint64_t> (owed);
            owed -= static_cast<double> (frames);
            ring.writeTone (frames);
            // The engine keeps up with the cue, so the ring never fills.
            cuetap::storeRelease64 (engineView.getData(), cuetap::readIndexOffset,
                                    cuetap::loadAcquire64 (engineView.getData(), cuetap::writeIndexOffset));
            buffer.clear();
            playHead.info.setTimeInSamples (t);
            t += c.hostBlock;

            const auto counts = armedAround ([&] { processor.processBlock (buffer, midi); });
            total.allocations += counts.allocations;
            total.locks += counts.locks;
            total.files += counts.files;
            outputLevel = std::max (outputLevel, buffer.getMagnitude (0, 0, c.hostBlock));
        }
        EXPECT_EQ (total.allocations, 0);
        EXPECT_EQ (total.locks, 0);
        EXPECT_EQ (total.files, 0);
        // The paths under test ran: the cue tap wrote, and the monitor played when it could.
        EXPECT_GT (cuetap::loadAcquire64 (engineView.getData(), cuetap::writeIndexOffset), 100u);
        const bool plays = c.monitor && c.hostBlock <= 32768;
        EXPECT_EQ (outputLevel > 0.3f, plays);
        EXPECT_EQ (processor.realtimeBufferOverflow.load(), c.hostBlock > 32768);
        processor.setPlayHead (nullptr);
        processor.releaseResources();
    }
}
// A preview playing a 44.1 kHz take into a 48 kHz host, with take sync on, under host blocks
// far larger than the prepared size: the transport was prepared for the scratch size, so
// neither its resampler nor anything of ours allocates or touches a file. The transport's own
// locks are JUCE's and allowed.
TEST (RealtimeHook, PreviewUnderBlocksLargerThanPreparedAllocatesNothing)
{
    const test::ScratchFolder scratch { "corvale-preview" };
    const auto wav = writeToneTake (scratch, 44100.0, 44100 * 3);

    EngineSupervisor supervisor { test::quietSupervisor() };
    CorvalePluginAudioProcessor processor ([&]() -> EngineSupervisor& { return supervisor; });
    test::FixedPlayHead playHead;
    playHead.info.setIsPlaying (true);
    processor.setPlayHead (&playHead);
    processor.setRateAndBufferSizeDetails (48000.0, 512);
    processor.prepareToPlay (48000.0, 512);
    processor.takeSync.setEnabled (true);

    TakeInfo take;
    take.takeId = "rt";
    take.wavFile = wav;
    processor.loadTake (take);
    processor.startPreview();

    juce::MidiBuffer midi;
    // Let the read-ahead fill with the announced block size before the large blocks come.
    juce::AudioBuffer<float> announced (2, 512);
    for (int b = 0; b < 20; ++b)
    {
        announced.clear();
        processor.processBlock (announced, midi);
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    juce::AudioBuffer<float> buffer (2, 20000);

    Counts total { 0, 0, 0 };
    float level = 0.0f;
    for (int b = 0; b < 5; ++b)
    {
        buffer.clear();
        playHead.info.setTimeInSamples (static_cast<std::int64_t> (b) * 20000);
        const auto counts = armedAround ([&] { processor.processBlock (buffer, midi); });
        total.allocations += counts.allocations;
        total.files += counts.files;
        level = std::max (level, buffer.getMagnitude (0, 0, 20000));
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    EXPECT_EQ (total.allocations, 0);
    EXPECT_EQ (total.files, 0);
    EXPECT_GT (level, 0.3f); // the preview really played
    EXPECT_FALSE (processor.realtimeBufferOverflow.load());
    processor.setPlayHead (nullptr);
    processor.releaseResources();
}

// A preview that runs to the end of its take: the end is noticed without a message posted
// from the audio thread (which would allocate and lock), and the preview falls silent.
TEST (RealtimeHook, PreviewRunningOutPostsNothingFromTheAudioThread)
{
    const test::ScratchFolder scratch { "corvale-preview" };
    const auto wav = writeToneTake (scratch, 48000.0, 48000 / 4);

    EngineSupervisor supervisor { test::quietSupervisor() };
    CorvalePluginAudioProcessor processor ([&]() -> EngineSupervisor& { return supervisor; });
    processor.setRateAndBufferSizeDetails (44100.0, 512);
    processor.prepareToPlay (44100.0, 512);
    TakeInfo take;
    take.takeId = "end";
    take.wavFile = wav;
    processor.loadTake (take);
    processor.startPreview();
    // Deliver the start's own change message, so a broadcast at the end would post anew.
    while (juce::dispatchNextMessageOnSystemQueue (true))
    {
    }

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    Counts total { 0, 0, 0 };
    std::vector<int> locksWhilePlaying;
    int locksAfterEnd = 0;
    float level = 0.0f, lastLevel = 1.0f;
    // 0.25 s of audio in 512-frame blocks at 44.1 kHz: about 22 blocks, then the end.
    for (int blocks = 0; blocks < 60; ++blocks)
    {
        buffer.clear();
        const bool playing = processor.isPreviewPlaying();
        const auto counts = armedAround ([&] { processor.processBlock (buffer, midi); });
        if (playing)
            locksWhilePlaying.push_back (counts.locks);
        else
            locksAfterEnd += counts.locks;
        total.allocations += counts.allocations;
        total.files += counts.files;
        lastLevel = buffer.getMagnitude (0, 0, 512);
        level = std::max (level, lastLevel);
        std::this_thread::sleep_for (std::chrono::milliseconds (3));
    }
    EXPECT_EQ (total.allocations, 0);
    EXPECT_EQ (total.files, 0);
    // Only the transport's own locks, the same in the block that reaches the end as in any
    // other (a posted message would take the message queue's lock too); none once it ended
    // beyond the one faded block.
    ASSERT_GT (locksWhilePlaying.size(), 10u);
    ASSERT_LT (locksWhilePlaying.size(), 40u);
    const int steady = locksWhilePlaying[5];
    for (const int locks : locksWhilePlaying)
        EXPECT_LE (locks, steady);
    EXPECT_LE (locksAfterEnd, steady);
    EXPECT_GT (level, 0.3f);
    EXPECT_FALSE (processor.isPreviewPlaying());
    EXPECT_EQ (lastLevel, 0.0f);
    processor.releaseResources();
}
} // namespace
} // namespace corvale

int main (int argc, char** argv)
{
    return corvale::test::runTestsUnderFreshHome (argc, argv, "corvale-realtime-tests");
}
