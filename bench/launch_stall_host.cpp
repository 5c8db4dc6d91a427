// A host that costs what a DAW costs to copy, for bench/engine_launch_bench.py: a heap of
// touched memory, idle threads, several instances of the built Corvale.vst3 (loaded through
// JUCE's VST3 hosting) played by one SCHED_FIFO audio thread, every processBlock timed.
//   corvale_launch_stall_host BUNDLE SECONDS INSTANCES HEAP_MB IDLE_THREADS PHASE_MS
// The instances are prepared (48 kHz, 1024 frames) on the message thread, which stays free
// as a DAW's does; the audio thread's first period starts PHASE_MS after the prepares. The
// supervisor's launch keeps a fixed distance from the first prepare, so the phase sets where
// in the audio period it falls; a DAW's audio thread runs on with any phase. It prints one JSON
// object: the boot-clock time of the first prepare and, per period, its due time on the boot
// clock (s, comparable with a process's start time in /proc), how late the thread woke, the
// time all instances took, the longest single processBlock (ms) and the thread's minor faults.
#include <juce_audio_processors/juce_audio_processors.h>
#include "tests/plugin/HeadlessApplication.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr int frames = 1024;

double nowSeconds (clockid_t clock)
{
    timespec t {};
    ::clock_gettime (clock, &t);
    return (double) t.tv_sec + (double) t.tv_nsec * 1e-9;
}

long minorFaultsOfThisThread()
{
    rusage usage {};
    ::getrusage (RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

struct Period
{
    double due = 0.0, lateMs = 0.0, processMs = 0.0, longestCallMs = 0.0;
    long faults = 0;
};

// Memory a DAW keeps written: sessions, samples, undo history, in chunks of many sizes.
std::vector<std::unique_ptr<char[]>> touchHeap (int megabytes)
{
    std::vector<std::unique_ptr<char[]>> chunks;
    const std::size_t sizes[] = { 4096, 24576, 65536, 200000, 1 << 20 };
    std::size_t total = 0;
    for (std::size_t i = 0; total < (std::size_t) megabytes << 20; ++i)
    {
        const auto size = sizes[i % std::size (sizes)];
        chunks.emplace_back (new char[size]);
        std::memset (chunks.back().get(), (int) (i & 0x7f) + 1, size);
        total += size;
    }
    return chunks;
}

class IdleThreads
{
public:
    explicit IdleThreads (int count)
    {
        for (int i = 0; i < count; ++i)
            threads.emplace_back ([this]
            {
                std::unique_lock<std::mutex> lock (mutex);
                wake.wait (lock, [this] { return stop; });
            });
    }

    ~IdleThreads()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            stop = true;
        }
        wake.notify_all();
        for (auto& thread : threads)
            thread.join();
    }

private:
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::vector<std::thread> threads;
};

class Bench
{
public:
    Bench (juce::File bundleFolder, double seconds, int instances, int heapMb, int idleThreads, double phase)
        : bundle (std::move (bundleFolder)), runSeconds (seconds), phaseMs (phase), instanceCount (instances),
          heap (touchHeap (heapMb)), idle (idleThreads)
    {
        formats.addFormat (new juce::VST3PluginFormat());
    }

    ~Bench()
    {
        if (audio.joinable())
            audio.join();
    }

    // On the message thread.
    juce::String start()
    {
        juce::OwnedArray<juce::PluginDescription> found;
        for (auto* format : formats.getFormats())
            format->findAllTypesForFile (found, bundle.getFullPathName());
        if (found.isEmpty())
            return "no plug-in in " + bundle.getFullPathName();
        const auto layout = [] {
            juce::AudioProcessor::BusesLayout l;
            l.inputBuses.add (juce::AudioChannelSet::stereo());
            l.outputBuses.add (juce::AudioChannelSet::stereo());
            return l;
        }();
        for (int i = 0; i < instanceCount; ++i)
        {
            juce::String error;
            auto instance = formats.createPluginInstance (*found[0], rate, frames, error);
            if (instance == nullptr || ! instance->setBusesLayout (layout))
                return "cannot load: " + error;
            plugins.push_back (std::move (instance));
        }

        preparedAt = nowSeconds (CLOCK_BOOTTIME);
        for (auto& plugin : plugins)
            plugin->prepareToPlay (rate, frames);

        const int count = (int) (runSeconds * rate / frames);
        periods.resize ((std::size_t) count);
        buffers.clear();
        for (std::size_t i = 0; i < plugins.size(); ++i)
            buffers.emplace_back (2, frames);
        audio = std::thread ([this] { play(); });
        return {};
    }

    bool finished() const { return done.load(); }

