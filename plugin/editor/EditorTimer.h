#pragma once

namespace corvale
{
// What one tick of the editor's 33 ms timer does besides moving the preview playhead.
struct EditorTickActions
{
    bool checkTheme = false;     // follow the desktop's light or dark preference
    bool pollEngine = false;     // engine status and pending pairing requests
    bool pollLiveStatus = false; // only while the Live Mic tab shows
};

inline constexpr int editorTimerMs = 33;
inline constexpr int ticksPerEnginePoll = 30;    // about once a second
inline constexpr int ticksPerLiveStatusPoll = 5; // about every 165 ms

// `tick` counts from 1: the first engine round falls on the 30th tick.
constexpr EditorTickActions editorTickActions (int tick, bool followsSystem, bool liveMicShowing)
{
    EditorTickActions actions;
    actions.pollEngine = tick % ticksPerEnginePoll == 0;
    actions.checkTheme = actions.pollEngine && followsSystem;
    actions.pollLiveStatus = liveMicShowing && tick % ticksPerLiveStatusPoll == 0;
    return actions;
}
} // namespace corvale
