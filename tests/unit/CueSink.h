#pragma once

// What the cue streamer hands on, recorded for the tests that run one: RTP packets with
// their "cue_timing" messages, and the "cue_status" notices, which carry no packet.
#include "engine/links/MusicCueStreamer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

namespace corvale::test
{
struct CueSink
{
    struct Sent
    {
        std::vector<std::uint8_t> packet;
        nlohmann::json message;
    };

    std::mutex mutex;
    std::vector<Sent> sent;
    bool accept = true; // what the sink answers for each packet: false as if it could not go out

    MusicCueStreamer::Sink function()
    {
        return [this] (const std::vector<std::uint8_t>& packet, const nlohmann::json& message)
        {
            const std::lock_guard<std::mutex> lock (mutex);
            sent.push_back ({ packet, message });
            return accept;
        };
    }

    std::vector<Sent> all()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return sent;
    }

    std::vector<Sent> frames()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        std::vector<Sent> result;
        for (const auto& s : sent)
            if (! s.packet.empty())
                result.push_back (s);
        return result;
    }

    int statusMessages()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return static_cast<int> (std::count_if (sent.begin(), sent.end(), [] (const Sent& s) { return s.message["type"] == "cue_status"; }));
    }
};
} // namespace corvale::test
