#include "platform/ExitDeadline.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <thread>

#include <semaphore.h>
#include <unistd.h>

namespace corvale::platform
{
namespace
{
struct Deadline
{
    sem_t begun;
    std::string name;
    std::chrono::seconds limit {};
    int exitCode = 1;

    std::timed_mutex stepMutex;
    std::string step;
    std::function<std::string()> detail;
};

// Never destroyed: the watchdog may report while the process's statics are torn down.
Deadline& notes()
{
    static auto* deadline = new Deadline;
    return *deadline;
}

// Set once the watchdog waits; a signal handler reads only these and posts the semaphore.
std::atomic<Deadline*> armed { nullptr };
std::atomic<bool> begun { false };
std::atomic<int> releasedFirst { -1 };

void writeAll (const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size())
    {
        const auto written = ::write (STDOUT_FILENO, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        done += static_cast<std::size_t> (written);
    }
}

std::string pendingStep (Deadline& deadline)
{
    // A note being written right now must not hold the report up for long.
    std::unique_lock<std::timed_mutex> lock (deadline.stepMutex, std::defer_lock);
    if (! lock.try_lock_for (std::chrono::milliseconds (200)))
        return "a step that is being noted";
    auto what = deadline.step.empty() ? std::string ("the program's own shutdown") : deadline.step;
    if (deadline.detail)
        if (const auto detail = deadline.detail(); ! detail.empty())
            what += " (" + detail + ")";
    return what;
}

[[noreturn]] void watch (Deadline& deadline)
{
    while (::sem_wait (&deadline.begun) != 0) {}

    timespec until {};
    ::clock_gettime (CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t> (deadline.limit.count());
    while (::clock_nanosleep (CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {}

    const auto report = deadline.name + " did not stop within " + std::to_string (deadline.limit.count())
                        + " s; still waiting for " + pendingStep (deadline) + ". Ending the process now.\n";
    // Let go before the report: whoever reads it may launch again at once.
    if (const int descriptor = releasedFirst.load(); descriptor >= 0)
        ::close (descriptor);
    writeAll (report);
    ::_exit (deadline.exitCode);
}
} // namespace

void armExitDeadline (const std::string& name, std::chrono::seconds limit, int exitCode)
{
    if (armed.load() != nullptr)
        return;
    auto& deadline = notes();
    if (::sem_init (&deadline.begun, 0, 0) != 0)
        return;
    deadline.name = name;
    deadline.limit = limit;
    deadline.exitCode = exitCode;
    std::thread ([&deadline] { watch (deadline); }).detach();
    armed.store (&deadline);
}

void beginExit()
{
    // Only the first call counts; the watchdog waits for one post.
    if (auto* deadline = armed.load(); deadline != nullptr && ! begun.exchange (true))
        ::sem_post (&deadline->begun);
}

void releaseAtExitDeadline (int descriptor)
{
    releasedFirst = descriptor;
}

void noteExitStep (std::string step, std::function<std::string()> detail)
{
    auto& deadline = notes();
    std::lock_guard<std::timed_mutex> lock (deadline.stepMutex);
    deadline.step = std::move (step);
    deadline.detail = std::move (detail);
}
} // namespace corvale::platform