    // On the message thread, after the audio thread ended.
    juce::String finish()
    {
        audio.join();
        for (auto& plugin : plugins)
            plugin->releaseResources();
        plugins.clear();

        juce::String json;
        json << "{\"fifo\": " << (fifo ? "true" : "false") << ", \"periodMs\": " << 1000.0 * frames / rate
             << ", \"instances\": " << instanceCount << ", \"preparedAt\": " << juce::String (preparedAt, 6)
             << ", \"periods\": [";
        for (std::size_t i = 0; i < periods.size(); ++i)
        {
            const auto& p = periods[i];
            json << (i == 0 ? "" : ", ") << "[" << juce::String (p.due, 6) << ", " << juce::String (p.lateMs, 4) << ", "
                 << juce::String (p.processMs, 4) << ", " << juce::String (p.longestCallMs, 4) << ", " << (int) p.faults << "]";
        }
        json << "]}";
        return json;
    }

private:
    void play()
    {
        sched_param param {};
        param.sched_priority = 70;
        fifo = ::pthread_setschedparam (::pthread_self(), SCHED_FIFO, &param) == 0;
        juce::MidiBuffer midi;
        const double offset = nowSeconds (CLOCK_BOOTTIME) - nowSeconds (CLOCK_MONOTONIC);
        const long periodNs = (long) (1e9 * frames / rate);
        timespec next {};
        ::clock_gettime (CLOCK_MONOTONIC, &next);
        next.tv_nsec += (long) (phaseMs * 1e6);
        while (next.tv_nsec >= 1000000000L)
        {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        // 375 Hz: whole cycles in one period, so every block gets the same copy.
        juce::AudioBuffer<float> tone (2, frames);
        for (int n = 0; n < frames; ++n)
            for (int c = 0; c < 2; ++c)
                tone.setSample (c, n, (float) (0.25 * std::sin (2.0 * juce::MathConstants<double>::pi * 375.0 * n / rate)));

        for (auto& period : periods)
        {
            ::clock_nanosleep (CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            const double due = (double) next.tv_sec + (double) next.tv_nsec * 1e-9;
            const double woke = nowSeconds (CLOCK_MONOTONIC);
            const long faultsBefore = minorFaultsOfThisThread();
            double longest = 0.0;
            for (std::size_t i = 0; i < plugins.size(); ++i)
            {
                auto& buffer = buffers[i];
                buffer.makeCopyOf (tone, true);
                const double before = nowSeconds (CLOCK_MONOTONIC);
                plugins[i]->processBlock (buffer, midi);
                longest = std::max (longest, nowSeconds (CLOCK_MONOTONIC) - before);
            }
            period.due = due + offset;
            period.lateMs = 1000.0 * (woke - due);
            period.processMs = 1000.0 * (nowSeconds (CLOCK_MONOTONIC) - woke);
            period.longestCallMs = 1000.0 * longest;
            period.faults = minorFaultsOfThisThread() - faultsBefore;

            next.tv_nsec += periodNs;
            while (next.tv_nsec >= 1000000000L)
            {
                next.tv_nsec -= 1000000000L;
                ++next.tv_sec;
            }
        }
        done = true;
    }

    juce::File bundle;
    double runSeconds, phaseMs;
    int instanceCount;
    std::vector<std::unique_ptr<char[]>> heap;
    IdleThreads idle;
    juce::AudioPluginFormatManager formats;
    std::vector<std::unique_ptr<juce::AudioPluginInstance>> plugins;
    std::vector<juce::AudioBuffer<float>> buffers;
    std::vector<Period> periods;
    std::thread audio;
    std::atomic<bool> done { false };
    bool fifo = false;
    double preparedAt = 0.0;
};

class LaunchStallHost : public corvale::test::HeadlessApplication, private juce::Timer
{
public:
    const juce::String getApplicationName() override { return "Corvale launch stall host"; }
    const juce::String getApplicationVersion() override { return "1.0"; }

    void initialise (const juce::String&) override
    {
        const auto args = getCommandLineParameterArray();
        if (args.size() != 6)
        {
            std::fprintf (stderr, "usage: corvale_launch_stall_host BUNDLE SECONDS INSTANCES HEAP_MB IDLE_THREADS PHASE_MS\n");
            setApplicationReturnValue (2);
            quit();
            return;
        }
        bench = std::make_unique<Bench> (juce::File (args[0]), args[1].getDoubleValue(), args[2].getIntValue(),
                                         args[3].getIntValue(), args[4].getIntValue(), args[5].getDoubleValue());
        const auto error = bench->start();
        if (error.isNotEmpty())
        {
            std::fprintf (stderr, "%s\n", error.toRawUTF8());
            setApplicationReturnValue (1);
            quit();
            return;
        }
        startTimer (20);
    }

    void shutdown() override { bench.reset(); }

private:
    void timerCallback() override
    {
        if (! bench->finished())
            return;
        stopTimer();
        std::printf ("%s\n", bench->finish().toRawUTF8());
        std::fflush (stdout);
        quit();
    }

    std::unique_ptr<Bench> bench;
};
} // namespace

START_JUCE_APPLICATION (LaunchStallHost)
