#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>
#include <optional>

namespace corvale
{
// Where the audio of a WAV file lies and how it is coded, from a bounded walk over its
// header. Nothing after the first "data" chunk is looked at.
struct TakeWavLayout
{
    juce::uint16 formatTag = 0; // 1 integer PCM, 3 IEEE float
    juce::uint16 channels = 0;
    juce::uint32 sampleRate = 0;
    juce::uint16 bitsPerSample = 0;
    juce::int64 dataOffset = 0;
    juce::int64 dataBytes = 0; // whole frames present in the file

    juce::int64 frameBytes() const { return static_cast<juce::int64> (bitsPerSample / 8) * channels; }
};

inline constexpr int maxTakeChunksBeforeData = 1024;
inline constexpr juce::uint16 maxTakeChannels = 64;
inline constexpr juce::uint32 minTakeSampleRate = 1000;
inline constexpr juce::uint32 maxTakeSampleRate = 768000;

// Empty for anything that is not a plain PCM or float WAV whose header fits the file.
std::optional<TakeWavLayout> readTakeWavLayout (juce::InputStream& file);

// The file as JUCE's WAV reader is allowed to see it: a canonical 44-byte header built
// from the validated layout, then the data bytes; no other chunk of the file.
class CanonicalWavStream : public juce::InputStream
{
public:
    CanonicalWavStream (std::unique_ptr<juce::InputStream> file, const TakeWavLayout& layout);

    juce::int64 getTotalLength() override;
    bool isExhausted() override;
    int read (void* destination, int maxBytes) override;
    juce::int64 getPosition() override;
    bool setPosition (juce::int64 newPosition) override;

    static constexpr int headerBytes = 44;

private:
    std::unique_ptr<juce::InputStream> file;
    TakeWavLayout layout;
    char header[headerBytes] {};
    juce::int64 position = 0;
};

// The canonical view of a take file (or of any stream over one), or null when it is not
// one we can play.
std::unique_ptr<juce::InputStream> openTakeAudioStream (const juce::File& wav);
std::unique_ptr<juce::InputStream> openTakeAudioStream (std::unique_ptr<juce::InputStream> file);

// A reader over the canonical view, or null ("unreadable").
std::unique_ptr<juce::AudioFormatReader> openTakeAudioReader (const juce::File& wav);
std::unique_ptr<juce::AudioFormatReader> openTakeAudioReader (std::unique_ptr<juce::InputStream> file);

// The waveform's source: hands the thumbnail the canonical view, never the file itself.
class TakeAudioInputSource : public juce::InputSource
{
public:
    explicit TakeAudioInputSource (const juce::File& wav) : file (wav) {}
    juce::InputStream* createInputStream() override { return openTakeAudioStream (file).release(); }
    juce::InputStream* createInputStreamFor (const juce::String&) override { return nullptr; }
    juce::int64 hashCode() const override { return file.hashCode64() ^ file.getLastModificationTime().toMilliseconds(); }

private:
    juce::File file;
};
} // namespace corvale
