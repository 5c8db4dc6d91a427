/*
 * Drives EngineSupervisor, which launches, finds, registers with and heartbeats a helper engine
 * for plugin clients, through injected dependencies. Most tests use FakeWorld, which supplies
 * simulated monotonic and wall clocks, scripted GET and POST replies and a counting launcher. It
 * turns startWorker off, so advance() calls runOnce() once per 250 ms tick and the test owns every
 * pass. FakeBundle writes a module file, with or without a helper file, to exercise the helper
 * lookup and the missing-helper branch. The last tests use HangingEngine with the real worker and
 * system dependencies. It holds chosen requests open until cancelled, to time how fast release and
 * destruction return.
 */
#include "plugin/core/EngineSupervisor.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <sched.h>
#include <sys/resource.h>

namespace corvale
{
namespace
{
namespace fs = std::filesystem;

// A fake engine and clock: the test decides what answers and when time passes.
struct FakeWorld
{
    // Simulated monotonic milliseconds, read through deps.monotonicMs; only advance moves it.
    std::int64_t now = 1'000'000;
    // Simulated wall clock, separate from now, so a test can step it back without moving the
    // monotonic clock.
    std::int64_t wall = 1'700'000'000'000;
    // Whether the fake engine answers; a successful launch sets it when launchStartsEngine is
    // true.
    bool engineUp = false;
    // Makes every GET answer 200 with an HTML page, standing for some other server on the port.
    bool otherApp = false;
    bool heartbeatsFail = false;
    // Every request as "METHOD path", in send order, for count() and ordering checks.
    std::vector<std::string> calls;
    // POST bodies in send order; bodies[0] is the register body in the launch test.
    std::vector<std::string> bodies;
    int launches = 0;
    // Returned by every launch call; cases below replace it with a failure carrying an errno
    // value.
    platform::LaunchResult launchResult { true, 0 };
    bool launchStartsEngine = true;
    std::string module;
    // Runs inside the exchange of this call ("GET /api/v1/status"...), as a release from
    // another thread would land while it is under way.
    std::string interruptedCall;
    std::function<void()> interruption;
    bool interruptedSawCancel = false;

    // What an exchange whose cancel was raised gives: nothing.
    bool interrupt (const std::string& call, const EngineCancel& cancel)
    {
        if (call != interruptedCall || ! interruption)
            return false;
        interruption();
        interruptedSawCancel = cancel.isRaised();
        return cancel.isRaised();
    }

