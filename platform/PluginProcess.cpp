#include "platform/PluginProcess.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvale::platform
{
std::string currentModulePath()
{
    Dl_info info {};
    if (::dladdr (reinterpret_cast<void*> (&currentModulePath), &info) == 0 || info.dli_fname == nullptr)
        return {};

    char resolved[PATH_MAX] = {};
    if (::realpath (info.dli_fname, resolved) != nullptr)
        return resolved;
    return info.dli_fname;
}

std::string hostName (std::size_t maxLength)
{
    char name[256] = {};
    if (::gethostname (name, sizeof (name) - 1) != 0)
        return {};
    const std::string text (name);
    return text.size() > maxLength ? std::string() : text;
}

int currentProcessId()
{
    return static_cast<int> (::getpid());
}

namespace
{
// Only async-signal-safe calls from here on: the caller may have many threads.
[[noreturn]] void failChild (int reportFd, int error)
{
    [[maybe_unused]] auto written = ::write (reportFd, &error, sizeof (error));
    ::_exit (127);
}

void closeInheritedDescriptors (int keep)
{
    const long limit = ::sysconf (_SC_OPEN_MAX);
    const int last = limit > 0 && limit < 65536 ? static_cast<int> (limit) : 65536;
    for (int fd = 3; fd < last; ++fd)
        if (fd != keep)
            ::close (fd);
}

[[noreturn]] void runDetachedChild (const char* executable, char* const* argv, const char* folder, int reportFd)
{
    if (::setsid() < 0)
        failChild (reportFd, errno);

    // The second fork: the session leader exits at once, so the engine can never
    // regain a controlling terminal and is adopted away from the caller.
    const pid_t grandchild = ::fork();
    if (grandchild < 0)
        failChild (reportFd, errno);
    if (grandchild > 0)
        ::_exit (0);

    sigset_t none;
    sigemptyset (&none);
    ::sigprocmask (SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig)
        ::signal (sig, SIG_DFL);

    const int devNull = ::open ("/dev/null", O_RDWR);
    if (devNull < 0)
        failChild (reportFd, errno);
    for (int fd = 0; fd <= 2; ++fd)
        if (::dup2 (devNull, fd) < 0)
            failChild (reportFd, errno);
    if (devNull > 2)
        ::close (devNull);

    closeInheritedDescriptors (reportFd);

    if (::chdir (folder) != 0)
        failChild (reportFd, errno);

    ::execv (executable, argv);
    failChild (reportFd, errno);
}
} // namespace

LaunchResult launchDetached (const std::string& executable,
                             const std::vector<std::string>& arguments,
                             const std::string& workingFolder)
{
    // Everything the children need is built before fork.
    std::vector<std::string> storage;
    storage.reserve (arguments.size() + 1);
    storage.push_back (executable);
    storage.insert (storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : storage)
        argv.push_back (text.data());
    argv.push_back (nullptr);

    // A failure before exec comes back as an errno through this pipe; a successful exec
    // closes it (close-on-exec) with nothing written.
    int report[2] = { -1, -1 };
    if (::pipe2 (report, O_CLOEXEC) != 0)
        return { false, errno };

    const pid_t child = ::fork();
    if (child < 0)
    {
        const int error = errno;
        ::close (report[0]);
        ::close (report[1]);
        return { false, error };
    }

    if (child == 0)
    {
        ::close (report[0]);
        runDetachedChild (executable.c_str(), argv.data(), workingFolder.c_str(), report[1]);
    }

    ::close (report[1]);

    int status = 0;
    while (::waitpid (child, &status, 0) < 0 && errno == EINTR)
    {
    }

    int error = 0;
    ssize_t got = 0;
    do
        got = ::read (report[0], &error, sizeof (error));
    while (got < 0 && errno == EINTR);
    ::close (report[0]);

    if (got == static_cast<ssize_t> (sizeof (error)))
        return { false, error };
    if (! WIFEXITED (status) || WEXITSTATUS (status) != 0)
        return { false, ECHILD };
    return { true, 0 };
}
} // namespace corvale::platform
