/*
 * Tests CorvalePluginAudioProcessor against an EngineSupervisor that has its worker disabled,
 * fails the test on any network call and only counts launch requests. The fixture builds
 * processors sharing this supervisor through a factory lambda with a silent engine transport, and
 * moves state through JUCE's binary XML blob in both directions. The tests cover when a processor
 * becomes a supervisor client and when it releases that, how restored settings are normalised and
 * saved again, that malformed blobs change nothing, and which bus layouts are accepted.
 */
#include "plugin/core/PluginProcessor.h"
#include "../PluginTestSupport.h"

#include <gtest/gtest.h>

namespace corvale
{
namespace
{
// A supervisor that never runs its worker or touches the network.
EngineSupervisor::Dependencies quietSupervisor (int& restarts)
{
    EngineSupervisor::Dependencies deps;
    // Fixed clocks keep any time-based supervisor decision the same on every run.
    deps.monotonicMs = [] { return std::int64_t { 5000 }; };
    deps.wallClockMs = [] { return std::int64_t { 0 }; };
    // ADD_FAILURE records the failure but returns an empty reply, so the supervisor carries on.
    deps.get = [] (const std::string&, const EngineCancel&) { ADD_FAILURE() << "network used"; return EngineSupervisor::HttpReply {}; };
    deps.post = [] (const std::string&, const std::string&, const EngineCancel&) { ADD_FAILURE() << "network used"; return EngineSupervisor::HttpReply {}; };
    // Counts launch requests and returns a default LaunchResult.
    deps.launch = [&restarts] (const std::string&, const std::vector<std::string>&, const std::string&)
    { ++restarts; return platform::LaunchResult {}; };
    deps.startWorker = false;
    return deps;
}

struct ProcessorFixture : ::testing::Test
{
    int launches = 0;
    // Declared after launches, which it captures by reference, so the counter is initialised
    // first.
    EngineSupervisor supervisor { quietSupervisor (launches) };

    std::unique_ptr<CorvalePluginAudioProcessor> make()
    {
        // Every processor gets the fixture's supervisor, so client counts from several processors
        // add up there.
        auto processor = std::make_unique<CorvalePluginAudioProcessor> ([this]() -> EngineSupervisor& { return supervisor; });
        processor->engineTransport = test::silentEngine;
        return processor;
    }

    static juce::MemoryBlock stateOf (CorvalePluginAudioProcessor& p)
    {
        juce::MemoryBlock block;
        p.getStateInformation (block);
        return block;
    }

    static juce::String xmlOf (CorvalePluginAudioProcessor& p)
    {
        const auto block = stateOf (p);
        const auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
        // An empty string when the blob cannot be read back. Single-line output without a header
        // compares directly with the literals below.
        return xml == nullptr ? juce::String() : xml->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
    }

