#include "platform/DesktopLauncher.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvale
{
namespace
{
// A fake xdg-open first on PATH that writes its arguments, one a line, to a file.
struct FakeOpener : ::testing::Test
{
    juce::TemporaryFile temp;
    juce::File folder = temp.getFile();
    juce::File record = folder.getChildFile ("arguments.txt");
    std::string savedPath = std::getenv ("PATH") != nullptr ? std::getenv ("PATH") : "";

    FakeOpener()
    {
        folder.getChildFile ("bin").createDirectory();
        const auto opener = folder.getChildFile ("bin/xdg-open");
        opener.replaceWithText ("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                                + record.getFullPathName() + ".tmp'\nmv '" + record.getFullPathName() + ".tmp' '"
                                + record.getFullPathName() + "'\n", false, false, "\n");
        opener.setExecutePermission (true);
        ::setenv ("PATH", (folder.getFullPathName() + "/bin:" + savedPath).toRawUTF8(), 1);
    }

    ~FakeOpener() override
    {
        ::setenv ("PATH", savedPath.c_str(), 1);
        folder.deleteRecursively();
    }

    juce::String waitForArguments()
    {
        for (int i = 0; i < 100 && ! record.existsAsFile(); ++i)
            juce::Thread::sleep (20);
        const auto text = record.loadFileAsString();
        record.deleteFile();
        return text;
    }
};

TEST_F (FakeOpener, TargetsReachTheOpenerAsOneArgumentAndNoShell)
{
    const auto marker = folder.getChildFile ("ran");
    const auto address = "https://corvale.example/a?b=1&c=$(touch " + marker.getFullPathName().toStdString() + ");d `id` 'e'";
    ASSERT_TRUE (platform::openWebAddress (address)) << platform::findDesktopOpener();
    EXPECT_EQ (waitForArguments(), juce::String (address) + "\n");
    EXPECT_FALSE (marker.exists());

    const auto takes = folder.getChildFile ("My Takes; rm -rf x");
    takes.createDirectory();
    ASSERT_TRUE (platform::openFolder (takes.getFullPathName().toStdString()));
    EXPECT_EQ (waitForArguments(), takes.getFullPathName() + "\n");

    const auto wav = takes.getChildFile ("take.wav");
    wav.replaceWithText ("RIFF");
    ASSERT_TRUE (platform::revealFile (wav.getFullPathName().toStdString()));
    EXPECT_EQ (waitForArguments(), takes.getFullPathName() + "\n") << "its folder";
}

TEST_F (FakeOpener, RefusesWhatCouldBeMisread)
{
    const char* refused[] = { "file:///etc/passwd", "javascript:alert(1)", "--help", "", "http://a\nb", "ftp://x" };
    for (const auto* address : refused)
        EXPECT_FALSE (platform::openWebAddress (address)) << address;
    EXPECT_TRUE (platform::openWebAddress ("HTTP://corvale.example"));
    waitForArguments();

    EXPECT_FALSE (platform::openFolder ("relative/folder"));
    EXPECT_FALSE (platform::openFolder ("--version"));
    EXPECT_FALSE (platform::openFolder (folder.getChildFile ("missing").getFullPathName().toStdString()));
    EXPECT_FALSE (platform::revealFile ("take.wav"));

    ::setenv ("PATH", "relative-bin", 1);
    EXPECT_EQ (platform::findDesktopOpener(), "");
    EXPECT_FALSE (platform::openWebAddress ("https://corvale.example"));
}
} // namespace
} // namespace corvale
