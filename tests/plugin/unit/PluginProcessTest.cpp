#include "platform/PluginProcess.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace corvale::platform
{
namespace
{
namespace fs = std::filesystem;

TEST (LaunchDetached, StartsInItsOwnSessionWithNullStreamsInTheGivenFolder)
{
    const corvale::test::ScratchFolder dir { "corvale-launch" };
    const auto report = dir.path() / "report";
    // The child reports its working folder, session leader and standard input.
    const auto result = launchDetached ("/bin/sh",
                                        { "-c", "echo \"$(pwd) $(ps -o sid= -p $$) $(readlink /proc/$$/fd/0)\" > report.tmp && mv report.tmp report" },
                                        dir.path().string());
    ASSERT_TRUE (result.started) << result.error;

    corvale::test::waitFor ([&] { return fs::exists (report); }, std::chrono::milliseconds (2000), std::chrono::milliseconds (10));
    std::ifstream in (report);
    std::string folder, session, input;
    in >> folder >> session >> input;
    EXPECT_EQ (fs::canonical (folder), fs::canonical (dir.path()));
    EXPECT_NE (std::stoi (session), static_cast<int> (::getsid (0)));
    EXPECT_EQ (input, "/dev/null");
}

TEST (LaunchDetached, ReportsTheSystemErrorWhenTheProgramCannotRun)
{
    const corvale::test::ScratchFolder dir { "corvale-launch" };
    const auto notExecutable = dir.path() / "engine";
    std::ofstream (notExecutable) << "data";
    ::chmod (notExecutable.c_str(), 0644);

    const auto denied = launchDetached (notExecutable.string(), {}, dir.path().string());
    EXPECT_FALSE (denied.started);
    EXPECT_EQ (denied.error, EACCES);

    const auto noFolder = launchDetached ("/bin/true", {}, (dir.path() / "absent").string());
    EXPECT_FALSE (noFolder.started);
    EXPECT_EQ (noFolder.error, ENOENT);
}
} // namespace
} // namespace corvale::platform