    static void restore (CorvalePluginAudioProcessor& p, const juce::String& xml)
    {
        juce::MemoryBlock block;
        juce::AudioProcessor::copyXmlToBinary (*juce::parseXML (xml), block);
        p.setStateInformation (block.getData(), (int) block.getSize());
    }
};

TEST_F (ProcessorFixture, EngineIsRequestedOncePerProcessorAndReleasedByItsDestructor)
{
    {
        // A processor that is never prepared and has no editor does not register.
        auto untouched = make();
    }
    EXPECT_EQ (supervisor.getClientCount(), 0);

    auto first = make();
    auto second = make();
    EXPECT_EQ (supervisor.getClientCount(), 0) << "construction asks for nothing";

    // Preparing twice at different settings still counts as one client.
    first->prepareToPlay (48000.0, 512);
    first->prepareToPlay (44100.0, 256);
    EXPECT_EQ (supervisor.getClientCount(), 1);

    std::unique_ptr<juce::AudioProcessorEditor> editor (second->createEditor());
    EXPECT_NE (editor, nullptr);
    EXPECT_EQ (supervisor.getClientCount(), 2);
    editor.reset (second->createEditor()); // only an immediate retry
    EXPECT_EQ (supervisor.getClientCount(), 2);
    editor.reset();

    first.reset();
    EXPECT_EQ (supervisor.getClientCount(), 1);
    second.reset();
    EXPECT_EQ (supervisor.getClientCount(), 0);
    // Becoming a client never made the supervisor launch anything.
    EXPECT_EQ (launches, 0);
}

TEST_F (ProcessorFixture, RestoredTakeIdIsSavedAgainAndAppliedSettingsRoundTrip)
{
    auto p = make();
    // The input has padded mixed-case text, a gain of 40 and "yes". The saved form expects "dark",
    // 12.0 and 1, while the other values pass through unchanged.
    restore (*p, R"(<CORVALE_SETTINGS autoLoad="0" takeSyncPlayback="1" appearanceMode=" Dark " lastTakeId="take-9" )"
                 R"(liveMicGainDb="40" liveMicMuted="yes" liveMicMonitor="1" liveMicSafe="0" editorWidth="1200" editorHeight="800"/>)");
    EXPECT_EQ (p->getPendingTakeId(), "take-9");
    EXPECT_EQ (xmlOf (*p),
               R"(<CORVALE_SETTINGS autoLoad="0" takeSyncPlayback="1" appearanceMode="dark" lastTakeId="take-9" )"
               R"(liveMicGainDb="12.0" liveMicMuted="1" liveMicMonitor="1" liveMicSafe="0" editorWidth="1200" editorHeight="800"/>)");

    // Another instance restored from that blob says the same.
    auto other = make();
    const auto blob = stateOf (*p);
    other->setStateInformation (blob.getData(), (int) blob.getSize());
    EXPECT_EQ (xmlOf (*other), xmlOf (*p));
}

TEST_F (ProcessorFixture, BadBlobsChangeNothing)
{
    auto p = make();
    restore (*p, R"(<CORVALE_SETTINGS autoLoad="0" lastTakeId="keep"/>)");
    const auto before = xmlOf (*p);

    const auto good = stateOf (*p);
    // Copies of a valid blob: one with its first byte replaced, one with bytes 4 to 7 zeroed, and
    // one cut to 8 bytes.
    juce::MemoryBlock otherMagic (good);
    static_cast<char*> (otherMagic.getData())[0] = 'X';
    juce::MemoryBlock zeroLength (good);
    std::memset (static_cast<char*> (zeroLength.getData()) + 4, 0, 4);
    juce::MemoryBlock tooShort (good.getData(), 8);
    // A short hand-made blob whose XML cannot be parsed.
    const char badXml[] = "VC2!\x06\0\0\0<a b=\0";

    for (const juce::MemoryBlock* blob : { &otherMagic, &zeroLength, &tooShort })
        p->setStateInformation (blob->getData(), (int) blob->getSize());
    p->setStateInformation (badXml, sizeof (badXml));
    // Valid XML whose root element has a different name.
    restore (*p, R"(<OTHER_SETTINGS autoLoad="1" lastTakeId="x"/>)");
    // A null pointer with zero size must also be ignored.
    p->setStateInformation (nullptr, 0);

    EXPECT_EQ (xmlOf (*p), before);
}

TEST_F (ProcessorFixture, AcceptsMonoOrStereoOutputWithDisabledMonoOrStereoInput)
{
    auto p = make();
    const auto layout = [] (juce::AudioChannelSet in, juce::AudioChannelSet out)
    {
        juce::AudioProcessor::BusesLayout l;
        l.inputBuses.add (in);
        l.outputBuses.add (out);
        return l;
    };
    using Set = juce::AudioChannelSet;
    // Stereo or mono output is accepted with stereo or disabled input. Surround on either side, or
    // disabled output, is rejected.
    EXPECT_TRUE (p->isBusesLayoutSupported (layout (Set::stereo(), Set::stereo())));
    EXPECT_TRUE (p->isBusesLayoutSupported (layout (Set::stereo(), Set::mono())));
    EXPECT_TRUE (p->isBusesLayoutSupported (layout (Set::disabled(), Set::stereo())));
    EXPECT_FALSE (p->isBusesLayoutSupported (layout (Set::stereo(), Set::create5point1())));
    EXPECT_FALSE (p->isBusesLayoutSupported (layout (Set::create5point1(), Set::stereo())));
    EXPECT_FALSE (p->isBusesLayoutSupported (layout (Set::stereo(), Set::disabled())));
}
} // namespace
} // namespace corvale
