// The Remote Session tab's polls and commands, its reply handling, layout and drawing.
#include "plugin/editor/RemoteSessionTab.h"

#include "plugin/editor/JsonFields.h"
#include "shared/HttpPaths.h"

#include <cmath>

namespace corvale
{
using CorvaleTheme::FontWeight;
using CorvaleTheme::uiFont;
using json = nlohmann::json;

namespace
{
// The singer's music level slider, in dB; the level sent to the tap is held to it too.
constexpr double musicLevelMinDb = -60.0, musicLevelMaxDb = 6.0, musicLevelStepDb = 0.1;

// The reply's values come from the rooms service as received: a value of another type than
// expected reads as the key's default, so nothing here can throw inside the DAW's loop.
const json& member (const json& object, const char* key)
{
    // One shared null value, returned by reference when the key is absent or its lookup fails;
    // being static, the reference stays valid after the call returns.
    static const json none;
    // The lookup runs inside orFallback with nullptr as its fallback, so a failed or absent lookup
    // ends up at the shared null above.
    const auto* value = jsonfields::orFallback<const json*> (nullptr, [&] { return jsonfields::find (object, key); });
    return value != nullptr ? *value : none;
}

juce::String textOf (const json& object, const char* key, const juce::String& fallback = {})
{
    // The same fallback serves twice: as the key's default when it is missing, and as orFallback's
    // result when reading it fails.
    return jsonfields::orFallback (fallback, [&] { return jsonfields::text (object, key, fallback); });
}

double numberOf (const json& object, const char* key, double fallback)
{
    // A reply can still produce NaN or infinity here; both read as the fallback. For example,
    // packet loss defaults to -1, which paintLink shows as "-".
    const auto number = jsonfields::orFallback (fallback, [&] { return jsonfields::number (object, key, fallback); });
    return std::isfinite (number) ? number : fallback;
}

// Whole numbers only: a fraction reads as the default too.
template <typename Int>
Int wholeOf (const json& object, const char* key)
{
    // The default is Int {}, i.e. 0. A missing "expiresAtMs" therefore reads as 0, and
    // secondsUntil turns that into 0 seconds left.
    return jsonfields::orFallback (Int {}, [&] { return jsonfields::whole<Int> (object, key, Int {}); });
}

juce::String stateOf (const json& status)
{
    // A status without a readable "state" counts as idle. This includes the empty object stored
    // for a non-object reply, so such a status enables Generate Code again.
    return textOf (status, "state", "idle");
}

juce::String capitalised (const juce::String& text)
{
    // Only the first character is upper-cased: "connecting" becomes "Connecting". An empty string
    // stays empty.
    return text.substring (0, 1).toUpperCase() + text.substring (1);
}

std::int64_t secondsUntil (std::int64_t expiresAtMs)
{
    const auto now = juce::Time::currentTimeMillis();
    // Integer division truncates: an expiry 90,500 ms ahead gives 90. An expiry already passed, or
    // 0, gives 0.
    return expiresAtMs > now ? (expiresAtMs - now) / 1000 : 0; // both positive: no overflow
}

json failureReply()
{
    // A reply with "ok" false sends applyResponse down its failure branch, which shows
    // unavailableText and forces the state to "unavailable".
    return { { "ok", false }, { "error", RemoteSessionTab::unavailableText } };
}

// A row of the tab's engine client: every reply is capped and read into the reply applied.
EngineClient::Route remoteRoute (const char* method, const char* path, std::function<void (const json&)> apply)
{
    // Every reply on this route is turned into JSON by readReply before the handler sees it, so
    // handlers never deal with raw status codes, truncation or parse errors.
    return EngineClient::Route::to (
        method, path, [apply = std::move (apply)] (const EngineReply& reply) { apply (RemoteSessionTab::readReply (reply)); },
        RemoteSessionTab::maxReplyBytes);
}

juce::String stateMessage (const juce::String& state)
{
    // Any other state falls through to the default prompt; that covers idle, unavailable, stopping
    // and unknown states.
    if (state == "starting")
        return "Preparing your direct connection and registering a code...";
    if (state == "waiting")
        return "Your singer enters this six-digit code in Android Remote Session.";
    if (state == "approval")
        return "Select your singer and approve their request. A code alone never grants access.";
    if (state == "connecting")
        return "Accepted. Establishing the encrypted peer connection...";
    if (state == "connected")
        return "Received recordings appear in Takes. Use Live Mic to hear vocals.";
    return "Generate a code and share it privately with your singer.";
}
} // namespace

// The status route is the periodic GET poll, applied with isAction false. The command route starts
// out pointing at remoteCreate, but sendCommand rewrites its path and body each time; its replies
// are applied as actions, which clears the shown error.
RemoteSessionTab::RemoteSessionTab (MusicCueTap* tap, TakeSyncRenderer* takeSync, EngineTransport engineTransport)
    : engine (std::move (engineTransport), 1, "CorvaleRemoteReq"),
      statusRoute (remoteRoute ("GET", http::remoteStatus, [this] (const json& reply) { applyResponse (reply, false); })),
      commandRoute (remoteRoute ("POST", http::remoteCreate, [this] (const json& reply) { applyResponse (reply, true); })),
      cueTap (tap),
      takeSyncRenderer (takeSync)
{
    takeSyncToggle.setButtonText ("Take Sync playback");
    takeSyncToggle.setTooltip ("Play the loaded take at its recorded song position. Does not insert a Playlist clip.");
    takeSyncToggle.getProperties().set ("description", "Play the take at its recorded song position");
    // Without a renderer the toggle is disabled. Its state is set with dontSendNotification, so
    // onClick does not fire during construction.
    takeSyncToggle.setEnabled (takeSyncRenderer != nullptr);
    takeSyncToggle.setToggleState (takeSyncRenderer != nullptr && takeSyncRenderer->isEnabled(), juce::dontSendNotification);
    addAndMakeVisible (takeSyncToggle);

    streamMusicToggle.setButtonText ("Stream music to singer");
    streamMusicToggle.setTooltip ("Send this plugin's input, before Corvale return vocals are mixed in");
    streamMusicToggle.getProperties().set ("description", "Send this plugin's input, before returned vocals");
    streamMusicToggle.setEnabled (cueTap != nullptr);
    streamMusicToggle.setToggleState (cueTap != nullptr && cueTap->isEnabled(), juce::dontSendNotification);
    // Added hidden. resized shows it, and the level slider, only while the state is "connected".
    addChildComponent (streamMusicToggle);

    musicLevelSlider.setName ("Singer music level");
    musicLevelSlider.setSliderStyle (juce::Slider::LinearHorizontal);
    musicLevelSlider.setTextBoxStyle (juce::Slider::TextBoxRight, false, 80, 30);
    // Range is -60 dB to +6 dB in 0.1 dB steps. onMusicLevelChanged clamps the level it sends to
    // the same range.
    musicLevelSlider.setRange (musicLevelMinDb, musicLevelMaxDb, musicLevelStepDb);
    musicLevelSlider.setTextValueSuffix (" dB");
    addChildComponent (musicLevelSlider);

    // Style and icon are stored as component properties for the look-and-feel to read. A nullptr
    // leaves the property unset.
    struct Spec { juce::TextButton* button; const char* text; const char* style; const char* icon; };
    const Spec specs[] = {
        { &generateCodeButton, "Generate Code", "primary", nullptr },
        { &copyCodeButton, "Copy Code", nullptr, "copy" },
        { &approveSingerButton, "Approve Singer", "primary", nullptr },
        { &rejectButton, "Reject", nullptr, nullptr },
        { &endSessionButton, "End Session", "danger", nullptr },
    };
    for (const auto& spec : specs)
    {
        spec.button->setButtonText (spec.text);
        spec.button->setTooltip (spec.text);
        spec.button->setWantsKeyboardFocus (true);
        if (spec.style != nullptr)
            spec.button->getProperties().set ("style", spec.style);
        if (spec.icon != nullptr)
            spec.button->getProperties().set ("icon", spec.icon);
        addAndMakeVisible (*spec.button);
    }

    codeLabel.setName ("Six-digit Remote Session code");
    codeLabel.setJustificationType (juce::Justification::centred);
    codeLabel.setFont (uiFont (44.0f, FontWeight::bold).withExtraKerningFactor (0.22f));
    addAndMakeVisible (codeLabel);

    requestCombo.setName ("Incoming singer requests");
    requestCombo.setTextWhenNothingSelected ("Select an incoming singer");
    addAndMakeVisible (requestCombo);

    // Converts the tap's linear level to dB: 0.5 gives 20·log10(0.5) ≈ -6.02 dB. A level of 0 or
    // below maps to -100, below the slider's range.
    const double levelDb = cueTap == nullptr ? 0.0 : cueTap->getLevel() > 0.0f ? 20.0 * std::log10 ((double) cueTap->getLevel()) : -100.0;
    // The notification is asynchronous, so onValueChange, which is assigned further down, is
    // already in place when it arrives.
    musicLevelSlider.setValue (levelDb, juce::sendNotificationAsync);

    takeSyncToggle.onClick = [this]
    {
        if (takeSyncRenderer != nullptr)
            takeSyncRenderer->setEnabled (takeSyncToggle.getToggleState());
    };
    streamMusicToggle.onClick = [this]
    {
        if (cueTap != nullptr)
            cueTap->setEnabled (streamMusicToggle.getToggleState());
    };
    musicLevelSlider.onValueChange = [this] { onMusicLevelChanged(); };
    generateCodeButton.onClick = [this] { sendCommand (http::remoteCreate, "{}"); };
    copyCodeButton.onClick = [this] { juce::SystemClipboard::copyTextToClipboard (textOf (lastStatus, "code")); };
    // The request body carries the approved flag and the id chosen in the combo;
    // rebuildRequestList keeps that id in step with the current list.
    auto decide = [this] (bool approved)
    {
        sendCommand (http::remoteDecision, json { { "approved", approved }, { "requestId", selectedRequestId.toStdString() } }.dump());
    };
    // Each button keeps its own copy of decide, which captures this.
    approveSingerButton.onClick = [decide] { decide (true); };
    rejectButton.onClick = [decide] { decide (false); };
    endSessionButton.onClick = [this] { sendCommand (http::remoteEnd, "{}"); };
    requestCombo.onChange = [this] { selectIncomingSinger(); };

    // Seeds an idle status before any poll returns, so the code label shows dashes and buttons,
    // visibility and layout are set from the first frame.
    applyResponse (json { { "state", "idle" } }, true);
    // Polls once a second; timerCallback asks only while the tab is showing.
    startTimer (1000);
}

RemoteSessionTab::~RemoteSessionTab()
{
    // The timer stops first so no new poll starts while the engine client is being ended.
    stopTimer();
    // A running request ends at once; its reply is dropped.
    engine.end();
}

juce::String RemoteSessionTab::getState() const
{
    return stateOf (lastStatus);
}

void RemoteSessionTab::onMusicLevelChanged()
{
    // Without a tap the slider has nothing to drive and changes are ignored.
    if (cueTap == nullptr)
        return;
    const double value = musicLevelSlider.getValue();
    // A non-finite value silences the singer's music instead of being converted.
    if (! std::isfinite (value))
    {
        cueTap->setLevel (0.0f);
        return;
    }
    // dB to linear after clamping: -6 dB gives about 0.501, +6 dB about 1.995, and -80 is treated
    // as -60, giving 0.001.
    cueTap->setLevel ((float) std::pow (10.0, juce::jlimit (musicLevelMinDb, musicLevelMaxDb, value) / 20.0));
}

void RemoteSessionTab::selectIncomingSinger()
{
    // Combo IDs are 1-based positions in requestIds, so ID 0 (nothing selected) gives -1 and
    // clears the selection.
    const int index = requestCombo.getSelectedId() - 1;
    selectedRequestId = juce::isPositiveAndBelow (index, requestIds.size()) ? requestIds[index] : juce::String();
    // Re-applies the stored status as a poll so enablement follows the new selection without
    // clearing the shown error.
    applyResponse (lastStatus, false);
}

void RemoteSessionTab::sendCommand (const char* path, const std::string& body)
{
    // Only one command can be out at a time; clicks made while one is pending are dropped.
    if (commandRoute.inFlight)
        return;
    commandRoute.request.path = path;
    commandRoute.request.body = body;
    engine.send (commandRoute);
    // Re-evaluated after sending so the buttons follow the command route's in-flight flag.
    updateEnablement();
}

json RemoteSessionTab::readReply (const EngineReply& reply)
{
    try
    {
        // Status 0 means no reply came back. It is treated as a failure, like a truncated body or
        // one over the cap.
        if (reply.status == 0 || reply.truncated || reply.body.size() > maxReplyBytes)
            return failureReply();
        // Parsing with exceptions disabled returns a discarded value on invalid JSON instead of
        // throwing.
        auto parsed = json::parse (reply.body, nullptr, false);
        if (parsed.is_discarded())
            return failureReply();
        // For non-200 replies: a 409 with {"error":"x"} becomes {"error":"x","ok":false}. A 500
        // with [1] becomes {"ok":false}, which applyResponse shows as "Remote operation failed.".
        if (reply.status != 200)
        {
            // Only an object keeps its "error"; anything else is a plain failure.
            if (! parsed.is_object())
                return json { { "ok", false } };
            parsed["ok"] = false;
        }
        return parsed;
    }
    catch (...)
    {
        // Anything that still throws is reported as the same unavailable failure.
        return failureReply();
    }
}

void RemoteSessionTab::applyResponse (const json& reply, bool isAction)
{
    // A missing or unreadable "ok" counts as success.
    const bool ok = jsonfields::orFallback (true, [&] { return jsonfields::flag (reply, "ok", true); });
    if (ok)
    {
        // The error clears on every command reply and whenever the state changes. A poll repeating
        // the same state keeps an earlier error, so it does not vanish at the next one-second
        // poll.
        if (isAction || stateOf (reply) != stateOf (lastStatus))
            lastError.clear();
        // A non-object reply is stored as an empty object, which reads as the idle state.
        lastStatus = reply.is_object() ? reply : json::object();
        const auto error = textOf (reply, "error");
        // An ok reply can still carry an "error" text; it is shown beside the status.
        if (error.isNotEmpty())
            lastError = error;
    }
    else
    {
        lastError = textOf (reply, "error", "Remote operation failed.");
        // After a failure the state is forced to "unavailable". That enables Generate Code and End
        // Session and hides the request list's options.
        lastStatus = json { { "state", "unavailable" } };
    }
    // Capped at 1000 characters before it reaches the three-line error box in paintLink.
    lastError = lastError.substring (0, 1000);

    const auto state = stateOf (lastStatus);
    const auto code = oneLineText (textOf (lastStatus, "code"));
    // Dashes stand in for the code until the service sends one.
    codeLabel.setText (code.isNotEmpty() ? code : juce::String ("------"), juce::dontSendNotification);
    codeLabel.setVisible (state != "connected");

    // Rebuilding clears the combo, so it is skipped while its popup is open; the next reply
    // rebuilds it instead.
    if (! requestCombo.isPopupActive())
        rebuildRequestList();
    updateEnablement();
    // Called directly because which controls are visible, and where they sit, depends on the state
    // just applied.
    resized();
    repaint();
}

void RemoteSessionTab::rebuildRequestList()
{
    // Rebuilt on every applied reply, so each entry's seconds-left text counts down with the
    // polls.
    requestCombo.clear (juce::dontSendNotification);
    requestIds.clear();
    int selectedItem = 0;
    const auto& requests = member (lastStatus, "requests");
    if (requests.is_array())
    {
        for (const auto& request : requests)
        {
            const auto id = textOf (request, "requestId");
            // Entries without an id are skipped. The kept entry at position n gets combo ID n,
            // e.g. the third kept entry gets ID 3.
            if (id.isEmpty())
                continue;
            requestIds.add (id);
            const auto name = oneLineText (textOf (request, "name", "Singer"));
            const auto seconds = secondsUntil (wholeOf<std::int64_t> (request, "expiresAtMs"));
            requestCombo.addItem (name + " - " + juce::String (seconds) + "s left", requestIds.size());
            // If ids repeat, only the first matching entry takes the selection.
            if (id == selectedRequestId && selectedItem == 0)
                selectedItem = requestIds.size();
        }
    }
    requestCombo.setSelectedId (selectedItem, juce::dontSendNotification);
    // When the selected request is no longer listed, the selection clears, which disables Approve
    // and Reject.
    selectedRequestId = selectedItem > 0 ? requestIds[selectedItem - 1] : juce::String();
}

void RemoteSessionTab::updateEnablement()
{
    const auto state = stateOf (lastStatus);
    const bool idle = ! commandRoute.inFlight;
    const bool waitingOrApproval = state == "waiting" || state == "approval";
    // Example: in "approval" with no command out and a singer selected, Approve and Reject enable.
    // With a command pending, every button here is disabled.
    const bool canDecide = idle && waitingOrApproval && selectedRequestId.isNotEmpty();
    generateCodeButton.setEnabled (idle && (state == "idle" || state == "unavailable" || waitingOrApproval));
    // Copy needs a code of exactly six characters, matching the six-digit code the waiting message
    // promises.
    copyCodeButton.setEnabled (idle && waitingOrApproval && textOf (lastStatus, "code").length() == 6);
    requestCombo.setEnabled (idle && waitingOrApproval && ! requestIds.isEmpty());
    approveSingerButton.setEnabled (canDecide);
    rejectButton.setEnabled (canDecide);
    // End Session stays available in every other state, "unavailable" included.
    endSessionButton.setEnabled (idle && state != "idle" && state != "stopping");
}

void RemoteSessionTab::timerCallback()
{
    // The toggles are re-read each second from the renderer and tap, so changes made elsewhere
    // appear without notifying their onClick.
    takeSyncToggle.setToggleState (takeSyncRenderer != nullptr && takeSyncRenderer->isEnabled(), juce::dontSendNotification);
    streamMusicToggle.setToggleState (cueTap != nullptr && cueTap->isEnabled(), juce::dontSendNotification);
    // A hidden tab sends no polls; its last status stays as it was.
    if (isShowing())
        pollStatus();
}

// The slider builds its text box from the look-and-feel it finds; the editor's is only
// reachable once the tab sits in the editor.
void RemoteSessionTab::parentHierarchyChanged()
{
    musicLevelSlider.sendLookAndFeelChange();
}

void RemoteSessionTab::resized()
{
    const int w = getWidth(), h = getHeight();
    // The link card takes 2/5 of the width, clamped to 260–340 and never wider than the tab. w=900
    // gives 340, w=500 gives 260, w=200 gives 200.
    const int linkWidth = std::min (w, juce::jlimit (260, 340, 2 * w / 5));
    linkCardBounds = { w - linkWidth, 0, linkWidth, h };
    // The main card fills what is left, minus a 16 px gap, and never goes negative.
    mainCardBounds = { 0, 0, std::max (0, linkCardBounds.getX() - 16), h };

    const bool connected = stateOf (lastStatus) == "connected";
    for (juce::Component* c : std::initializer_list<juce::Component*> { &generateCodeButton, &copyCodeButton, &approveSingerButton,
                                                                        &rejectButton, &requestCombo, &codeLabel })
        c->setVisible (! connected);
    streamMusicToggle.setVisible (connected);
    musicLevelSlider.setVisible (connected);

    const auto linkInner = linkCardBounds.reduced (20);
    // 52 px tall with its bottom 76 px above the link card's inner bottom. paintLink draws a
    // divider on these bounds.
    takeSyncToggle.setBounds (linkInner.getX(), linkInner.getBottom() - 76 - 52, linkInner.getWidth(), 52);

    auto content = mainCardBounds.reduced (20);
    // The main card's inner width, used as an upper limit for button widths in narrow windows.
    const int u = std::max (0, mainCardBounds.getWidth() - 40);
    // Skips the 108 px that paintMain uses for its header, 16 px gap, 40 px message and 12 px gap.
    // Every removal here is capped at the remaining height, so a short tab never gets negative
    // sizes.
    content.removeFromTop (std::min (content.getHeight(), 40 + 16 + 52));
    if (connected)
    {
        const auto bottom = content.getBottom();
        // Leaves room for the singer details and the Cue mix label that paintMain draws when
        // connected.
        content.removeFromTop (std::min (content.getHeight(), 142));
        streamMusicToggle.setBounds (content.removeFromTop (std::min (content.getHeight(), 52)));
        content.removeFromTop (std::min (content.getHeight(), 4));
        musicLevelSlider.setBounds (content.removeFromTop (std::min (content.getHeight(), 28)));
        // Pinned to the bottom of the card, but never above the remaining content's top.
        endSessionButton.setBounds (content.getX(), std::max (content.getY(), bottom - 32), std::min (u, 140), 32);
        return;
    }

    // Sits over the 84 px inset panel that paintMain draws at the same height.
    codeLabel.setBounds (content.removeFromTop (std::min (content.getHeight(), 84)).reduced (20, 0));
    content.removeFromTop (std::min (content.getHeight(), 42));
    auto row = content.removeFromTop (std::min (content.getHeight(), 32));
    generateCodeButton.setBounds (row.removeFromLeft (std::min (u, 150)));
    row.removeFromLeft (std::min (row.getWidth(), 8));
    copyCodeButton.setBounds (row.removeFromLeft (std::min (row.getWidth(), 130)));
    // Skips past the expiry line, divider and "Incoming requests" label drawn by paintMain.
    content.removeFromTop (std::min (content.getHeight(), 69));
    requestCombo.setBounds (content.removeFromTop (std::min (content.getHeight(), 36)));
    content.removeFromTop (std::min (content.getHeight(), 12));
    row = content.removeFromTop (std::min (content.getHeight(), 32));
    approveSingerButton.setBounds (row.removeFromLeft (std::min (u, 150)));
    // Taken from the right before Reject is placed, so End Session keeps to the row's right edge.
    endSessionButton.setBounds (row.removeFromRight (std::min (row.getWidth(), 130)));
    row.removeFromLeft (std::min (row.getWidth(), 8));
    rejectButton.setBounds (row.removeFromLeft (std::min (row.getWidth(), 100)));
}

void RemoteSessionTab::paint (juce::Graphics& g)
{
    const CorvaleTheme::ScopedPalette scoped (*this);
    // The label's colour is set at paint time so a theme change shows at the next repaint.
    codeLabel.setColour (juce::Label::textColourId, CorvaleTheme::currentPalette().text);
    const auto state = stateOf (lastStatus);
    CorvaleTheme::drawCardBackground (g, mainCardBounds);
    CorvaleTheme::drawCardBackground (g, linkCardBounds);
    paintMain (g, state);
    paintLink (g, state == "connected");
}

void RemoteSessionTab::paintMain (juce::Graphics& g, const juce::String& state)
{
    const auto& p = CorvaleTheme::currentPalette();
    auto inner = mainCardBounds.reduced (20);
    auto header = inner.removeFromTop (std::min (inner.getHeight(), 40));
    const auto pillText = capitalised (oneLineText (state));
    const int pillW = std::min (CorvaleTheme::statusPillWidth (pillText), header.getWidth());
    // Waiting, starting, connecting, stopping and unknown states all use accentSecondary.
    const auto pillColour = state == "connected" ? p.success : state == "unavailable" ? p.danger : state == "approval" ? p.warning
                          : state == "idle"      ? p.textTertiary : p.accentSecondary;
    CorvaleTheme::drawStatusPill (g, { header.getRight() - pillW, header.getCentreY() - 13, pillW, 26 }, pillText, pillColour);
    CorvaleTheme::drawCardTitle (g, header.withWidth (std::max (0, header.getWidth() - pillW - 12)), "Remote Session",
                                 "Record a singer anywhere. Their takes arrive straight in Takes.");

    inner.removeFromTop (std::min (inner.getHeight(), 16));
    g.setColour (p.textSecondary);
    g.setFont (uiFont (13.5f));
    g.drawFittedText (stateMessage (state), inner.removeFromTop (std::min (inner.getHeight(), 40)), juce::Justification::topLeft, 2, 1.0f);
    inner.removeFromTop (std::min (inner.getHeight(), 12));

    if (state == "connected")
    {
        CorvaleTheme::drawInfoRow (g, inner.removeFromTop (std::min (inner.getHeight(), 40)), "Singer",
                                   oneLineText (textOf (lastStatus, "phoneName", "Singer")), p.text);
        CorvaleTheme::drawDivider (g, inner);
        CorvaleTheme::drawInfoRow (g, inner.removeFromTop (std::min (inner.getHeight(), 40)), "Security code",
                                   oneLineText (textOf (lastStatus, "securityCode")), p.accentSecondary, true);
        inner.removeFromTop (std::min (inner.getHeight(), 16));
        CorvaleTheme::drawDivider (g, inner);
        inner.removeFromTop (std::min (inner.getHeight(), 20));
        CorvaleTheme::drawSectionLabel (g, inner.removeFromTop (std::min (inner.getHeight(), 16)), "Cue mix");
        return;
    }

    CorvaleTheme::drawInsetPanel (g, inner.removeFromTop (std::min (inner.getHeight(), 84)), 10.0f);
    inner.removeFromTop (std::min (inner.getHeight(), 6));
    const auto expiryLine = inner.removeFromTop (std::min (inner.getHeight(), 20));
    juce::String expiry ("No active code");
    if (textOf (lastStatus, "code").isNotEmpty())
    {
        const auto s = secondsUntil (wholeOf<std::int64_t> (lastStatus, "expiresAtMs"));
        // Minutes and zero-padded seconds: 125 seconds shows "2:05".
        expiry = "Expires in " + juce::String (s / 60) + ":" + juce::String (s % 60).paddedLeft ('0', 2);
    }
    g.setColour (p.textTertiary);
    g.setFont (uiFont (12.5f));
    g.drawText (expiry, expiryLine, juce::Justification::centred, true);
    inner.removeFromTop (std::min (inner.getHeight(), 72));
    CorvaleTheme::drawDivider (g, inner);
    inner.removeFromTop (std::min (inner.getHeight(), 20));
    CorvaleTheme::drawSectionLabel (g, inner.removeFromTop (std::min (inner.getHeight(), 16)), "Incoming requests");
}

void RemoteSessionTab::paintLink (juce::Graphics& g, bool connected)
{
    const auto& p = CorvaleTheme::currentPalette();
    auto inner = linkCardBounds.reduced (20);
    // Taken from the full inner area before the rows below remove space, so the note stays at the
    // bottom, 64 px tall.
    const auto bottomNote = inner.withTop (std::max (inner.getY(), inner.getBottom() - 64));
    CorvaleTheme::drawCardTitle (g, inner.removeFromTop (std::min (inner.getHeight(), 40)), "Link health", "Direct peer-to-peer connection");
    inner.removeFromTop (std::min (inner.getHeight(), 12));

    const auto& feedback = member (lastStatus, "cueFeedback");
    // -1 marks a missing packet-loss value, which the row below shows as "-".
    const auto loss = numberOf (feedback, "packetLossPercent", -1.0);
    const struct { const char* label; juce::String value; juce::Colour colour; } rows[] = {
        { "Route", "Direct P2P", p.accentSecondary },
        { "Music", capitalised (oneLineText (textOf (member (lastStatus, "music"), "state", "off"))), p.text },
        { "Singer buffer", juce::String (wholeOf<std::int64_t> (feedback, "bufferMs")) + " ms", p.text },
        { "Underruns", juce::String (wholeOf<std::int64_t> (feedback, "underruns")), p.text },
        { "Packet loss", loss >= 0.0 ? juce::String (loss, 1) + "%" : juce::String ("-"), p.text },
    };
    for (const auto& row : rows)
        CorvaleTheme::drawInfoRow (g, inner.removeFromTop (std::min (inner.getHeight(), 36)), row.label, connected ? row.value : "-",
                                   connected ? row.colour : p.textTertiary);

    const auto takeBytes = wholeOf<std::uint64_t> (lastStatus, "takeBytes");
    // A take size of 0, or a missing one, skips the progress row and avoids dividing by zero.
    if (takeBytes != 0)
    {
        const auto received = wholeOf<std::uint64_t> (lastStatus, "receivingBytes");
        // received*100 cannot overflow when received < UINT64_MAX/100; larger values go through
        // double. 50 of 200 bytes gives 25. The text caps at 100% and the bar is clamped to 0–100.
        const auto percent = received < UINT64_MAX / 100 ? (std::int64_t) (received * 100 / takeBytes)
                                                         : (std::int64_t) std::min (1.0e15, (double) received / (double) takeBytes * 100.0);
        inner.removeFromTop (std::min (inner.getHeight(), 12));
        CorvaleTheme::drawInfoRow (g, inner.removeFromTop (std::min (inner.getHeight(), 24)), "Receiving take",
                                   juce::String (std::min<std::int64_t> (percent, 100)) + "%", p.accent);
        const auto bar = inner.removeFromTop (std::min (inner.getHeight(), 6)).toFloat();
        g.setColour (p.inset);
        g.fillRoundedRectangle (bar, 3.0f);
        g.setColour (p.accent);
        g.fillRoundedRectangle (bar.withWidth (bar.getWidth() * (float) juce::jlimit<std::int64_t> (0, 100, percent) / 100.0f), 3.0f);
    }

    if (lastError.isNotEmpty())
    {
        inner.removeFromTop (std::min (inner.getHeight(), 16));
        const auto box = inner.removeFromTop (std::min (inner.getHeight(), 72));
        g.setColour (p.danger.withAlpha (0.1f));
        g.fillRoundedRectangle (box.toFloat(), 8.0f);
        g.setColour (p.danger);
        g.setFont (uiFont (13.0f));
        // At most three lines of the error fit the box; longer text is squeezed or cut by
        // drawFittedText.
        g.drawFittedText (lastError, box.reduced (12, 8), juce::Justification::topLeft, 3, 1.0f);
    }

    CorvaleTheme::drawDivider (g, takeSyncToggle.getBounds());
    g.setColour (p.textTertiary);
    g.setFont (uiFont (12.0f));
    g.drawFittedText ("HTTPS signalling exchanges connection details only. No audio relay or cloud storage. "
                      "Some firewall/NAT networks can't connect directly.",
                      bottomNote, juce::Justification::bottomLeft, 4, 1.0f);
}
} // namespace corvale
