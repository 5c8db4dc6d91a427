/*
 * Tests that constructing EngineServer loads or creates the desktop identity in config.json under
 * a per-test HOME. Valid stored fields are kept, missing ones are made, and the file is rewritten
 * in canonical form with exactly four keys. Unparseable or wrongly typed content is logged and
 * replaced by a fresh identity, and a second construction leaves the bytes unchanged. A further
 * test checks the folder and file permissions, that no stray file is left, and that the recordings
 * folder exists.
 */
#include "engine/server/EngineServer.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <sys/stat.h>

using namespace corvale;
namespace fs = std::filesystem;

namespace
{
// Each test gets its own HOME, as the engine finds its folders there.
class IdentityFile : public ::testing::Test
{
protected:
    fs::path configPath() const { return home / ".config" / "Corvale" / "config.json"; }

    void writeConfig (const std::string& text)
    {
        fs::create_directories (configPath().parent_path());
        // Binary mode writes the case text byte for byte, so an empty string yields an empty file.
        std::ofstream (configPath(), std::ios::binary) << text;
    }

    std::string readConfig() const
    {
        std::ifstream in (configPath(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Constructs the engine once; returns what it wrote to standard output.
    std::string constructEngine()
    {
        ::testing::internal::CaptureStdout();
        {
            // The engine is built and destroyed inside this scope, so everything it prints comes
            // before capture ends.
            EngineServer engine ((home / "ring").string());
        }
        return ::testing::internal::GetCapturedStdout();
    }

    // This must be declared before home: members initialise in declaration order, and home binds
    // to its path.
    corvale::test::ScratchHome scratchHome { "corvale-identity" };
    const fs::path& home = scratchHome.path();
};

const std::string storedId = "0b8e6b0e-3f0c-4d7a-9d55-0a1b2c3d4e5f";
const std::string storedToken = "00112233445566778899aabbccddeeff";

TEST_F (IdentityFile, LoadOrCreateCases)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> fileText; // none: no file
        bool expectFailureLogged;
        std::optional<std::string> keptId, keptName, keptToken, keptCreatedAt;
    };
    // One wrongly typed field rejects the whole file, so the "Kept?" name is not kept.
    const Case cases[] = {
        { "missing file", std::nullopt, false, {}, {}, {}, {} },
        { "complete file",
          R"({"createdAt":"2026-03-01T09:05:07Z","desktopId":")" + storedId + R"(","desktopName":"Studio","pairingToken":")" + storedToken + R"("})",
          false, storedId, "Studio", storedToken, "2026-03-01T09:05:07Z" },
        { "only a name", R"({"desktopName":"Studio B"})", false, {}, "Studio B", {}, {} },
        { "extra keys are dropped", R"({"desktopName":"S","pairingToken":")" + storedToken + R"(","x":1})", false, {}, "S", storedToken, {} },
        { "empty token is made anew", R"({"desktopId":")" + storedId + R"(","pairingToken":""})", false, storedId, {}, {}, {} },
        { "invalid JSON", "{not json", true, {}, {}, {}, {} },
        { "an array", "[1,2,3]", true, {}, {}, {}, {} },
        { "desktopId as a number", R"({"desktopId":5,"desktopName":"Kept?"})", true, {}, {}, {}, {} },
        { "empty file", "", true, {}, {}, {}, {} },
    };

    const std::regex uuid ("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    const std::regex token ("^[0-9a-f]{32}$");
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Each case starts with no file left behind by the previous case.
        fs::remove_all (home / ".config");
        if (c.fileText)
            writeConfig (*c.fileText);

        const auto output = constructEngine();
        EXPECT_EQ (output.find ("[Config] Failed to parse identity config: ") != std::string::npos, c.expectFailureLogged) << output;

        const auto text = readConfig();
        const auto json = nlohmann::json::parse (text);
        ASSERT_TRUE (json.is_object());
        // The four keys are createdAt, desktopId, desktopName and pairingToken; any extra keys are
        // dropped.
        EXPECT_EQ (json.size(), 4u);
        // nlohmann's default object keeps keys sorted, and dump adds no final newline, so an exact
        // match proves the file is canonical.
        EXPECT_EQ (text, json.dump (4)); // canonical: sorted keys, 4-space indent, no newline at the end
        // A generated id must look like a version-4 UUID. A kept id is compared exactly below
        // instead.
        EXPECT_TRUE (std::regex_match (json["desktopId"].get<std::string>(), uuid) || c.keptId);
        EXPECT_TRUE (std::regex_match (json["pairingToken"].get<std::string>(), token));
        if (c.keptId)
        {
            EXPECT_EQ (json["desktopId"], *c.keptId);
        }
        if (c.keptName)
        {
            EXPECT_EQ (json["desktopName"], *c.keptName);
        }
        if (c.keptToken)
        {
            EXPECT_EQ (json["pairingToken"], *c.keptToken);
        }
        if (c.keptCreatedAt)
        {
            EXPECT_EQ (json["createdAt"], *c.keptCreatedAt);
        }
        // When no name was stored, the engine must still fill in a non-empty one.
        if (! c.keptName)
        {
            EXPECT_FALSE (json["desktopName"].get<std::string>().empty());
        }
        if (c.expectFailureLogged)
        {
            EXPECT_NE (json["desktopName"], "Kept?");
        }

        // A restart reads the same identity back and leaves the file byte-identical.
        constructEngine();
        EXPECT_EQ (readConfig(), text);
    }
}

TEST_F (IdentityFile, CredentialIsPrivate)
{
    constructEngine();
    struct stat folder {}, file {};
    ASSERT_EQ (::stat (configPath().parent_path().c_str(), &folder), 0);
    ASSERT_EQ (::stat (configPath().c_str(), &file), 0);
    // Only the permission bits are compared: owner-only access for the folder and owner read/write
    // for the file.
    EXPECT_EQ (folder.st_mode & 0777, 0700u);
    EXPECT_EQ (file.st_mode & 0777, 0600u);
    // No temporary file is left beside it.
    EXPECT_EQ (std::distance (fs::directory_iterator (configPath().parent_path()), fs::directory_iterator()), 1);
    EXPECT_TRUE (fs::is_directory (home / "Music" / "Corvale" / "Recordings"));
}
} // namespace