    // hostName and processId reach the register body. With startWorker false no thread runs, so
    // passes happen only inside advance.
    EngineSupervisor::Dependencies dependencies()
    {
        EngineSupervisor::Dependencies deps;
        deps.monotonicMs = [this] { return now; };
        deps.wallClockMs = [this] { return wall; };
        deps.get = [this] (const std::string& path, const EngineCancel& cancel) -> EngineSupervisor::HttpReply
        {
            calls.push_back ("GET " + path);
            if (interrupt (calls.back(), cancel))
                return {};
            if (otherApp)
                return { 200, "<html>hello</html>" };
            if (! engineUp)
                return {};
            return { 200, R"({"app": "Corvale", "version": "1.3.0"})" };
        };
        deps.post = [this] (const std::string& path, const std::string& body, const EngineCancel& cancel) -> EngineSupervisor::HttpReply
        {
            calls.push_back ("POST " + path);
            bodies.push_back (body);
            if (interrupt (calls.back(), cancel))
                return {};
            // Only heartbeat paths fail under heartbeatsFail, so register and unregister still
            // succeed in the heartbeat-failure test.
            const bool heartbeat = path.find ("heartbeat") != std::string::npos;
            if (! engineUp || (heartbeat && heartbeatsFail))
                return {};
            return { 200, R"({"ok": true})" };
        };
        deps.launch = [this] (const std::string&, const std::vector<std::string>& args, const std::string&)
        {
            ++launches;
            // Every launch must pass exactly these two flags. The check runs inside the launcher,
            // so a wrong list fails at the launch itself.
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
        // Both clocks move one tick before each pass. So advance(s, 1000) runs four passes, at the
        // 250, 500, 750 and 1,000 ms marks.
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
    // Refers into scratch, which is declared first so that it is built before root and the paths
    // below.
    const fs::path& root = scratch.path();
    fs::path module = root / "Corvale.vst3/Contents/x86_64-linux/Corvale.so";
    fs::path engine = root / "Corvale.vst3/Contents/Helpers/Corvale Engine";

    explicit FakeBundle (bool withEngine = true)
    {
        fs::create_directories (module.parent_path());
        // Placeholder contents; the tests depend only on these files existing.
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
    // Under a Contents/<arch> folder, whatever the case of the arch name, the helper is looked for
    // in Contents/Helpers. Otherwise it is looked for beside the module, and an empty module path
    // gives an empty result.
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

    // With no client, passes contact nothing.
    world.advance (supervisor, 1000);
    EXPECT_TRUE (world.calls.empty()) << "nothing is contacted before a client asks";

    // addClient(false) delays the first contact: nothing happens for 1,250 ms, and the launch
    // comes at the 1,500 ms mark.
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
    // 32 characters with '4' at index 12 is the version digit of a random UUID written without
    // dashes.
    EXPECT_EQ (status.clientId.size(), 32u);
    EXPECT_EQ (status.clientId[12], '4');

    const auto body = nlohmann::json::parse (world.bodies.at (0));
    // The body is compact JSON with keys in alphabetical order, so this string comparison pins the
    // exact bytes sent.
    EXPECT_EQ (world.bodies.at (0),
               R"({"clientId":")" + status.clientId + R"(","hostName":"studio","pluginVersion":"1.3.0","processId":4242})");
    EXPECT_EQ (body["processId"], 4242);

    // Ten seconds bring five heartbeats, one every 2 s, and no second launch.
    world.advance (supervisor, 10'000);
    EXPECT_EQ (world.count ("POST /api/v1/engine-clients/heartbeat"), 5);
    EXPECT_EQ (world.launches, 1);
}

// The first instance made on a host's real-time thread with a better nice value than the
// host's main thread: the worker, and so the launch it makes, runs at the normal policy.
TEST (EngineSupervisor, WorkerRunsAtTheNormalPolicyWhateverThreadCreatedIt)
{
    FakeBundle bundle;
    FakeWorld world;
    world.module = bundle.module.string();
    auto deps = world.dependencies();
    deps.startWorker = true;
    std::atomic<bool> launched { false };
    std::atomic<int> policy { -1 }, nice { 0 };
    deps.launch = [&] (const std::string&, const std::vector<std::string>&, const std::string&)
    {
        policy = ::sched_getscheduler (0);
        nice = ::getpriority (PRIO_PROCESS, 0);
        launched = true;
        // A failed launch, so the worker stops after the launcher has recorded its scheduling.
        return platform::LaunchResult { false, ENOENT };
    };
    std::unique_ptr<EngineSupervisor> supervisor;
    // The supervisor is built on a real-time thread. The skip covers machines where the test lacks
    // those rights.
    if (! test::onRealTimeThread ([&] { supervisor = std::make_unique<EngineSupervisor> (std::move (deps)); }))
        GTEST_SKIP() << "needs the right to real-time scheduling and to lower nice values";

    supervisor->addClient (true);
    ASSERT_TRUE (test::waitFor ([&] { return launched.load(); }, std::chrono::milliseconds (5000)));
    // The launch ran at SCHED_OTHER with the main thread's nice value, not with the creating
    // thread's scheduling.
    EXPECT_EQ (policy.load(), SCHED_OTHER);
    EXPECT_EQ (nice.load(), test::mainThreadNice());
    supervisor.reset();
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
    // Six seconds after connecting bring three heartbeats at the 2 s interval, so their timing
    // follows the monotonic clock. The recorded heartbeat time stays no later than the
    // stepped-back wall clock.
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
    // With the engine already answering, the first pass connects and never launches.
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
    // Two clients, but only one register call.
    EXPECT_EQ (supervisor.getClientCount(), 2);
    EXPECT_EQ (world.count ("POST /api/v1/engine-clients/register"), 1);

    supervisor.removeClient();
    // One client still holds the registration, so nothing is unregistered and the heartbeats keep
    // the state connected.
    world.advance (supervisor, 2000);
    EXPECT_EQ (supervisor.getStatus().stateText, "Engine Connected");

    supervisor.removeClient();
    supervisor.removeClient(); // never below zero
    EXPECT_EQ (supervisor.getClientCount(), 0);
    // The pass after the last release sends one unregister and returns to Not requested.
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

    // With no helper file, the first pass reports the missing helper and the path it checked,
    // without calling launch.
    world.advance (supervisor, 250);
    auto status = supervisor.getStatus();
    EXPECT_EQ (status.launchText, "Bundled helper is missing");
    EXPECT_EQ (status.lastError, "Copy the complete Corvale.vst3 folder, including Contents/Helpers.");
    EXPECT_EQ (status.helperPath, bundle.engine.string());
    EXPECT_EQ (world.launches, 0);

    world.advance (supervisor, 9000); // ten probes, 1 s apart
    status = supervisor.getStatus();
    // The tenth failed probe ends the cycle as Engine Unavailable, keeping the missing-helper
    // error.
    EXPECT_EQ (world.count ("GET /api/v1/status"), 10);
    EXPECT_EQ (status.stateText, "Engine Unavailable");
    EXPECT_EQ (status.lastError, "Copy the complete Corvale.vst3 folder, including Contents/Helpers.");

    // The next cycle starts 5 s after giving up: no probe in the next 4,750 ms, then one at the
    // 5,000 ms mark.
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
    // Each case runs 9,250 ms, long enough for the whole probe cycle to fail. The error text tells
    // apart a failed exec (with its errno, 13 for EACCES), a launcher reporting the helper
    // missing, a non-JSON answer on the port and an engine that never answers.
    const Case cases[] = {
        { "exec fails", [] (FakeWorld& w) { w.launchResult = { false, EACCES }; }, "Helper launch failed",
          "Linux could not start the bundled engine (error 13)." },
        { "detaching helper missing", [] (FakeWorld& w) { w.launchResult = { false, ENOENT, true }; }, "Bundled helper is missing",
          "Copy the complete Corvale.vst3 folder, including Contents/Helpers." },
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
        // No case gets as far as registering.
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
    // Connected after one pass.
    world.advance (supervisor, 250);

    world.heartbeatsFail = true;
    // The first heartbeat fails at the 2 s mark and retries follow every 500 ms. Two failures
    // leave the state connected, and the third falls back to Starting Engine... with the
    // lost-connection error.
    world.advance (supervisor, 2000); // first failure
    world.advance (supervisor, 500);  // second
    EXPECT_EQ (supervisor.getStatus().stateText, "Engine Connected");
    world.advance (supervisor, 500); // third
    auto status = supervisor.getStatus();
    EXPECT_EQ (world.count ("POST /api/v1/engine-clients/heartbeat"), 3);
    EXPECT_EQ (status.stateText, "Starting Engine...");
    EXPECT_EQ (status.lastError, "Engine connection was lost; reconnecting.");

    world.heartbeatsFail = false;
    // The next pass finds the engine again and registers anew, the second register in total.
    world.advance (supervisor, 250);
    EXPECT_EQ (world.count ("POST /api/v1/engine-clients/register"), 2);
    EXPECT_EQ (supervisor.getStatus().stateText, "Engine Connected");
}

// The last release lands while an exchange is under way: that exchange is cancelled, counts
// as no failure and launches nothing, and the unregister follows in the same pass, also
// after a register the engine may have taken.
TEST (EngineSupervisor, TheLastReleaseCancelsTheExchangeUnderWayAndUnregistersAtOnce)
{
    struct Case
    {
        std::string call;
        bool connectedBefore;
        int unregisters;
    };
    // An interrupted status probe means nothing was registered, so no unregister is sent. After a
    // register or heartbeat one unregister follows, since the engine may hold the registration.
    const Case cases[] = {
        { "GET /api/v1/status", false, 0 },
        { "POST /api/v1/engine-clients/register", false, 1 },
        { "POST /api/v1/engine-clients/heartbeat", true, 1 },
    };
    for (const auto& c : cases)
    {
        FakeBundle bundle;
        FakeWorld world;
        world.module = bundle.module.string();
        world.engineUp = true;
        EngineSupervisor supervisor (world.dependencies());
        supervisor.addClient (true);
        if (c.connectedBefore)
        {
            world.advance (supervisor, 250);
            ASSERT_EQ (supervisor.getStatus().stateText, "Engine Connected") << c.call;
        }
        world.interruptedCall = c.call;
        world.interruption = [&supervisor] { supervisor.removeClient(); };
        // When connected, 2,000 ms reaches the first heartbeat. Otherwise one 250 ms pass reaches
        // both the probe and, with the engine up, the register.
        world.advance (supervisor, c.connectedBefore ? 2000 : 250);

        EXPECT_TRUE (world.interruptedSawCancel) << c.call;
        EXPECT_EQ (world.launches, 0) << c.call;
        EXPECT_EQ (world.count ("POST /api/v1/engine-clients/unregister"), c.unregisters) << c.call;
        const auto at = std::find (world.calls.begin(), world.calls.end(), c.call);
        ASSERT_NE (at, world.calls.end()) << c.call;
        EXPECT_EQ (world.calls.end() - at, 1 + c.unregisters) << c.call << ": the unregister comes next, nothing else";
        const auto status = supervisor.getStatus();
        EXPECT_EQ (status.stateText, "Not requested") << c.call;
        EXPECT_EQ (status.lastError, "") << c.call;

        const auto calls = world.calls.size();
        // Three more seconds with no client send nothing.
        world.advance (supervisor, 3000);
        EXPECT_EQ (world.calls.size(), calls) << c.call << ": nothing after the release";
    }
}

// The real worker against an engine whose answers to chosen paths hang until their
// exchange is cancelled or `hang` has passed.
struct HangingEngine
{
    std::mutex mutex;
    std::vector<std::string> calls;
    std::set<std::string> hanging;
    // Requests held open right now. Tests wait for it to rise to know a hang is under way, and
    // check it is back to zero after release or destruction.
    std::atomic<int> inFlight { 0 };
    std::chrono::milliseconds hang;

    HangingEngine (std::set<std::string> paths, std::chrono::milliseconds hangFor) : hanging (std::move (paths)), hang (hangFor) {}

    // Records the path under the lock. For a hanging path it then polls the cancel every
    // millisecond until raised or until hang passes. A raised cancel gives an empty reply;
    // otherwise status gets a JSON object and every other path gets ok true.
    EngineSupervisor::HttpReply answer (const std::string& path, const EngineCancel& cancel)
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            calls.push_back (path);
        }
        if (hanging.count (path) > 0)
        {
            ++inFlight;
            test::waitFor ([&] { return cancel.isRaised(); }, hang, std::chrono::milliseconds (1));
            --inFlight;
        }
        if (cancel.isRaised())
            return {};
        if (path == "/api/v1/status")
            return { 200, R"({"app": "Corvale"})" };
        return { 200, R"({"ok": true})" };
    }

    EngineSupervisor::Dependencies dependencies()
    {
        // Starts from the system dependencies, so the real worker thread and clocks run, and
        // replaces only the network, launch and module path.
        auto deps = EngineSupervisor::systemDependencies();
        deps.get = [this] (const std::string& path, const EngineCancel& cancel) { return answer (path, cancel); };
        deps.post = [this] (const std::string& path, const std::string&, const EngineCancel& cancel) { return answer (path, cancel); };
        deps.launch = [] (const std::string&, const std::vector<std::string>&, const std::string&) { return platform::LaunchResult {}; };
        deps.modulePath = [] { return std::string(); };
        return deps;
    }

    int count (const std::string& path)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return static_cast<int> (std::count (calls.begin(), calls.end(), path));
    }

    std::size_t callCount()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return calls.size();
    }
};

// Elapsed steady-clock time as a double, so limits such as 0.1 s compare directly.
double secondsSince (std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
}

using test::waitFor;
using namespace std::chrono_literals;

constexpr const char* statusPath = "/api/v1/status";
constexpr const char* heartbeatPath = "/api/v1/engine-clients/heartbeat";
constexpr const char* unregisterPath = "/api/v1/engine-clients/unregister";

// One client, connected.
void connect (HangingEngine& engine, std::unique_ptr<EngineSupervisor>& supervisor)
{
    supervisor = std::make_unique<EngineSupervisor> (engine.dependencies());
    supervisor->addClient (true);
    // Waits up to 3 s on the real worker. The ASSERT lets the caller's ASSERT_NO_FATAL_FAILURE
    // stop the test.
    ASSERT_TRUE (waitFor ([&] { return supervisor->getStatus().state == EngineSupervisor::connected; }, 3s));
}

// Times removeClient alone, on the calling thread, as a host's release would run.
double secondsToRelease (EngineSupervisor& supervisor)
{
    const auto released = std::chrono::steady_clock::now();
    supervisor.removeClient();
    return secondsSince (released);
}

TEST (EngineSupervisor, TheLastReleaseReturnsAtOnceAndEndsTheHeartbeatInFlightForTheUnregister)
{
    HangingEngine engine ({ heartbeatPath }, 3000ms);
    std::unique_ptr<EngineSupervisor> supervisor;
    ASSERT_NO_FATAL_FAILURE (connect (engine, supervisor));
    // Waits until a heartbeat is held open, so the release lands during it.
    ASSERT_TRUE (waitFor ([&] { return engine.inFlight.load() > 0; }, 4s));

    const auto released = std::chrono::steady_clock::now();
    EXPECT_LT (secondsToRelease (*supervisor), 0.1) << "the host's thread never waits for the engine";
    ASSERT_TRUE (waitFor ([&] { return engine.count (unregisterPath) == 1; }, 2s));
    // Left to run, the heartbeat would hold the unregister back for up to 3 s. Its arrival within
    // 0.5 s shows the heartbeat was cancelled.
    EXPECT_LT (secondsSince (released), 0.5) << "the hanging heartbeat is cancelled, the unregister follows";
    ASSERT_TRUE (waitFor ([&] { return supervisor->getStatus().state == EngineSupervisor::notRequested; }, 1s));
    // Only the one hung heartbeat was ever sent.
    EXPECT_EQ (engine.count (heartbeatPath), 1);
}

// Module unload or process exit while a request of the worker hangs: the destructor cancels
// it, returns at once and nothing more goes out; the lease lapses in the engine.
TEST (EngineSupervisor, UnloadEndsTheRequestInFlightAtOnceAndSendsNothingMore)
{
    struct Case
    {
        const char* hangs;
        bool connectFirst;
        bool releaseFirst;
    };
    // The hang is placed on the probe before any connection, on a heartbeat after connecting, and
    // on the unregister after a release.
    const Case cases[] = {
        { statusPath, false, false },
        { heartbeatPath, true, false },
        { unregisterPath, true, true },
    };
    for (const auto& c : cases)
    {
        HangingEngine engine ({ c.hangs }, 5000ms);
        std::unique_ptr<EngineSupervisor> supervisor;
        if (c.connectFirst)
        {
            ASSERT_NO_FATAL_FAILURE (connect (engine, supervisor)) << c.hangs;
        }
        else
        {
            supervisor = std::make_unique<EngineSupervisor> (engine.dependencies());
            supervisor->addClient (true);
        }
        if (c.releaseFirst)
        {
            EXPECT_LT (secondsToRelease (*supervisor), 0.1) << c.hangs;
        }
        ASSERT_TRUE (waitFor ([&] { return engine.inFlight.load() > 0; }, 4s)) << c.hangs;

        const auto calls = engine.callCount();
        const auto unloaded = std::chrono::steady_clock::now();
        supervisor.reset();
        // The hang lasts 5 s, yet the destructor returns within 0.3 s, with no request still held
        // open.
        EXPECT_LT (secondsSince (unloaded), 0.3) << c.hangs;
        EXPECT_EQ (engine.inFlight.load(), 0) << c.hangs;
        EXPECT_EQ (engine.callCount(), calls) << c.hangs << ": no request of the destructor's own";
    }
}

TEST (EngineSupervisor, ReleaseOfOneOfTwoClientsNeitherWaitsNorCancels)
{
    // A 1,500 ms hang, so the later check of more than 1 s shows the heartbeat ran its full hang
    // instead of being cancelled.
    HangingEngine engine ({ heartbeatPath }, 1500ms);
    EngineSupervisor supervisor (engine.dependencies());
    supervisor.addClient (true);
    supervisor.addClient (true);
    ASSERT_TRUE (waitFor ([&] { return engine.inFlight.load() > 0; }, 5s));
    const auto released = std::chrono::steady_clock::now();
    // Releasing one of two clients returns at once and keeps the registration.
    EXPECT_LT (secondsToRelease (supervisor), 0.1);
    ASSERT_TRUE (waitFor ([&] { return engine.inFlight.load() == 0; }, 3s));
    EXPECT_GT (secondsSince (released), 1.0) << "the heartbeat of the client left ran to its end";
    EXPECT_EQ (engine.count (unregisterPath), 0);
    EXPECT_EQ (supervisor.getStatus().state, EngineSupervisor::connected);
}
} // namespace
} // namespace corvale
