#include "platform/PluginProcess.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvale::platform
{
namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every child of every thread of `pid`, zombies included.
std::set<int> childrenOf (int pid)
{
    std::set<int> children;
    const fs::path tasks = "/proc/" + std::to_string (pid) + "/task";
    // Passing an error_code means a process that has already gone yields an empty set instead of
    // throwing.
    std::error_code ec;
    for (const auto& task : fs::directory_iterator (tasks, ec))
    {
        // Each task lists its own children, so all threads are read and merged into one set.
        std::ifstream in (task.path() / "children");
        for (int child = 0; in >> child;)
            children.insert (child);
    }
    return children;
}

struct ProcessInfo
{
    int parent = 0, group = 0, session = 0;
    std::string blocked, ignored;
};

ProcessInfo readProcess (int pid)
{
    ProcessInfo info;
    std::ifstream statFile ("/proc/" + std::to_string (pid) + "/stat");
    std::string stat ((std::istreambuf_iterator<char> (statFile)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself contain spaces or ')', so parsing starts two
    // characters after the last ')'. The first field is the state letter, followed by parent,
    // process group and session.
    std::istringstream fields (stat.substr (stat.rfind (')') + 2));
    char state = 0;
    fields >> state >> info.parent >> info.group >> info.session;

    std::ifstream status ("/proc/" + std::to_string (pid) + "/status");
    for (std::string line; std::getline (status, line);)
    {
        // rfind at position 0 acts as a starts-with test. The value starts after the 7-character
        // tag and any whitespace after it.
        if (line.rfind ("SigBlk:", 0) == 0)
            info.blocked = line.substr (line.find_first_not_of (" \t", 7));
        else if (line.rfind ("SigIgn:", 0) == 0)
            info.ignored = line.substr (line.find_first_not_of (" \t", 7));
    }
    return info;
}

std::map<int, std::string> openDescriptors (int pid)
{
    std::map<int, std::string> open;
    std::error_code ec;
    // Keys are descriptor numbers and values are link targets, kept sorted so the whole map can be
    // compared with one expected map.
    for (const auto& entry : fs::directory_iterator ("/proc/" + std::to_string (pid) + "/fd", ec))
        open[std::stoi (entry.path().filename().string())] = fs::read_symlink (entry.path(), ec).string();
    return open;
}

// A program that records its arguments and process id, then waits.
fs::path writeProgram (const fs::path& folder, const std::string& name = "program")
{
    const auto path = folder / name;
    // Each file is written as .tmp and then renamed, so once `arguments` or `pid` exists it is
    // complete. exec keeps the same pid, so the recorded pid is the one to kill.
    std::ofstream (path) << "#!/bin/sh\n"
                            "printf '%s\\n' \"$@\" > arguments.tmp && mv arguments.tmp arguments\n"
                            "echo $$ > pid.tmp && mv pid.tmp pid\n"
                            "exec sleep 60\n";
    ::chmod (path.c_str(), 0755);
    return path;
}

std::string readText (const fs::path& file)
{
    std::ifstream in (file);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

// The test process stands in for init: orphans of its children come back to it, so the
// launched program's parent tells whether it was adopted away from the host that started it.
struct Subreaper
{
    // Orphaned descendants are re-parented to this process instead of init. The destructor turns
    // this off again.
    Subreaper() { ::prctl (PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() { ::prctl (PR_SET_CHILD_SUBREAPER, 0); }
};

// Sent as raw bytes through a pipe. childrenLeft stays -1 unless the host filled it in.
struct LaunchReport
{
    bool started = false;
    int error = 0;
    int childrenLeft = -1;
};

// The host, in a process of its own: a blocked and an ignored signal, stdin closed (the
// report pipe then takes descriptor 0), and two descriptors open without close-on-exec.
// It launches, reports what it got and how many children it still has, and stays alive
// until `release`, so an adoption cannot be mistaken for the host's exit.
struct HostProcess
{
    pid_t pid = -1;
    int reportRead = -1, releaseWrite = -1;

    HostProcess (const fs::path& program, const std::vector<std::string>& arguments, const fs::path& folder)
    {
        int report[2], release[2];
        // Both pipes are close-on-exec, so none of their ends can show up among the launched
        // program's descriptors.
        if (::pipe2 (report, O_CLOEXEC) != 0 || ::pipe2 (release, O_CLOEXEC) != 0)
            return;
        pid = ::fork();
        if (pid == 0)
        {
            ::close (report[0]);
            ::close (release[1]);
            // SIGUSR1 is blocked, SIGUSR2 is ignored and SIGTERM gets a handler. The program is
            // later expected to have empty blocked and ignored masks.
            sigset_t blocked;
            sigemptyset (&blocked);
            sigaddset (&blocked, SIGUSR1);
            ::sigprocmask (SIG_BLOCK, &blocked, nullptr);
            ::signal (SIGUSR2, SIG_IGN);
            ::signal (SIGTERM, [] (int) {});
            ::close (STDIN_FILENO);
            // This file and the extra pipe stay open without close-on-exec, so the descriptor
            // check shows they are not inherited.
            [[maybe_unused]] const int file = ::open ("/proc/self/exe", O_RDONLY);
            int extra[2];
            [[maybe_unused]] const int piped = ::pipe (extra);

            const auto result = launchDetached (program.string(), arguments, folder.string());
            // The count is taken as soon as the launch returns: any intermediate child must
            // already be reaped, zombies included, for it to be 0.
            const LaunchReport sent { result.started, result.error, static_cast<int> (childrenOf (::getpid()).size()) };
            [[maybe_unused]] const auto written = ::write (report[1], &sent, sizeof (sent));
            char byte = 0;
            // Blocks until the destructor closes releaseWrite (read returns 0), keeping the host
            // alive while the program is inspected.
            [[maybe_unused]] const auto got = ::read (release[0], &byte, 1);
            ::_exit (0);
        }
        ::close (report[1]);
        ::close (release[0]);
        reportRead = report[0];
        releaseWrite = release[1];
    }

    LaunchReport report() const
    {
        LaunchReport got;
        // A short read, including end of file if the host died before writing, gives started false
        // and error -1.
        if (::read (reportRead, &got, sizeof (got)) != static_cast<ssize_t> (sizeof (got)))
            got.error = -1;
        return got;
    }

    // releaseWrite must be closed before waitpid, or the host never leaves its read and the wait
    // never ends.
    ~HostProcess()
    {
        ::close (releaseWrite);
        ::close (reportRead);
        if (pid > 0)
            ::waitpid (pid, nullptr, 0);
    }
};

TEST (LaunchDetached, ProgramIsAdoptedAwayFromTheHostWithNothingOfItsState)
{
    const test::ScratchFolder dir { "corvale-launch" };
    // Set before the host is forked, so the detached program is adopted here.
    const Subreaper subreaper;
    // Kept outside the host's scope so the program can still be killed and reaped here, as this
    // process's adopted child, after the host is released.
    int launched = 0;
    {
        HostProcess host ("/bin/sleep", { "60" }, dir.path());
        ASSERT_GT (host.pid, 0);
        const auto report = host.report();
        ASSERT_TRUE (report.started) << report.error;
        EXPECT_EQ (report.childrenLeft, 0) << "the host has no child, not even a zombie, once the launch returns";

        // Orphans come to this process: the one besides the host is the program.
        std::set<int> adopted;
        // Adoption happens only after the intermediate process exits, so this polls. The host
        // itself is removed from the set.
        ASSERT_TRUE (test::waitFor ([&]
        {
            adopted = childrenOf (::getpid());
            adopted.erase (host.pid);
            return ! adopted.empty();
        }, 5000ms)) << "adopted by the reaper, while the host " << host.pid << " still runs";
        ASSERT_EQ (adopted.size(), 1u);
        launched = *adopted.begin();
        // Looked at once it sleeps: its own start-up opens files for a moment (locale data).
        const auto sleeping = [&]
        {
            // The first field is the number of the system call the process is blocked in.
            std::istringstream call (readText ("/proc/" + std::to_string (launched) + "/syscall"));
            long number = -1;
            call >> number;
            return number == SYS_clock_nanosleep || number == SYS_nanosleep;
        };
        ASSERT_TRUE (test::waitFor (sleeping, 5000ms));

        const auto info = readProcess (launched);
        EXPECT_EQ (info.parent, ::getpid());
        // A session different from the test's shows a new session was created. A session id other
        // than the program's own shows its leader was another process.
        EXPECT_NE (info.session, ::getsid (0));
        EXPECT_NE (info.session, launched) << "not a session leader: it can never take a controlling terminal";
        EXPECT_EQ (info.blocked, "0000000000000000");
        EXPECT_EQ (info.ignored, "0000000000000000");
        // cmdline separates arguments with NUL bytes: "/bin/sleep" (10+1) plus "60" (2+1) gives
        // 14, and the explicit length keeps the embedded NULs.
        EXPECT_EQ (readText ("/proc/" + std::to_string (launched) + "/cmdline"), std::string ("/bin/sleep\0" "60\0", 14));

        const auto open = openDescriptors (launched);
        // Only descriptors 0 to 2 remain, all pointing at /dev/null: the host's extra descriptors
        // were not inherited.
        EXPECT_EQ (open, (std::map<int, std::string> { { 0, "/dev/null" }, { 1, "/dev/null" }, { 2, "/dev/null" } }));
        // canonical resolves any symlinks in the scratch path, matching what the cwd link shows.
        EXPECT_EQ (fs::read_symlink ("/proc/" + std::to_string (launched) + "/cwd"), fs::canonical (dir.path()));
    }
    ::kill (launched, SIGKILL);
    ::waitpid (launched, nullptr, 0);
}

TEST (LaunchDetached, ArgumentsReachTheProgramUnchangedAndNoShellSeesThem)
{
    const test::ScratchFolder dir { "corvale-launch" };
    const auto program = writeProgram (dir.path());
    // Spaces, an empty string and shell syntax must each arrive as one argument. If a shell saw
    // them, `touch x` would create x.
    const std::vector<std::string> arguments { "--plugin-managed", "two words", "", "$(touch x) `id` 'q' \"d\";" };
    const auto result = launchDetached (program.string(), arguments, dir.path().string());
    ASSERT_TRUE (result.started) << result.error;

    // pid is written after arguments, so once it exists the arguments file is complete.
    ASSERT_TRUE (test::waitFor ([&] { return fs::exists (dir.path() / "pid"); }, 5000ms));
    std::string expected;
    for (const auto& argument : arguments)
        expected += argument + "\n";
    EXPECT_EQ (readText (dir.path() / "arguments"), expected);
    EXPECT_FALSE (fs::exists (dir.path() / "x"));
    ::kill (std::stoi (readText (dir.path() / "pid")), SIGKILL);
}

TEST (LaunchDetached, ReportsWhyNothingCouldRunAndLeavesNoChild)
{
    const test::ScratchFolder dir { "corvale-launch" };
    const auto helper = findDetachHelper (currentModulePath());
    // The first three cases need a real helper.
    ASSERT_EQ (::access (helper.c_str(), X_OK), 0) << helper;
    const auto program = writeProgram (dir.path());
    const auto notExecutable = dir.path() / "data";
    std::ofstream (notExecutable) << "#!/bin/sh\n";
    ::chmod (notExecutable.c_str(), 0644);
    const auto missing = (dir.path() / "absent").string();

    struct Case
    {
        const char* what;
        std::string helper, program, folder;
        int error;
        bool helperMissing;
    } cases[] = {
        { "program not executable", helper, notExecutable.string(), dir.path().string(), EACCES, false },
        { "program missing", helper, missing, dir.path().string(), ENOENT, false },
        { "working folder missing", helper, program.string(), missing, ENOENT, false },
        { "helper missing", missing, program.string(), dir.path().string(), ENOENT, true },
        { "helper not executable", notExecutable.string(), program.string(), dir.path().string(), EACCES, true },
        { "no helper found", "", program.string(), dir.path().string(), ENOENT, true },
    };
    // Snapshot of this process's children. Each failing case must leave it unchanged, so no stray
    // child or zombie remains.
    const auto before = childrenOf (::getpid());
    for (const auto& c : cases)
    {
        // Takes the helper path explicitly, so missing, non-executable and empty helper paths can
        // be tried.
        const auto result = launchDetachedThrough (c.helper, c.program, {}, c.folder);
        EXPECT_FALSE (result.started) << c.what;
        EXPECT_EQ (result.error, c.error) << c.what;
        EXPECT_EQ (result.helperMissing, c.helperMissing) << c.what;
        EXPECT_EQ (childrenOf (::getpid()), before) << c.what;
    }
    // The pid file would appear only if some case had started the script.
    EXPECT_FALSE (test::waitFor ([&] { return fs::exists (dir.path() / "pid"); }, 300ms)) << "nothing was started";
}

TEST (LaunchDetached, FindsItsHelperInTheBundleOrBesideTheModule)
{
    // Inside a .vst3 bundle the helper is in Contents/Helpers, whatever the architecture folder is
    // called, upper case included.
    EXPECT_EQ (findDetachHelper ("/p/Corvale.vst3/Contents/x86_64-linux/Corvale.so"), "/p/Corvale.vst3/Contents/Helpers/corvale-detach");
    EXPECT_EQ (findDetachHelper ("/p/Corvale.vst3/Contents/AARCH64-LINUX/Corvale.so"), "/p/Corvale.vst3/Contents/Helpers/corvale-detach");
    // Outside a bundle, the helper sits beside the module. An empty module path yields an empty
    // helper path.
    EXPECT_EQ (findDetachHelper ("/opt/tests/corvale_plugin_tests"), "/opt/tests/corvale-detach");
    EXPECT_EQ (findDetachHelper (""), "");
}
} // namespace
} // namespace corvale::platform
