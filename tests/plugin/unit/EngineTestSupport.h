#pragma once

// An engine of the test's own behind the editor's transport: answers per path, holds
// requests of chosen paths until released, and counts requests, how many of each path run
// at once and how many held ones ran out their time.
#include "../PluginTestSupport.h"
#include "plugin/editor/PluginEditor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace corvale::test
{
// Runs every message posted so far, such as the click a Button::triggerClick posts.
inline bool deliverPosted (int timeoutMs = 5000)
{
    auto delivered = std::make_shared<std::atomic<bool>> (false);
    juce::MessageManager::callAsync ([delivered] { *delivered = true; });
    return pumpUntil ([&] { return delivered->load(); }, timeoutMs);
}

// A click as the user makes it, handled before the test looks at what it did.
inline void click (juce::Button& button)
{
    button.triggerClick();
    EXPECT_TRUE (deliverPosted()) << "the click was delivered";
}

// Two clicks that reach the button in one turn of the message loop, as a quick double click
// does: whatever the first one starts cannot answer before the second is handled. Two
// `click` calls in a row run the loop in between, and a reply that comes back then may
// rightly enable the button again.
inline void clickTwiceAtOnce (juce::Button& button)
{
    button.triggerClick();
    button.triggerClick();
    EXPECT_TRUE (deliverPosted()) << "the clicks were delivered";
}

struct FakeEngine
{
    std::mutex mutex;
    std::condition_variable released;
    std::map<std::string, EngineReply> replies;
    std::set<std::string> held;
    std::map<std::string, int> running, mostAtOnce, count;
    // Held requests that ended only because their own time ran out, as a client's
    // deadline ends them; a close that ends them at once leaves this as it was.
    int lapsed = 0;
    std::vector<EngineRequest> log;

    void answer (const std::string& path, const std::string& body, int status = 200)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        replies[path] = { true, status, body, false };
    }

    void refuse (const std::string& path)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        replies[path] = {};
    }

    void hold (const std::string& path)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        held.insert (path);
    }

    void release (const std::string& path)
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            held.erase (path);
        }
        released.notify_all();
    }

    int lapsedCount()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return lapsed;
    }

    int countOf (const std::string& path)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return count[path];
    }

    std::vector<EngineRequest> requestsTo (const std::string& path)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        std::vector<EngineRequest> out;
        for (const auto& r : log)
            if (r.path == path)
                out.push_back (r);
        return out;
    }

    EngineReply handle (const EngineRequest& request)
    {
        // Before the lock, and gone after it: a raise runs the hook under the cancel's own lock.
        std::unique_ptr<EngineCancel::Hook> hook;
        if (request.cancel != nullptr)
            hook = std::make_unique<EngineCancel::Hook> (*request.cancel, [this]
            {
                const std::lock_guard<std::mutex> lock (mutex);
                released.notify_all();
            });
        const auto cancelled = [&] { return request.cancel != nullptr && request.cancel->isRaised(); };

        std::unique_lock<std::mutex> lock (mutex);
        log.push_back (request);
        ++count[request.path];
        auto& now = ++running[request.path];
        mostAtOnce[request.path] = std::max (mostAtOnce[request.path], now);
        // A held request ends at the latest after 3 s, as the real client's deadline does,
        // or at once when its cancel is raised, as the real client's does.
        if (! released.wait_for (lock, std::chrono::seconds (3), [&] { return held.count (request.path) == 0 || cancelled(); }))
            ++lapsed;
        --running[request.path];
        if (cancelled())
            return {};
        const auto it = replies.find (request.path);
        return it != replies.end() ? it->second : EngineReply { true, 404, R"({"error":"Not found","ok":false})", false };
    }

    EngineTransport transport()
    {
        return [this] (const EngineRequest& r) { return handle (r); };
    }
};

// A supervisor that finds a running engine at once and keeps its lease without a worker.
inline EngineSupervisor::Dependencies connectingSupervisor()
{
    auto deps = quietSupervisor();
    deps.get = [] (const std::string&, const EngineCancel&) { return EngineSupervisor::HttpReply { 200, R"({"app":"Corvale","ok":true})" }; };
    deps.post = [] (const std::string&, const std::string&, const EngineCancel&) { return EngineSupervisor::HttpReply { 200, R"({"ok":true})" }; };
    return deps;
}

inline const char* const statusReply = R"({"app":"Corvale","desktopId":"desk-1","desktopName":"Studio PC","ok":true,"port":8080,"recordingsPath":""})";
inline const char* const payloadReply = R"({"desktopId":"desk-1","desktopName":"Studio PC","networkCandidates":[{"host":"10.77.0.1","label":"Wi-Fi"},{"host":"10.78.0.1","label":"Phone Hotspot"}],"port":8080,"qrPayload":"{\"desktopId\":\"desk-1\",\"type\":\"desktop_pairing\"}"})";
} // namespace corvale::test
