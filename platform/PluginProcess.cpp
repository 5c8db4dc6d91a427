#include "platform/PluginProcess.h"

#include "platform/DetachedLaunch.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <csignal>
#include <dlfcn.h>
#include <filesystem>
#include <fcntl.h>
#include <spawn.h>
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
    // folder, an empty signal mask and every signal at its default action.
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
        if (error == 0)
            error = ::posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        return error;
    }

    posix_spawn_file_actions_t actions {};
    posix_spawnattr_t attributes {};

private:
    bool actionsReady = false;
    bool attributesReady = false;
};

bool endsWithIgnoringCase (const std::string& text, const std::string& tail)
{
    if (text.size() < tail.size())
        return false;
    return std::equal (tail.rbegin(), tail.rend(), text.rbegin(),
                       [] (char a, char b) { return std::tolower ((unsigned char) a) == std::tolower ((unsigned char) b); });
}
} // namespace

std::string findBundledProgram (const std::string& moduleFile, const std::string& fileName)
{
    if (moduleFile.empty())
        return {};
    const auto folder = std::filesystem::path (moduleFile).parent_path();
    // Inside the bundle the module sits in Contents/<arch>-linux, its programs in Contents/Helpers.
    if (endsWithIgnoringCase (folder.filename().string(), "-linux"))
        return (folder.parent_path() / "Helpers" / fileName).string();
    return (folder / fileName).string();
}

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
                                    const std::string& workingFolder)
{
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

    // A failure before the program runs comes back as an errno through this pipe; a
    // successful exec closes it with nothing written.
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

    // The helper exits as soon as it has forked the program's process.
    int status = 0;
    while (::waitpid (child, &status, 0) < 0 && errno == EINTR)
    {
    }

    int error = 0;
    ssize_t got = 0;
    do
        got = ::read (readEnd.fd, &error, sizeof (error));
    while (got < 0 && errno == EINTR);

    if (got == static_cast<ssize_t> (sizeof (error)))
        return { false, error };
    if (! WIFEXITED (status) || WEXITSTATUS (status) != 0)
        return { false, ECHILD };
    return { true, 0 };
}
} // namespace corvale::platform
