#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// The desktop's light or dark preference.
namespace corvale::platform
{
enum class ColourScheme
{
    unknown, // nothing to read, or the desktop states no preference
    dark,
    light
};

// The last preference seen. Never blocks: the first call starts a watcher thread that
// reads the freedesktop appearance portal's "color-scheme" over D-Bus (or, where no
// portal answers, GNOME's org.gnome.desktop.interface color-scheme) and then follows
// their change signals; until it has read something the answer is unknown.
ColourScheme desktopColourScheme();

// Follows the desktop's preference on a thread of its own: reads the freedesktop
// appearance portal's "color-scheme" over D-Bus (or, where no portal answers, GNOME's
// org.gnome.desktop.interface color-scheme) and then follows their change signals.
// Destroying it ends the thread at once, whatever the session bus does.
// desktopColourScheme() keeps one for the whole process.
class DesktopAppearanceWatcher
{
public:
    DesktopAppearanceWatcher();
    ~DesktopAppearanceWatcher();
    DesktopAppearanceWatcher (const DesktopAppearanceWatcher&) = delete;
    DesktopAppearanceWatcher& operator= (const DesktopAppearanceWatcher&) = delete;

    // Unknown until something was read.
    ColourScheme scheme() const;

private:
    class Loop;
    std::unique_ptr<Loop> loop;
};

// Tests fix the answer; no value hands it back to the watcher.
void overrideDesktopColourScheme (std::optional<ColourScheme> scheme);

// The portal's value: 1 prefers dark, 2 prefers light, 0 and anything else no preference.
ColourScheme colourSchemeFromPortalValue (std::uint32_t value);
// GNOME's value: "prefer-dark", "prefer-light"; "default" and anything else no preference.
ColourScheme colourSchemeFromGnomeValue (const std::string& value);
} // namespace corvale::platform
