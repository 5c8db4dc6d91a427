#pragma once

#include "../PluginTestSupport.h"
#include "TakeFolder.h"
#include "platform/DesktopAppearance.h"
#include "plugin/core/PluginProcessor.h"

#include <gtest/gtest.h>

#include <memory>

namespace corvale::test
{
// A processor as the editor tests open it: a supervisor that reaches nothing, no engine
// behind the transport, the dark desktop scheme and a takes folder of the test's own.
struct QuietProcessorFixture : ::testing::Test
{
    EngineSupervisor supervisor { quietSupervisor() };
    TakeFolder takeFolder;
    std::unique_ptr<CorvalePluginAudioProcessor> processor =
        std::make_unique<CorvalePluginAudioProcessor> ([this]() -> EngineSupervisor& { return supervisor; });

    QuietProcessorFixture()
    {
        platform::overrideDesktopColourScheme (platform::ColourScheme::dark);
        processor->engineTransport = silentEngine;
        processor->takeLibrary.setFolder (takeFolder.folder);
    }

    ~QuietProcessorFixture() override
    {
        processor.reset();
        platform::overrideDesktopColourScheme (std::nullopt);
    }
};
} // namespace corvale::test
