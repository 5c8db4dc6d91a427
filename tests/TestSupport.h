#pragma once

// Waiting and scratch files for every C++ test target; plain C++, so the engine's tests
// use it as well as the plug-in's.

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace corvale::test
{
// Polls `done` until it holds or `limit` has passed, and asks once more at the end so a
// condition met at the very limit still counts. `done` may take locks of its own.
inline bool waitFor (const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::milliseconds (5000),
                     std::chrono::milliseconds poll = std::chrono::milliseconds (5))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (! done())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        std::this_thread::sleep_for (poll);
    }
    return true;
}

// A fresh folder under the temporary directory, removed with everything in it.
// The nice value of the process's main thread (Linux keeps one per thread).
inline int mainThreadNice()
{
    return ::getpriority (PRIO_PROCESS, static_cast<id_t> (::getpid()));
}

// Runs `work` on a thread of its own at SCHED_FIFO priority 10 with a nice value 5 better than
// the main thread's, as a host's audio thread may run; false, without running it, where this
// process may not raise a thread so.
inline bool onRealTimeThread (const std::function<void()>& work)
{
    bool raised = false;
    const int better = mainThreadNice() - 5;
    std::thread ([&]
    {
        const sched_param fifo { 10 };
        raised = ::pthread_setschedparam (::pthread_self(), SCHED_FIFO, &fifo) == 0
                 && ::setpriority (PRIO_PROCESS, 0, better) == 0;
        if (raised)
            work();
    }).join();
    return raised;
}

class ScratchFolder
{
public:
    explicit ScratchFolder (const std::string& prefix = "corvale-test")
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp (pattern.data()) == nullptr)
            throw std::runtime_error ("could not create a scratch folder");
        folder = pattern;
    }

    ~ScratchFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all (folder, ignored);
    }

    ScratchFolder (const ScratchFolder&) = delete;
    ScratchFolder& operator= (const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return folder; }
    std::string file (const std::string& name) const { return (folder / name).string(); }

private:
    std::filesystem::path folder;
};

// HOME in a scratch folder while it lives: the engine finds its folders there.
class ScratchHome
{
public:
    explicit ScratchHome (const std::string& prefix) : scratch (prefix)
    {
        if (const char* home = ::getenv ("HOME"))
            previous = home;
        ::setenv ("HOME", scratch.path().c_str(), 1);
    }

    ~ScratchHome()
    {
        if (previous)
            ::setenv ("HOME", previous->c_str(), 1);
    }

    ScratchHome (const ScratchHome&) = delete;
    ScratchHome& operator= (const ScratchHome&) = delete;

    const std::filesystem::path& path() const { return scratch.path(); }

private:
    ScratchFolder scratch;
    std::optional<std::string> previous;
};
} // namespace corvale::test
