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

// `tick` counts from 1. The first engine round runs on the first tick, so what the editor
// shows about the engine is its answer from the start, not a guess for a second; the later
// rounds follow every 30 ticks.
constexpr EditorTickActions editorTickActions (int tick, bool followsSystem, bool liveMicShowing)
{
    EditorTickActions actions;
    actions.pollEngine = tick >= 1 && (tick - 1) % ticksPerEnginePoll == 0;
    actions.checkTheme = actions.pollEngine && followsSystem;
    actions.pollLiveStatus = liveMicShowing && tick % ticksPerLiveStatusPoll == 0;
    return actions;
}
} // namespace corvale
