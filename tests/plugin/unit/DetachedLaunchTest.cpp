#include "platform/CurrentProcess.h"
#include "platform/DetachedLaunch.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sched.h>
#include <set>
#include <sstream>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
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
    std::error_code ec;
    for (const auto& task : fs::directory_iterator (tasks, ec))
    {
        std::ifstream in (task.path() / "children");
        for (int child = 0; in >> child;)
            children.insert (child);
    }
    return children;
}

struct ProcessInfo
{
    char state = 0;
    int parent = 0, group = 0, session = 0, terminal = 0;
    int nice = 0, policy = -1, realtimePriority = -1;
    std::string blocked, ignored;
};

// The fields of /proc/PID/stat from the state on (the third field): fields[n - 3] is field n.
std::vector<std::string> statFields (const std::string& path)
{
    std::ifstream statFile (path);
    const std::string stat ((std::istreambuf_iterator<char> (statFile)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind (')');
    std::vector<std::string> fields;
    if (close == std::string::npos)
        return fields;
    std::istringstream in (stat.substr (close + 2));
    for (std::string field; in >> field;)
        fields.push_back (field);
    return fields;
}

ProcessInfo readProcess (int pid)
{
    ProcessInfo info;
    const auto fields = statFields ("/proc/" + std::to_string (pid) + "/stat");
    if (fields.size() < 39)
        return info;
    info.state = fields[0][0];
    info.parent = std::stoi (fields[1]);
    info.group = std::stoi (fields[2]);
    info.session = std::stoi (fields[3]);
    info.terminal = std::stoi (fields[4]);
    info.nice = std::stoi (fields[16]);
    info.realtimePriority = std::stoi (fields[37]);
    info.policy = std::stoi (fields[38]);

    std::ifstream status ("/proc/" + std::to_string (pid) + "/status");
    for (std::string line; std::getline (status, line);)
    {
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
    for (const auto& entry : fs::directory_iterator ("/proc/" + std::to_string (pid) + "/fd", ec))
        open[std::stoi (entry.path().filename().string())] = fs::read_symlink (entry.path(), ec).string();
    return open;
}

// A program that records its arguments and process id, then waits.
fs::path writeProgram (const fs::path& folder, const std::string& name = "program")
{
    const auto path = folder / name;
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
    Subreaper() { ::prctl (PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() { ::prctl (PR_SET_CHILD_SUBREAPER, 0); }
};

struct LaunchReport
{
    bool started = false;
    int error = 0;
    int childrenLeft = -1;
    // Children of the host in its process group: the first dies of a Ctrl-C, the second of
    // a hangup sent to the group, as a shell sends one to its jobs.
    int interrupted = -1, hungUp = -1;
};

// A pseudo-terminal whose far end the host takes as its controlling terminal.
struct Terminal
{
    int master = ::posix_openpt (O_RDWR | O_NOCTTY | O_CLOEXEC);
    std::string follower = master >= 0 && ::grantpt (master) == 0 && ::unlockpt (master) == 0 ? ::ptsname (master) : "";
    ~Terminal() { hangUp(); }
    void hangUp()
    {
        if (master >= 0)
            ::close (master);
        master = -1;
    }
};

// A child of the calling process that waits for a signal, dying of `deadly`, ignoring the
// other two the test sends.
pid_t startBystander (int deadly)
{
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        for (const int sig : { SIGINT, SIGHUP })
            ::signal (sig, sig == deadly ? SIG_DFL : SIG_IGN);
        for (;;)
            ::pause();
    }
    return pid;
}

// The host, in a process of its own: a session whose controlling terminal is `terminal`, its
// group the terminal's foreground group, as a DAW started from a terminal is; a blocked and
// three ignored signals, stdin closed (the report pipe then takes descriptor 0), and two
// descriptors open without close-on-exec. It launches, reports what it got and how many
// children it still has, and stays alive until `release`, so an adoption cannot be mistaken
// for the host's exit.
struct HostProcess
{
    pid_t pid = -1;
    int reportRead = -1, releaseWrite = -1;

    HostProcess (const fs::path& program, const std::vector<std::string>& arguments, const fs::path& folder,
                 const std::string& terminal)
    {
        int report[2], release[2];
        if (::pipe2 (report, O_CLOEXEC) != 0 || ::pipe2 (release, O_CLOEXEC) != 0)
            return;
        pid = ::fork();
        if (pid == 0)
        {
            ::close (report[0]);
            ::close (release[1]);
            // Opened by a session leader without one, the terminal becomes its controlling one.
            ::setsid();
            [[maybe_unused]] const int controlling = ::open (terminal.c_str(), O_RDWR | O_CLOEXEC);
            sigset_t blocked;
            sigemptyset (&blocked);
            sigaddset (&blocked, SIGUSR1);
            ::sigprocmask (SIG_BLOCK, &blocked, nullptr);
            for (const int sig : { SIGUSR2, SIGINT, SIGHUP })
                ::signal (sig, SIG_IGN);
            ::signal (SIGTERM, [] (int) {});
            LaunchReport sent;
            sent.interrupted = startBystander (SIGINT);
            sent.hungUp = startBystander (SIGHUP);
            ::close (STDIN_FILENO);
            [[maybe_unused]] const int file = ::open ("/proc/self/exe", O_RDONLY);
            int extra[2];
            [[maybe_unused]] const int piped = ::pipe (extra);

            const auto result = launchDetached (program.string(), arguments, folder.string());
            sent.started = result.started;
            sent.error = result.error;
            auto children = childrenOf (::getpid());
            children.erase (sent.interrupted);
            children.erase (sent.hungUp);
            sent.childrenLeft = static_cast<int> (children.size());
            [[maybe_unused]] const auto written = ::write (report[1], &sent, sizeof (sent));
            char byte = 0;
            [[maybe_unused]] const auto got = ::read (release[0], &byte, 1);
            for (const pid_t bystander : { sent.interrupted, sent.hungUp })
            {
                ::kill (bystander, SIGKILL);
                ::waitpid (bystander, nullptr, 0);
            }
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
        if (::read (reportRead, &got, sizeof (got)) != static_cast<ssize_t> (sizeof (got)))
            got.error = -1;
        return got;
    }

    ~HostProcess()
    {
        ::close (releaseWrite);
        ::close (reportRead);
        if (pid > 0)
            ::waitpid (pid, nullptr, 0);
    }
};

// Whether a signal reached the process: one is pending, or it has ended. Pending shows at
// once, while a busy machine may not run the process for seconds after the signal.
bool signalled (int pid)
{
    const auto state = readProcess (pid).state;
    if (state == 'Z' || state == 0)
        return true;
    std::ifstream status ("/proc/" + std::to_string (pid) + "/status");
    for (std::string line; std::getline (status, line);)
        if ((line.rfind ("SigPnd:", 0) == 0 || line.rfind ("ShdPnd:", 0) == 0)
            && line.find_first_not_of ("0 \t", 7) != std::string::npos)
            return true;
    return false;
}

TEST (LaunchDetached, ProgramIsAdoptedAwayFromTheHostWithNothingOfItsState)
{
    const test::ScratchFolder dir { "corvale-launch" };
    const Subreaper subreaper;
    Terminal terminal;
    ASSERT_FALSE (terminal.follower.empty());
    int launched = 0;
    {
        HostProcess host ("/bin/sleep", { "60" }, dir.path(), terminal.follower);
        ASSERT_GT (host.pid, 0);
        const auto report = host.report();
        ASSERT_TRUE (report.started) << report.error;
        EXPECT_EQ (report.childrenLeft, 0) << "the host has no child, not even a zombie, once the launch returns";

        // Orphans come to this process: the one besides the host is the program.
        std::set<int> adopted;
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
            std::istringstream call (readText ("/proc/" + std::to_string (launched) + "/syscall"));
            long number = -1;
            call >> number;
            return number == SYS_clock_nanosleep || number == SYS_nanosleep;
        };
        ASSERT_TRUE (test::waitFor (sleeping, 5000ms));

        const auto info = readProcess (launched);
        const auto hostInfo = readProcess (host.pid);
        EXPECT_EQ (info.parent, ::getpid());
        ASSERT_NE (hostInfo.terminal, 0) << "the control: the host has its terminal";
        EXPECT_EQ (info.terminal, 0) << "no controlling terminal";
        EXPECT_NE (info.group, hostInfo.group) << "a process group of its own";
        EXPECT_EQ (info.session, hostInfo.session) << "kept in the host's session, and so in its scheduling group";
        EXPECT_NE (info.session, launched) << "not a session leader: it can never take a controlling terminal";
        EXPECT_EQ (info.blocked, "0000000000000000");
        EXPECT_EQ (info.ignored, "0000000000000000");
        EXPECT_EQ (readText ("/proc/" + std::to_string (launched) + "/cmdline"), std::string ("/bin/sleep\0" "60\0", 14));

        const auto open = openDescriptors (launched);
        EXPECT_EQ (open, (std::map<int, std::string> { { 0, "/dev/null" }, { 1, "/dev/null" }, { 2, "/dev/null" } }));
        EXPECT_EQ (fs::read_symlink ("/proc/" + std::to_string (launched) + "/cwd"), fs::canonical (dir.path()));

        // Ctrl-C on the host's terminal, a hangup sent to the host's group, the terminal hung
        // up: each reaches the host's group (its bystanders show it), none the program.
        ASSERT_EQ (::write (terminal.master, "\x03", 1), 1);
        EXPECT_TRUE (test::waitFor ([&] { return signalled (report.interrupted); }, 5000ms)) << "the control: Ctrl-C came";
        ASSERT_EQ (::kill (-hostInfo.group, SIGHUP), 0);
        EXPECT_TRUE (signalled (report.hungUp)) << "the control: the hangup came";
        terminal.hangUp();
        EXPECT_FALSE (signalled (launched)) << "the program runs on";
    }
    ::kill (launched, SIGKILL);
    ::waitpid (launched, nullptr, 0);
}

TEST (LaunchDetached, ArgumentsReachTheProgramUnchangedAndNoShellSeesThem)
{
    const test::ScratchFolder dir { "corvale-launch" };
    const auto program = writeProgram (dir.path());
    const std::vector<std::string> arguments { "--plugin-managed", "two words", "", "$(touch x) `id` 'q' \"d\";" };
    const auto result = launchDetached (program.string(), arguments, dir.path().string());
    ASSERT_TRUE (result.started) << result.error;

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
    const auto before = childrenOf (::getpid());
    for (const auto& c : cases)
    {
        const auto result = launchDetachedThrough (c.helper, c.program, {}, c.folder);
        EXPECT_FALSE (result.started) << c.what;
        EXPECT_EQ (result.error, c.error) << c.what;
        EXPECT_EQ (result.helperMissing, c.helperMissing) << c.what;
        EXPECT_EQ (childrenOf (::getpid()), before) << c.what;
    }
    EXPECT_FALSE (test::waitFor ([&] { return fs::exists (dir.path() / "pid"); }, 300ms)) << "nothing was started";
}

// A script of the test's own in place of the shipped helper.
fs::path writeHelper (const fs::path& folder, const std::string& body)
{
    const auto path = folder / "helper";
    std::ofstream (path) << "#!/bin/sh\n" << body;
    ::chmod (path.c_str(), 0755);
    return path;
}

double secondsSince (std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
}

TEST (LaunchDetached, AHelperThatNeitherRunsTheProgramNorExitsIsEndedAtTheLimit)
{
    const test::ScratchFolder dir { "corvale-launch" };
    const auto program = writeProgram (dir.path());
    // It keeps the report pipe open and never writes to it.
    const auto helper = writeHelper (dir.path(), "exec sleep 60\n");
    const auto before = childrenOf (::getpid());

    const auto started = std::chrono::steady_clock::now();
    const auto result = launchDetachedThrough (helper.string(), program.string(), {}, dir.path().string(), 500ms);
    const auto took = secondsSince (started);
    EXPECT_FALSE (result.started);
    EXPECT_EQ (result.error, ETIMEDOUT);
    EXPECT_GE (took, 0.5);
    EXPECT_LT (took, 5.0);
    EXPECT_EQ (childrenOf (::getpid()), before) << "the helper is killed and reaped: nothing left, not even a zombie";
}

// A child of a host thread that forked while the report pipe was open keeps its write end
// for as long as it lives; the launch does not wait for it. Here the helper leaves such a
// holder behind before it hands on to the shipped helper.
TEST (LaunchDetached, AnotherHolderOfTheReportPipeDoesNotHoldTheLaunch)
{
    const test::ScratchFolder dir { "corvale-launch" };
    const auto program = writeProgram (dir.path());
    const auto shipped = findDetachHelper (currentModulePath());
    const auto helper = writeHelper (dir.path(), "sleep 30 &\necho $! > holder\nexec '" + shipped + "' \"$@\"\n");

    const auto started = std::chrono::steady_clock::now();
    const auto result = launchDetachedThrough (helper.string(), program.string(), {}, dir.path().string());
    const auto took = secondsSince (started);
    EXPECT_TRUE (result.started) << result.error;
    EXPECT_LT (took, 5.0);
    ASSERT_TRUE (test::waitFor ([&] { return fs::exists (dir.path() / "pid"); }, 5000ms)) << "the program runs";
    ASSERT_TRUE (fs::exists (dir.path() / "holder"));
    const int holder = std::stoi (readText (dir.path() / "holder"));
    EXPECT_NE (readProcess (holder).state, 0) << "the holder was still there";
    ::kill (holder, SIGKILL);
    ::kill (std::stoi (readText (dir.path() / "pid")), SIGKILL);
}

// From a real-time thread with a better nice value than the process's main thread: the
// program runs at the normal policy, at the main thread's nice value.
TEST (LaunchDetached, ProgramRunsAtTheNormalPolicyWhateverThreadLaunchedIt)
{
    const test::ScratchFolder dir { "corvale-launch" };
    const auto program = writeProgram (dir.path());
    LaunchResult result;
    if (! test::onRealTimeThread ([&] { result = launchDetached (program.string(), {}, dir.path().string()); }))
        GTEST_SKIP() << "needs the right to real-time scheduling and to lower nice values";

    ASSERT_TRUE (result.started) << result.error;
    ASSERT_TRUE (test::waitFor ([&] { return fs::exists (dir.path() / "pid"); }, 5000ms));
    const int pid = std::stoi (readText (dir.path() / "pid"));
    const auto info = readProcess (pid);
    EXPECT_EQ (info.policy, SCHED_OTHER);
    EXPECT_EQ (info.realtimePriority, 0);
    EXPECT_EQ (info.nice, test::mainThreadNice());
    ::kill (pid, SIGKILL);
}

// The host's memory, written before and after: a copy of the host (a fork) leaves every
// page copy-on-write, and writing each again faults once per page; a launch copies nothing.
TEST (LaunchDetached, NeverCopiesTheHostProcess)
{
    const auto pageSize = static_cast<std::size_t> (::sysconf (_SC_PAGESIZE));
    constexpr std::size_t pages = 4096;
    const auto bytes = pages * pageSize;
    void* mapped = ::mmap (nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE (mapped, MAP_FAILED);
    // One fault per small page, not per huge page.
    ::madvise (mapped, bytes, MADV_NOHUGEPAGE);
    auto* memory = static_cast<volatile char*> (mapped);
    const auto faultsWriting = [&]
    {
        rusage before {}, after {};
        ::getrusage (RUSAGE_THREAD, &before);
        for (std::size_t page = 0; page < pages; ++page)
            memory[page * pageSize] = static_cast<char> (memory[page * pageSize] + 1);
        ::getrusage (RUSAGE_THREAD, &after);
        return after.ru_minflt - before.ru_minflt;
    };

    struct Case
    {
        const char* what;
        std::function<bool()> between;
        bool copies;
    } cases[] = {
        { "a launch", [] { return launchDetached ("/bin/true", {}, "/").started; }, false },
        { "a fork (the control)", []
          {
              const pid_t child = ::fork();
              if (child == 0)
                  ::_exit (0);
              return child > 0 && ::waitpid (child, nullptr, 0) == child;
          }, true },
    };
    for (const auto& c : cases)
    {
        faultsWriting(); // every page present and writable
        ASSERT_TRUE (c.between()) << c.what;
        const auto faults = faultsWriting();
        if (c.copies)
            EXPECT_GE (faults, static_cast<long> (pages / 2)) << c.what;
        else
            EXPECT_LT (faults, static_cast<long> (pages / 8)) << c.what << ": the host's pages were write-protected for a copy";
    }
    ::munmap (mapped, bytes);
}

TEST (LaunchDetached, FindsItsHelperInTheBundleOrBesideTheModule)
{
    EXPECT_EQ (findDetachHelper ("/p/Corvale.vst3/Contents/x86_64-linux/Corvale.so"), "/p/Corvale.vst3/Contents/Helpers/corvale-detach");
    EXPECT_EQ (findDetachHelper ("/p/Corvale.vst3/Contents/AARCH64-LINUX/Corvale.so"), "/p/Corvale.vst3/Contents/Helpers/corvale-detach");
    EXPECT_EQ (findDetachHelper ("/opt/tests/corvale_plugin_tests"), "/opt/tests/corvale-detach");
    EXPECT_EQ (findDetachHelper (""), "");
}
} // namespace
} // namespace corvale::platform
