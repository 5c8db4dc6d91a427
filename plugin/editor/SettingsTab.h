#pragma once

#include "plugin/editor/UiHelpers.h"

namespace corvale
{
// The "Settings" tab. Its cards and controls arrive with their own feature; until then it
// is an empty page that the editor lays out and shows like any other tab.
class SettingsTab : public AccessibleTab
{
};
} // namespace corvale
