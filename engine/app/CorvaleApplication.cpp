// The engine program's shell: command line, single-instance rule, background and console modes.
#include "engine/app/CommandLine.h"
#include "engine/app/ConsoleQr.h"
#include "engine/server/EngineServer.h"
#include "platform/ExitDeadline.h"
#include "platform/Folders.h"
#include "platform/Signals.h"
#include "platform/SingleInstance.h"
#include "shared/LiveMicRingLayout.h"
#include "shared/Version.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

namespace corvale
{
namespace
{
// A stop that waits on something that never ends (a handler stuck on a stalled disk) would
// keep the process, and with it the instance lock every later launch needs, for good.
constexpr auto stopLimit = std::chrono::seconds (5);
constexpr int stopCutShortExitCode = 1;

// Engine threads log while the QR code is printed; whole lines and the whole code each go
// out under this lock so neither cuts into the other.
std::mutex consoleMutex;

void printLogLine (const std::string& line)
{
    std::lock_guard<std::mutex> lock (consoleMutex);
    std::cout << line << "\n" << std::flush;
}

void printReceivedTake (const RecentTake& take)
{
    std::lock_guard<std::mutex> lock (consoleMutex);
    std::cout << "Take received: " << take.title << " via " << take.route << "\n";
}

void printPairingQrCode (const std::string& payload)
{
    std::string code;
    try
    {
        code = consoleQrForText (payload);
    }
    catch (const std::exception&)
    {
        code = "The pairing payload is too long for a QR code. Pair with an approval request from the phone instead.\n";
    }
    std::lock_guard<std::mutex> lock (consoleMutex);
    std::cout << "Scan QR to pair:\n" << code << std::flush;
}

void requestQuitOnMessageThread()
{
    platform::beginExit();
    juce::MessageManager::callAsync ([]
    {
        if (auto* app = juce::JUCEApplicationBase::getInstance())
            app->systemRequestedQuit();
    });
}

std::string corvaleDataFolder()
{
    return platform::userAppDataFolder() + "/Corvale";
}
} // namespace

class CorvaleApplication final : public juce::JUCEApplicationBase
{
public:
    ~CorvaleApplication() override
    {
        engine.reset();
        platform::noteExitStep ("the program's own shutdown");
    }

    const juce::String getApplicationName() override { return "Corvale Engine"; }
    const juce::String getApplicationVersion() override { return productVersion; }

    // JUCE's own single-instance lock sits in /var/tmp, shared by every user of the machine;
    // the engine keeps a per-user lock of its own instead (see initialise).
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String& commandLine) override
    {
        platform::ignoreBrokenPipe();
        platform::armExitDeadline ("Corvale Engine", stopLimit, stopCutShortExitCode);
        platform::noteExitStep ("the message thread to begin the stop");
        const auto options = parseEngineCommandLine (commandLine.toStdString());

        // A second launch exits before it touches anything the running engine owns.
        platform::createPrivateFolder (corvaleDataFolder());
        if (! instanceLock.tryAcquire())
        {
            quitWithinLimit();
            return;
        }
        // A stop cut short lets the next launch in at once, however long the process takes to go.
        platform::releaseAtExitDeadline (instanceLock.descriptor());

        try
        {
            engine = std::make_unique<EngineServer> (platform::userAppDataFolder() + "/" + liveMicRing::relativePath);
        }
        catch (const std::exception& error)
        {
            std::cerr << "Corvale Engine cannot start: " << error.what()
                      << ". Check that your home folder is writable and start it again." << std::endl;
            setApplicationReturnValue (1);
            quitWithinLimit();
            return;
        }
        engine->setBluetoothEnabled (! options.bluetoothDisabled);

        if (options.consoleMode)
            runConsoleMode();
        else
            startBackgroundMode();
    }

    void shutdown() override
    {
        if (engine != nullptr)
            engine->stop();
    }

    void anotherInstanceStarted (const juce::String&) override {}
    void systemRequestedQuit() override { quitWithinLimit(); }
    void suspended() override {}
    void resumed() override {}
    void unhandledException (const std::exception*, const juce::String&, int) override {}
    void memoryWarningReceived() override {}
    bool backButtonPressed() override { return false; }

private:
    // Every way out of background mode (the lease monitor, a signal, a failed start) counts
    // its stop from here.
    static void quitWithinLimit()
    {
        platform::beginExit();
        quit();
    }

    void startBackgroundMode()
    {
        platform::routeTerminationSignalsToMessageThread ([this] { systemRequestedQuit(); });
        engine->shutdownRequestCallback = requestQuitOnMessageThread;
        if (! engine->start())
            juce::MessageManager::callAsync ([] { quitWithinLimit(); });
    }

    [[noreturn]] void runConsoleMode()
    {
        // No message loop runs in console mode, so signals end the process directly.
        platform::terminateOnSignals();
        std::cout << "Starting Corvale Engine CLI Mode...\n" << std::flush;
        engine->logCallback = printLogLine;
        engine->takeCallback = printReceivedTake;
        engine->start(); // a failed bind is logged; the console keeps running without HTTP

        // Built after the start: each address is offered only once it answers on the HTTP port.
        printPairingQrCode (engine->buildPairingPayload());

        // Signals end the process; this thread has nothing left to do.
        for (;;)
            std::this_thread::sleep_for (std::chrono::hours (1));
    }

    platform::SingleInstanceLock instanceLock { corvaleDataFolder() + "/engine.lock" };
    std::unique_ptr<EngineServer> engine;
};
} // namespace corvale

START_JUCE_APPLICATION (corvale::CorvaleApplication)
