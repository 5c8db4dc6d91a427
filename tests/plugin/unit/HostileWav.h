#pragma once

#include <juce_core/juce_core.h>

#include <string>

// WAV bytes for the tests of the plug-in's take reading: a small valid take with any
// bytes after its data chunk, and chunks of any declared length.
namespace corvale::test
{
inline void put16 (std::string& out, unsigned v)
{
    out += static_cast<char> (v & 0xff);
    out += static_cast<char> ((v >> 8) & 0xff);
}

inline void put32 (std::string& out, juce::uint32 v)
{
    put16 (out, v & 0xffff);
    put16 (out, v >> 16);
}

inline std::string chunk (const char* id, juce::uint32 declared, const std::string& body = {})
{
    std::string out (id, 4);
    put32 (out, declared);
    return out + body;
}

inline std::string formatFields (unsigned tag, unsigned channels, juce::uint32 rate, unsigned bits)
{
    std::string f;
    put16 (f, tag);
    put16 (f, channels);
    put32 (f, rate);
    put32 (f, rate * channels * (bits / 8));
    put16 (f, channels * (bits / 8));
    put16 (f, bits);
    return f;
}

inline std::string riff (const std::string& body)
{
    std::string out = "RIFF";
    put32 (out, static_cast<juce::uint32> (body.size() + 4));
    return out + "WAVE" + body;
}

// An accepted 16-bit mono 48 kHz take of 8 frames (a ramp) with `tail` after its data chunk.
inline std::string eightFrameWav (const std::string& tail = {}, const std::string& beforeData = {})
{
    std::string samples;
    for (int i = 0; i < 8; ++i)
        put16 (samples, static_cast<unsigned> (1000 * (i + 1)));
    return riff (chunk ("fmt ", 16, formatFields (1, 1, 48000, 16)) + beforeData + chunk ("data", 16, samples) + tail);
}

// A chunk whose text nests <a> `depth` deep.
inline std::string nestedXmlChunk (const char* id, int depth)
{
    std::string xml;
    for (int i = 0; i < depth; ++i)
        xml += "<a>";
    for (int i = 0; i < depth; ++i)
        xml += "</a>";
    return chunk (id, static_cast<juce::uint32> (xml.size()), xml) + (xml.size() % 2 ? std::string (1, '\0') : std::string());
}

// The hostile tails, by name.
inline std::vector<std::pair<std::string, std::string>> hostileTails()
{
    std::string cue = "cue ";
    put32 (cue, 0x7FFFFFF0);
    put32 (cue, 0x7FFFFFFF);
    std::string label = chunk ("LIST", 16, "adtllabl");
    put32 (label, 0x80000000);
    put32 (label, 1);
    return {
        { "forged adtl list", chunk ("LIST", 0x7FFFFFF0, "adtl") },
        { "endless cue list", cue },
        { "second fmt, 0x8001 channels", chunk ("fmt ", 16, formatFields (1, 0x8001, 48000, 16)) },
        { "4 GiB smpl", chunk ("smpl", 0xFFFFFFF0) },
        { "4 GiB bext", chunk ("bext", 0xFFFFFFF0) },
        { "negative label length", label },
        { "iXML 60,000 deep", nestedXmlChunk ("iXML", 60000) },
        { "axml 60,000 deep", nestedXmlChunk ("axml", 60000) },
    };
}
} // namespace corvale::test
