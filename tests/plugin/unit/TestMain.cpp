#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <cstdlib>

// The test thread is the message thread, as the host's would be. The processors under test
// find the live-mic ring and write their cue files under HOME: a fresh one, never the user's.
int main (int argc, char** argv)
{
    char home[] = "/tmp/corvale-plugin-tests-XXXXXX";
    if (::mkdtemp (home) != nullptr)
        ::setenv ("HOME", home, 1);

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        ::testing::InitGoogleTest (&argc, argv);
        result = RUN_ALL_TESTS();
    }
    juce::File (home).deleteRecursively();
    return result;
}
