#include "plugin/core/EngineSupervisor.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace corvale
{
namespace
{
namespace fs = std::filesystem;

// A fake engine and clock: the test decides what answers and when time passes.
struct FakeWorld
{
    std::int64_t now = 1'000'000;
    std::int64_t wall = 1'700'000'000'000;
    bool engineUp = false;
    bool otherApp = false;
    bool heartbeatsFail = false;
    std::vector<std::string> calls;
    std::vector<std::string> bodies;
    int launches = 0;
    platform::LaunchResult launchResult { true, 0 };
    bool launchStartsEngine = true;
    std::string module;

    EngineSupervisor::Dependencies dependencies()
    {
        EngineSupervisor::Dependencies deps;
        deps.monotonicMs = [this] { return now; };
        deps.wallClockMs = [this] { return wall; };
        deps.get = [this] (const std::string& path) -> EngineSupervisor::HttpReply
        {
            calls.push_back ("GET " + path);
            if (otherApp)
                return { 200, "<html>hello</html>" };
            if (! engineUp)
                return {};
            return { 200, R"({"app": "Corvale", "version": "1.3.0"})" };
        };
        deps.post = [this] (const std::string& path, const std::string& body) -> EngineSupervisor::HttpReply
        {
            calls.push_back ("POST " + path);
            bodies.push_back (body);
            const bool heartbeat = path.find ("heartbeat") != std::string::npos;
            if (! engineUp || (heartbeat && heartbeatsFail))
                return {};
            return { 200, R"({"ok": true})" };
        };
        deps.launch = [this] (const std::string&, const std::vector<std::string>& args, const std::string&)
        {
            ++launches;
            EXPECT_EQ (args, (std::vector<std::string> { "--plugin-managed", "--disable-bluetooth" }));
            if (launchResult.started && launchStartsEngine)
                engineUp = true;
            return launchResult;
        };
        deps.modulePath = [this] { return module; };
        deps.hostName = "studio";
        deps.processId = 4242;
        deps.startWorker = false;
        return deps;
    }

    // Runs the worker's passes for `ms` of simulated time, 250 ms apart.
    void advance (EngineSupervisor& supervisor, std::int64_t ms)
    {
        for (std::int64_t t = 0; t < ms; t += EngineSupervisor::tickMs)
        {
            now += EngineSupervisor::tickMs;
            wall += EngineSupervisor::tickMs;
            supervisor.runOnce();
        }
    }

    int count (const std::string& call) const
    {
        return static_cast<int> (std::count (calls.begin(), calls.end(), call));
    }
};

// A bundle on disk with a (fake) engine executable in Contents/Helpers.
struct FakeBundle
{
    test::ScratchFolder scratch { "corvale-bundle" };
    const fs::path& root = scratch.path();
    fs::path module = root / "Corvale.vst3/Contents/x86_64-linux/Corvale.so";
    fs::path engine = root / "Corvale.vst3/Contents/Helpers/Corvale Engine";

    explicit FakeBundle (bool withEngine = true)
    {
        fs::create_directories (module.parent_path());
        std::ofstream (module) << "so";
        if (withEngine)
        {
            fs::create_directories (engine.parent_path());
            std::ofstream (engine) << "#!/bin/sh\n";
        }
    }
};

TEST (EngineSupervisor, FindsTheEngineInsideTheBundleOrBesideTheModule)
{
    EXPECT_EQ (EngineSupervisor::findEngineExecutable ("/p/Corvale.vst3/Contents/x86_64-linux/Corvale.so"),
               "/p/Corvale.vst3/Contents/Helpers/Corvale Engine");
    EXPECT_EQ (EngineSupervisor::findEngineExecutable ("/p/Corvale.vst3/Contents/AARCH64-LINUX/Corvale.so"),
               "/p/Corvale.vst3/Contents/Helpers/Corvale Engine");
    EXPECT_EQ (EngineSupervisor::findEngineExecutable ("/opt/plugins/Corvale.so"), "/opt/plugins/Corvale Engine");
    EXPECT_EQ (EngineSupervisor::findEngineExecutable (""), "");
}

TEST (EngineSupervisor, StaysNotRequestedUntilDueThenLaunchesRegistersAndHeartbeats)
{
    FakeBundle bundle;
    FakeWorld world;
    world.module = bundle.module.string();
    EngineSupervisor supervisor (world.dependencies());

    world.advance (supervisor, 1000);
    EXPECT_TRUE (world.calls.empty()) << "nothing is contacted before a client asks";

    supervisor.addClient (false);
    world.advance (supervisor, 1250);
    EXPECT_EQ (supervisor.getStatus().stateText, "Not requested");
    EXPECT_TRUE (world.calls.empty());

    world.advance (supervisor, 250); // 1,500 ms after the prepare
    EXPECT_EQ (world.launches, 1);
    EXPECT_EQ (supervisor.getStatus().stateText, "Starting Engine...");
    EXPECT_EQ (supervisor.getStatus().launchText, "Bundled helper process started");

    world.advance (supervisor, 1000); // the next probe, 1 s later, finds it
    const auto status = supervisor.getStatus();
    EXPECT_EQ (status.stateText, "Engine Connected");
    EXPECT_EQ (status.lastError, "");
    EXPECT_EQ (world.count ("POST /api/v1/engine-clients/register"), 1);
    EXPECT_EQ (status.clientId.size(), 32u);
    EXPECT_EQ (status.clientId[12], '4');

    const auto body = nlohmann::json::parse (world.bodies.at (0));
    EXPECT_EQ (world.bodies.at (0),
               R"({"clientId":")" + status.clientId + R"(","hostName":"studio","pluginVersion":"1.3.0","processId":4242})");
    EXPECT_EQ (body["processId"], 4242);

    world.advance (supervisor, 10'000);
    EXPECT_EQ (world.count ("POST /api/v1/engine-clients/heartbeat"), 5);
    EXPECT_EQ (world.launches, 1);
}

TEST (EngineSupervisor, WallClockStepsDoNotStopHeartbeats)
{
    FakeWorld world;
    world.engineUp = true;
    EngineSupervisor supervisor (world.dependencies());
    supervisor.addClient (true);
    world.advance (supervisor, 250);
    ASSERT_EQ (supervisor.getStatus().stateText, "Engine Connected");

    world.wall -= 3'600'000; // the clock is set back an hour
    world.advance (supervisor, 6000);
    EXPECT_EQ (world.count ("POST /api/v1/engine-clients/heartbeat"), 3);
    EXPECT_LE (supervisor.getStatus().lastHeartbeatMs, world.wall);
    EXPECT_EQ (supervisor.getStatus().stateText, "Engine Connected");
}

TEST (EngineSupervisor, RunningEngineIsTakenOverWithoutALaunch)
{
    FakeWorld world;
    world.engineUp = true;
    EngineSupervisor supervisor (world.dependencies());
    supervisor.addClient (true);
    world.advance (supervisor, 250);
    EXPECT_EQ (supervisor.getStatus().stateText, "Engine Connected");
    EXPECT_EQ (world.launches, 0);
}

TEST (EngineSupervisor, TwoClientsShareOneRegistrationUntilBothLeave)
{
    FakeWorld world;
    world.engineUp = true;
    EngineSupervisor supervisor (world.dependencies());
    supervisor.addClient (false);
    supervisor.addClient (true); // the earlier due time wins
    world.advance (supervisor, 250);
    EXPECT_EQ (supervisor.getClientCount(), 2);
    EXPECT_EQ (world.count ("POST /api/v1/engine-clients/register"), 1);

    supervisor.removeClient();
    world.advance (supervisor, 2000);
    EXPECT_EQ (supervisor.getStatus().stateText, "Engine Connected");

    supervisor.removeClient();
    supervisor.removeClient(); // never below zero
    EXPECT_EQ (supervisor.getClientCount(), 0);
    world.advance (supervisor, 250);
    EXPECT_EQ (world.count ("POST /api/v1/engine-clients/unregister"), 1);
    EXPECT_EQ (supervisor.getStatus().stateText, "Not requested");
}

TEST (EngineSupervisor, MissingEngineGivesItsTextsThenUnavailableAndANewCycle)
{
    FakeBundle bundle (false);
    FakeWorld world;
    world.module = bundle.module.string();
    EngineSupervisor supervisor (world.dependencies());
    supervisor.addClient (true);

    world.advance (supervisor, 250);
    auto status = supervisor.getStatus();
    EXPECT_EQ (status.launchText, "Bundled helper is missing");
    EXPECT_EQ (status.lastError, "Copy the complete Corvale.vst3 folder, including Contents/Helpers.");
    EXPECT_EQ (status.helperPath, bundle.engine.string());
    EXPECT_EQ (world.launches, 0);

    world.advance (supervisor, 9000); // ten probes, 1 s apart
    status = supervisor.getStatus();
    EXPECT_EQ (world.count ("GET /api/v1/status"), 10);
    EXPECT_EQ (status.stateText, "Engine Unavailable");
    EXPECT_EQ (status.lastError, "Copy the complete Corvale.vst3 folder, including Contents/Helpers.");

    world.advance (supervisor, 4750);
    EXPECT_EQ (world.count ("GET /api/v1/status"), 10);
    world.advance (supervisor, 250);
    EXPECT_EQ (world.count ("GET /api/v1/status"), 11) << "a new cycle 5 s later";

    // A retry starts a fresh cycle at once and finds an engine started by hand.
    world.engineUp = true;
    supervisor.requestRestart();
    world.advance (supervisor, 250);
    EXPECT_EQ (supervisor.getStatus().stateText, "Engine Connected");
}

TEST (EngineSupervisor, FailedLaunchAndForeignServerAndSlowEngineTexts)
{
    struct Case
    {
        const char* name;
        std::function<void (FakeWorld&)> setUp;
        std::string launchText;
        std::string error;
    };
    const Case cases[] = {
        { "exec fails", [] (FakeWorld& w) { w.launchResult = { false, EACCES }; }, "Helper launch failed",
          "Linux could not start the bundled engine (error 13)." },
        { "other app on the port", [] (FakeWorld& w) { w.otherApp = true; }, "Bundled helper process started", "Port 8080 is used by another app. Quit that app, then retry." },
        { "never ready", [] (FakeWorld& w) { w.launchStartsEngine = false; }, "Bundled helper process started",
          "The engine did not become ready in time." },
    };
    for (const auto& c : cases)
    {
        FakeBundle bundle;
        FakeWorld world;
        world.module = bundle.module.string();
        c.setUp (world);
        EngineSupervisor supervisor (world.dependencies());
        supervisor.addClient (true);
        world.advance (supervisor, 9250);
        const auto status = supervisor.getStatus();
        EXPECT_EQ (status.stateText, "Engine Unavailable") << c.name;
        EXPECT_EQ (status.lastError, c.error) << c.name;
        EXPECT_EQ (status.launchText, c.launchText) << c.name;
        EXPECT_EQ (world.count ("POST /api/v1/engine-clients/register"), 0) << c.name;
    }
}

TEST (EngineSupervisor, ThirdFailedHeartbeatStartsOver)
{
    FakeBundle bundle;
    FakeWorld world;
    world.module = bundle.module.string();
    world.engineUp = true;
    EngineSupervisor supervisor (world.dependencies());
    supervisor.addClient (true);
    world.advance (supervisor, 250);

    world.heartbeatsFail = true;
    world.advance (supervisor, 2000); // first failure
    world.advance (supervisor, 500);  // second
    EXPECT_EQ (supervisor.getStatus().stateText, "Engine Connected");
    world.advance (supervisor, 500); // third
    auto status = supervisor.getStatus();
    EXPECT_EQ (world.count ("POST /api/v1/engine-clients/heartbeat"), 3);
    EXPECT_EQ (status.stateText, "Starting Engine...");
    EXPECT_EQ (status.lastError, "Engine connection was lost; reconnecting.");

    world.heartbeatsFail = false;
    world.advance (supervisor, 250);
    EXPECT_EQ (world.count ("POST /api/v1/engine-clients/register"), 2);
    EXPECT_EQ (supervisor.getStatus().stateText, "Engine Connected");
}

// The real worker against an engine whose heartbeat answer takes `heartbeatDelay`.
struct SlowEngine
{
    std::mutex mutex;
    std::vector<std::string> calls;
    std::atomic<bool> heartbeatInFlight { false };
    std::chrono::milliseconds heartbeatDelay;

    explicit SlowEngine (std::chrono::milliseconds delay) : heartbeatDelay (delay) {}

    EngineSupervisor::Dependencies dependencies()
    {
        auto deps = EngineSupervisor::systemDependencies();
        deps.get = [] (const std::string&) { return EngineSupervisor::HttpReply { 200, R"({"app": "Corvale"})" }; };
        deps.post = [this] (const std::string& path, const std::string&)
        {
            if (path.find ("heartbeat") != std::string::npos)
            {
                heartbeatInFlight = true;
                std::this_thread::sleep_for (heartbeatDelay);
                heartbeatInFlight = false;
            }
            const std::lock_guard<std::mutex> lock (mutex);
            calls.push_back (path);
            return EngineSupervisor::HttpReply { 200, R"({"ok": true})" };
        };
        deps.launch = [] (const std::string&, const std::vector<std::string>&, const std::string&) { return platform::LaunchResult {}; };
        deps.modulePath = [] { return std::string(); };
        return deps;
    }

    int count (const std::string& path)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return static_cast<int> (std::count (calls.begin(), calls.end(), path));
    }
};

double secondsSince (std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
}

using test::waitFor;
using namespace std::chrono_literals;

// One client, connected, released while a heartbeat is under way at the slow engine.
void connectAndWaitForAHeartbeat (SlowEngine& engine, std::unique_ptr<EngineSupervisor>& supervisor)
{
    supervisor = std::make_unique<EngineSupervisor> (engine.dependencies());
    supervisor->addClient (true);
    ASSERT_TRUE (waitFor ([&] { return supervisor->getStatus().state == EngineSupervisor::connected; }, 3s));
    ASSERT_TRUE (waitFor ([&] { return engine.heartbeatInFlight.load(); }, 4s));
}

double secondsToRelease (EngineSupervisor& supervisor)
{
    const auto released = std::chrono::steady_clock::now();
    supervisor.removeClient();
    return secondsSince (released);
}

TEST (EngineSupervisor, LastReleaseWaitsForTheRequestInFlightThenTheUnregister)
{
    SlowEngine engine (std::chrono::milliseconds (700));
    std::unique_ptr<EngineSupervisor> supervisor;
    ASSERT_NO_FATAL_FAILURE (connectAndWaitForAHeartbeat (engine, supervisor));

    const double waited = secondsToRelease (*supervisor);
    EXPECT_EQ (engine.count ("/api/v1/engine-clients/unregister"), 1) << "unregistered before the release returns";
    EXPECT_LT (waited, 1.5);
    EXPECT_EQ (supervisor->getStatus().state, EngineSupervisor::notRequested);

    // The static destructor at exit: no request of its own.
    const auto callsBefore = engine.count ("/api/v1/engine-clients/heartbeat") + engine.count ("/api/v1/engine-clients/unregister");
    supervisor.reset();
    EXPECT_EQ (engine.count ("/api/v1/engine-clients/heartbeat") + engine.count ("/api/v1/engine-clients/unregister"), callsBefore);
}

TEST (EngineSupervisor, AHangingEngineHoldsTheReleaseAtMostTwoSecondsAndTheLeaseLapses)
{
    SlowEngine engine (std::chrono::milliseconds (3000));
    std::unique_ptr<EngineSupervisor> supervisor;
    ASSERT_NO_FATAL_FAILURE (connectAndWaitForAHeartbeat (engine, supervisor));

    const double waited = secondsToRelease (*supervisor);
    EXPECT_GE (waited, 1.9);
    EXPECT_LT (waited, 2.6);

    // The heartbeat ends later; nothing unregisters after the release gave up.
    ASSERT_TRUE (waitFor ([&] { return ! engine.heartbeatInFlight.load(); }, 3s));
    std::this_thread::sleep_for (std::chrono::milliseconds (600));
    supervisor.reset();
    EXPECT_EQ (engine.count ("/api/v1/engine-clients/unregister"), 0);
}

TEST (EngineSupervisor, ReleaseOfOneOfTwoClientsDoesNotWait)
{
    SlowEngine engine (std::chrono::milliseconds (1500));
    EngineSupervisor supervisor (engine.dependencies());
    supervisor.addClient (true);
    supervisor.addClient (true);
    ASSERT_TRUE (waitFor ([&] { return engine.heartbeatInFlight.load(); }, 5s));
    EXPECT_LT (secondsToRelease (supervisor), 0.2);
    EXPECT_EQ (engine.count ("/api/v1/engine-clients/unregister"), 0);
}
} // namespace
} // namespace corvale
