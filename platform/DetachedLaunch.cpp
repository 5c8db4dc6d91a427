// Starting a program detached from the caller through the detaching helper.
#include "platform/DetachedLaunch.h"

#include "platform/BundledProgram.h"
#include "platform/CurrentProcess.h"
#include "platform/ThreadScheduling.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvale::platform
{
namespace
{
// Closes a descriptor however the launch ends.
struct OwnedDescriptor
{
    int fd = -1;
    ~OwnedDescriptor() { reset(); }
    void reset()
    {
        if (fd >= 0)
            ::close (fd);
        fd = -1;
    }
};

// The spawn's file actions and attributes, freed however the launch ends.
class SpawnSetup
{
public:
    SpawnSetup()
    {
        actionsReady = ::posix_spawn_file_actions_init (&actions) == 0;
        attributesReady = ::posix_spawnattr_init (&attributes) == 0;
    }

    ~SpawnSetup()
    {
        if (actionsReady)
            ::posix_spawn_file_actions_destroy (&actions);
        if (attributesReady)
            ::posix_spawnattr_destroy (&attributes);
    }

    SpawnSetup (const SpawnSetup&) = delete;
    SpawnSetup& operator= (const SpawnSetup&) = delete;

    // What the helper starts with, and through it the program: the report pipe on its fixed
    // descriptor, /dev/null as the standard streams, nothing else of ours open, the working
    // folder, an empty signal mask, every signal at its default action, and no real-time
    // scheduling.
    int prepare (int reportFd, const std::string& workingFolder)
    {
        if (! actionsReady || ! attributesReady)
            return ENOMEM;

        // The report end moves first: it may sit on 0-2 when the caller has closed its
        // standard streams, and /dev/null goes there next.
        int error = ::posix_spawn_file_actions_adddup2 (&actions, reportFd, detached::reportDescriptor);
        if (error == 0)
            error = ::posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDWR, 0);
        if (error == 0)
            error = ::posix_spawn_file_actions_adddup2 (&actions, STDIN_FILENO, STDOUT_FILENO);
        if (error == 0)
            error = ::posix_spawn_file_actions_adddup2 (&actions, STDIN_FILENO, STDERR_FILENO);
        // A host's sockets, files and pipes stay its own, close-on-exec or not.
        if (error == 0)
            error = ::posix_spawn_file_actions_addclosefrom_np (&actions, detached::reportDescriptor + 1);
        if (error == 0)
            error = ::posix_spawn_file_actions_addchdir_np (&actions, workingFolder.c_str());
        if (error != 0)
            return error;

        sigset_t none, all;
        sigemptyset (&none);
        // Every bit set, not sigfillset: that leaves out the C library's own two signals,
        // which the spawn would then hand on ignored, and ignored they survive every exec.
        std::memset (&all, 0xff, sizeof (all));
        error = ::posix_spawnattr_setsigmask (&attributes, &none);
        if (error == 0)
            error = ::posix_spawnattr_setsigdefault (&attributes, &all);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        // A real-time caller's policy is not handed on: every thread of the program would run
        // at it. Batch and idle callers keep theirs, which is no better than the normal one.
        if (runsAtRealTimePolicy())
        {
            const sched_param normal {};
            if (error == 0)
                error = ::posix_spawnattr_setschedpolicy (&attributes, SCHED_OTHER);
            if (error == 0)
                error = ::posix_spawnattr_setschedparam (&attributes, &normal);
            flags |= POSIX_SPAWN_SETSCHEDULER;
        }
        if (error == 0)
            error = ::posix_spawnattr_setflags (&attributes, flags);
        return error;
    }

    posix_spawn_file_actions_t actions {};
    posix_spawnattr_t attributes {};

private:
    bool actionsReady = false;
    bool attributesReady = false;
};

using Clock = std::chrono::steady_clock;

int millisecondsLeft (Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds> (deadline - Clock::now()).count();
    return static_cast<int> (std::clamp<decltype (left)> (left, 0, INT_MAX));
}

enum class Report
{
    written,
    missing, // the helper ended without a word
    late
};

// The helper's one message, by `deadline`.
Report readReport (int fd, int& message, Clock::time_point deadline)
{
    for (;;)
    {
        pollfd ready { fd, POLLIN, 0 };
        const int polled = ::poll (&ready, 1, millisecondsLeft (deadline));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled == 0)
            return Report::late;
        const auto got = ::read (fd, &message, sizeof (message));
        if (got < 0 && errno == EINTR)
            continue;
        return got == static_cast<ssize_t> (sizeof (message)) ? Report::written : Report::missing;
    }
}

