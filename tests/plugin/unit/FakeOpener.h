#pragma once

#include "tests/TestSupport.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace corvale
{
// A fake xdg-open first on PATH that writes its arguments, one a line, to a file.
struct FakeOpener : ::testing::Test
{
    test::ScratchFolder scratch { "corvale-opener" };
    juce::File folder { scratch.path().string() };
    juce::File record = folder.getChildFile ("arguments.txt");
    // An unset PATH is saved as empty, so the destructor then sets PATH to an empty value.
    std::string savedPath = std::getenv ("PATH") != nullptr ? std::getenv ("PATH") : "";

    FakeOpener()
    {
        folder.getChildFile ("bin").createDirectory();
        const auto opener = folder.getChildFile ("bin/xdg-open");
        // The script writes to a .tmp file and renames it into place, so the record only appears
        // once complete.
        opener.replaceWithText ("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                                + record.getFullPathName() + ".tmp'\nmv '" + record.getFullPathName() + ".tmp' '"
                                + record.getFullPathName() + "'\n", false, false, "\n");
        opener.setExecutePermission (true);
        ::setenv ("PATH", (folder.getFullPathName() + "/bin:" + savedPath).toRawUTF8(), 1);
    }

    ~FakeOpener() override
    {
        ::setenv ("PATH", savedPath.c_str(), 1);
    }

    juce::String waitForArguments()
    {
        // Polls every 20 ms for up to 2 s; the outcome is not checked before reading.
        test::waitFor ([&] { return record.existsAsFile(); }, std::chrono::milliseconds (2000), std::chrono::milliseconds (20));
        const auto text = record.loadFileAsString();
        // Deleting the record makes the next call wait for a fresh run.
        record.deleteFile();
        return text;
    }
};
} // namespace corvale
