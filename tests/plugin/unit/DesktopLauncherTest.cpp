/*
 * Drives the platform openers against the FakeOpener fixture, whose waitForArguments yields what
 * the opener received, one argument per line. The tests check that each target arrives as a single
 * argument with no shell in between, and that unsafe or unusable targets are refused.
 */
#include "platform/DesktopLauncher.h"
#include "FakeOpener.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvale
{
namespace
{
TEST_F (FakeOpener, TargetsReachTheOpenerAsOneArgumentAndNoShell)
{
    const auto marker = folder.getChildFile ("ran");
    // The shell metacharacters would create the marker file if any shell expanded the address.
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
    // revealFile passes the file's folder to the opener, not the file itself.
    EXPECT_EQ (waitForArguments(), takes.getFullPathName() + "\n") << "its folder";
}

TEST_F (FakeOpener, RefusesWhatCouldBeMisread)
{
    // The refused inputs are non-web schemes, text that reads as an option, an empty string and an
    // embedded newline.
    const char* refused[] = { "file:///etc/passwd", "javascript:alert(1)", "--help", "", "http://a\nb", "ftp://x" };
    for (const auto* address : refused)
        EXPECT_FALSE (platform::openWebAddress (address)) << address;
    // The scheme is matched without regard to case, and waitForArguments consumes this call's
    // output so the next checks start clean.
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