// Reaps `child` by `deadline`; false when it still runs then.
bool reapBy (pid_t child, Clock::time_point deadline)
{
    // Where the kernel has no process descriptors, short naps do.
    OwnedDescriptor ended { static_cast<int> (::syscall (SYS_pidfd_open, child, 0)) };
    for (;;)
    {
        const pid_t got = ::waitpid (child, nullptr, WNOHANG);
        // ECHILD: a host that ignores SIGCHLD has it reaped for it.
        if (got == child || (got < 0 && errno != EINTR))
            return true;
        const int left = millisecondsLeft (deadline);
        if (left == 0)
            return false;
        if (ended.fd >= 0)
        {
            pollfd exited { ended.fd, POLLIN, 0 };
            ::poll (&exited, 1, left);
        }
        else
        {
            ::usleep (1000);
        }
    }
}
} // namespace

std::string findDetachHelper (const std::string& moduleFile)
{
    return findBundledProgram (moduleFile, detached::helperFileName);
}

LaunchResult launchDetached (const std::string& executable,
                             const std::vector<std::string>& arguments,
                             const std::string& workingFolder)
{
    return launchDetachedThrough (findDetachHelper (currentModulePath()), executable, arguments, workingFolder);
}

LaunchResult launchDetachedThrough (const std::string& helper,
                                    const std::string& executable,
                                    const std::vector<std::string>& arguments,
                                    const std::string& workingFolder,
                                    std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    // The helper runs the program with the program's path as its argv[0].
    std::vector<std::string> storage;
    storage.reserve (arguments.size() + 2);
    storage.push_back (helper);
    storage.push_back (executable);
    storage.insert (storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : storage)
        argv.push_back (text.data());
    argv.push_back (nullptr);

    // The helper's one message comes back through this pipe.
    int report[2] = { -1, -1 };
    if (::pipe2 (report, O_CLOEXEC) != 0)
        return { false, errno };
    OwnedDescriptor readEnd { report[0] }, writeEnd { report[1] };

    SpawnSetup setup;
    if (const int error = setup.prepare (writeEnd.fd, workingFolder); error != 0)
        return { false, error };

    // posix_spawn starts the helper without copying this process (a vfork-style clone):
    // no page tables copied, nothing of the host write-protected, and it fails with the
    // errno of a helper that cannot run.
    pid_t child = -1;
    if (const int error = ::posix_spawn (&child, helper.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
        error != 0)
        return { false, error, helper.empty() || ::access (helper.c_str(), X_OK) != 0 };
    writeEnd.reset();

    // The helper reports and exits as soon as the program runs. One that does neither in
    // time is ended here, so nothing of it outlasts the launch.
    int message = 0;
    const auto got = readReport (readEnd.fd, message, deadline);
    if (got == Report::late || ! reapBy (child, deadline))
    {
        ::kill (child, SIGKILL);
        while (::waitpid (child, nullptr, 0) < 0 && errno == EINTR)
        {
        }
        if (got != Report::written)
            return { false, ETIMEDOUT };
    }

    if (got == Report::written)
        return message == detached::programRuns ? LaunchResult { true, 0 } : LaunchResult { false, message };
    return { false, ECHILD };
}
} // namespace corvale::platform
