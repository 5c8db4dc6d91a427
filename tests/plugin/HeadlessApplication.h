#pragma once

#include <juce_events/juce_events.h>

namespace corvale::test
{
// What a console host needs of JUCE's application: any number may run at once (tests run
// them side by side), and a quit request from the system ends it.
class HeadlessApplication : public juce::JUCEApplicationBase
{
public:
    bool moreThanOneInstanceAllowed() override { return true; }
    void anotherInstanceStarted (const juce::String&) override {}
    void suspended() override {}
    void resumed() override {}
    void systemRequestedQuit() override { quit(); }
    void unhandledException (const std::exception*, const juce::String&, int) override {}
};
} // namespace corvale::test
