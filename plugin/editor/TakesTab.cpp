/*
 * Shows the library's takes as a list beside a detail card with the selected take's format chips,
 * waveform, playhead time and play, stop, drag and reveal buttons. The tab is the list's model
 * over its own copy of the rows. The editor pushes rows through setTakes and the processor's
 * current take through setSelectedTake, which mirrors that take into the list under
 * selectingFromProcessor so it is not loaded again. A click on another row loads it through the
 * processor from the message queue. Button clicks leave through the on* callbacks; drags from the
 * drag button or waveform hand the WAV file to the host.
 */
#include "plugin/editor/TakesTab.h"

#include "plugin/core/PluginProcessor.h"

namespace corvale
{
using CorvaleTheme::FontWeight;

namespace
{
// A bit depth below 1, as when none was reported, is shown as 16.
int displayedBitDepth (const TakeInfo& take)
{
    return take.bitDepth < 1 ? 16 : take.bitDepth;
}

// Exactly two channels read as Stereo; any other count, 0 included, reads as Mono.
juce::String layoutText (const TakeInfo& take)
{
    return take.channels == 2 ? "Stereo" : "Mono";
}

// Needs an id, no missing or unreadable flag, and a WAV that exists on disk at the moment of the
// call.
bool canPlay (const TakeInfo& take)
{
    return take.takeId.isNotEmpty() && ! take.missing && ! take.unreadable && take.wavFile.existsAsFile();
}
} // namespace

int takesListCardWidth (int tabWidth)
{
    // A third of the tab, clamped to 360–480 px and never wider than the tab. So 900 gives 360,
    // 1200 gives 400, 1800 gives 480, and a 300 px tab gets all 300.
    return std::min (tabWidth, juce::jlimit (360, 480, tabWidth / 3));
}

juce::String takeRowDetails (const TakeInfo& take)
{
    // A missing file replaces all other details. Otherwise the parts are the rate, a
    // depth-and-layout part such as "24-bit Stereo", the HH:MM time when known, and the singer or
    // else the route.
    if (take.missing)
        return "File missing";
    juce::StringArray parts;
    parts.add (formatKilohertz (take.sampleRate));
    parts.add (juce::String (displayedBitDepth (take)) + "-bit " + layoutText (take));
    if (take.createdAtMs >= 1) // the phone may send no creation time: none is shown, not 1970's
        parts.add (juce::Time (take.createdAtMs).formatted ("%H:%M"));
    parts.add (take.singerName.isNotEmpty() ? take.singerName : describeTakeRoute (take));
    return parts.joinIntoString (separatorText());
}

TakesTab::TakesTab (CorvalePluginAudioProcessor& owner) : processor (owner), waveform (owner.getFormatManager())
{
    const struct
    {
        juce::TextButton* button;
        const char* text;
        const char* style;
        const char* icon;
        const char* tooltip;
    } buttons[] = {
        { &playButton, "", "secondary", "play", "Play" },
        { &stopButton, "", "secondary", "stop", "Stop" },
        { &dragButton, "Drag to DAW", "primary", "drag", "Drag onto a track in your DAW" },
        { &revealButton, "Reveal File", "secondary", "folder", "Show the WAV file on disk" },
        { &rescanButton, "", "icon", "refresh", "Rescan the recordings folder" },
    };
    for (const auto& b : buttons)
    {
        b.button->setButtonText (b.text);
        b.button->setTooltip (b.tooltip);
        setStyleProperties (*b.button, b.style, juce::String (b.icon));
        addAndMakeVisible (*b.button);
    }
    playButton.onClick = [this] { if (onPlay) onPlay(); };
    stopButton.onClick = [this] { if (onStop) onStop(); };
    revealButton.onClick = [this] { if (onReveal) onReveal(); };
    rescanButton.onClick = [this] { if (onRescan) onRescan(); };
    // Drag to DAW has no onClick. The tab listens to mouse events on it and on the waveform, and
    // mouseDrag starts the drag.
    dragButton.setMouseCursor (juce::MouseCursor::DraggingHandCursor);
    dragButton.addMouseListener (this, false);
    waveform.addMouseListener (this, false);

    takeList.setModel (this);
    // 58 px fits paintListBoxItem's layout: a 20 px title line from y 10 and an 18 px detail line
    // from y 30.
    takeList.setRowHeight (58);
    takeList.setColour (juce::ListBox::backgroundColourId, juce::Colours::transparentBlack);
    addAndMakeVisible (takeList);
    addAndMakeVisible (waveform);
    // The empty take gives the idle state, so play, stop and drag follow canPlay and start
    // disabled.
    setSelectedTake ({});
}

TakesTab::~TakesTab()
{
    takeList.setModel (nullptr);
}

void TakesTab::setTakes (const std::vector<TakeInfo>& list)
{
    takeRows = list;
    takeList.updateContent();
    repaint();
}

void TakesTab::setSelectedTake (const TakeInfo& take)
{
    // The editor hands the current take over after every library change; the waveform only
    // starts again when the take or its file state really changed.
    const bool sameTake = take.takeId.isNotEmpty() && take.takeId == selectedTake.takeId && take.wavFile == selectedTake.wavFile
                          && take.missing == selectedTake.missing && take.unreadable == selectedTake.unreadable;
    selectedTake = take;
    // A new take resets the time label to zero and gives the waveform the take again. Re-handing
    // the same take keeps both as they are.
    if (! sameTake)
    {
        timeLabelSeconds = 0.0;
        waveform.setTake (take);
    }
    updateButtons();

    if (take.takeId.isEmpty())
        setDescription ("No take selected");
    else
        setDescription ("Selected take " + take.title + ", " + formatKilohertz (take.sampleRate) + ", "
                        + juce::String (displayedBitDepth (take)) + "-bit, " + (take.channels == 2 ? "stereo" : "mono") + ", "
                        + formatDuration (take.durationMs / 1000.0, false));

    // Follow the processor's take in the list without loading it again.
    const juce::ScopedValueSetter<bool> following (selectingFromProcessor, true);
    // Finds the row by id, taking the last match if ids repeat. An empty id matches nothing, so
    // the list highlight is cleared.
    int row = -1;
    for (int i = 0; i < static_cast<int> (takeRows.size()); ++i)
        if (take.takeId.isNotEmpty() && takeRows[static_cast<std::size_t> (i)].takeId == take.takeId)
            row = i;
    if (row >= 0)
    {
        // selectRow fires selectedRowsChanged, which returns at once while the flag above is set.
        takeList.selectRow (row, false, true);
        takeList.scrollToEnsureRowIsOnscreen (row);
    }
    else
    {
        takeList.deselectAllRows();
    }
    repaint();
}

void TakesTab::updateButtons()
{
    // Reveal stays enabled even for a missing or unreadable take. With no take, it is enabled only
    // while the library folder exists as a directory.
    const bool playable = canPlay (selectedTake);
    playButton.setEnabled (playable);
    stopButton.setEnabled (playable);
    dragButton.setEnabled (playable);
    const auto folder = processor.takeLibrary.getFolder();
    revealButton.setEnabled (selectedTake.takeId.isNotEmpty() || (folder != juce::File() && folder.isDirectory()));
}

void TakesTab::setPlayheadSeconds (double seconds)
{
    waveform.setPlayheadSeconds (seconds);
    // The waveform gets every update, but the label repaints only after a move of at least 50 ms
    // from its last shown value. From 1.00 s, 1.03 is skipped, and 1.06 repaints and becomes the
    // new base.
    if (std::abs (seconds - timeLabelSeconds) >= 0.05)
    {
        timeLabelSeconds = seconds;
        repaint (timeLabelArea);
    }
}

juce::StringArray TakesTab::filesToDrag() const
{
    // The file is checked again because it may have gone since updateButtons ran. Any failure
    // gives an empty list and so no drag.
    if (! dragButton.isEnabled() || selectedTake.missing || selectedTake.wavFile == juce::File()
        || ! selectedTake.wavFile.existsAsFile())
        return {};
    return { selectedTake.wavFile.getFullPathName() };
}

int TakesTab::getNumRows()
{
    return static_cast<int> (takeRows.size());
}

void TakesTab::paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool selected)
{
    if (row < 0 || row >= getNumRows())
        return;
    const CorvaleTheme::ScopedPalette scoped (*this);
    const auto& p = CorvaleTheme::currentPalette();
    const auto& take = takeRows[static_cast<std::size_t> (row)];

    // Selected rows get a tinted card inset 4 px and a 3 px accent bar from y 14 to 14 px above
    // the bottom. Other rows except the last get a 1 px divider inset 16 px.
    if (selected)
    {
        g.setColour (p.accentTint);
        g.fillRoundedRectangle (4.0f, 2.0f, static_cast<float> (width - 8), static_cast<float> (height - 4), 8.0f);
        g.setColour (p.accent);
        g.fillRoundedRectangle (4.0f, 14.0f, static_cast<float> (std::min (width - 8, 3)), static_cast<float> (height - 28), 1.5f);
    }
    else if (row < getNumRows() - 1)
    {
        g.setColour (p.line);
        g.fillRect (16, height - 1, width - 32, 1);
    }

    auto titleLine = juce::Rectangle<int> (16, 10, width - 32, std::min (height - 20, 20));
    // The duration takes the right 52 px of the title line only when known (1 ms or more); the
    // title is truncated into what is left.
    if (take.durationMs >= 1)
    {
        const auto durationArea = titleLine.removeFromRight (std::min (titleLine.getWidth(), 52));
        g.setColour (p.textSecondary);
        g.setFont (CorvaleTheme::monoFont (12.0f));
        g.drawText (formatDuration (take.durationMs / 1000.0, false), durationArea, juce::Justification::centredRight, false);
    }
    const auto titleColour = take.missing ? p.danger : p.text;
    CorvaleTheme::drawTruncatedText (g, titleLine, take.title, CorvaleTheme::uiFont (14.0f, FontWeight::semibold), titleColour,
                                     juce::Justification::centredLeft);
    CorvaleTheme::drawTruncatedText (g, { 16, 30, width - 32, height - 40 }, takeRowDetails (take), CorvaleTheme::uiFont (12.5f),
                                     take.missing ? p.danger : p.textSecondary, juce::Justification::centredLeft);
}

void TakesTab::selectedRowsChanged (int row)
{
    // Ignores selections mirrored from the processor, rows out of range and a click on the take
    // already selected.
    if (selectingFromProcessor || row < 0 || row >= getNumRows())
        return;
    const auto take = takeRows[static_cast<std::size_t> (row)];
    if (take.takeId == selectedTake.takeId)
        return;

    // Loaded from the message queue, so a quick series of clicks loads only the last one.
    const auto generation = ++selectionGeneration;
    // Each click bumps the generation, and the queued call loads only if it is still the latest.
    // Clicks on rows 2 then 5 queue generations 1 and 2, so the first call sees 2 and skips. The
    // SafePointer skips the load if the tab is gone, and the take travels by value.
    juce::MessageManager::callAsync ([safe = juce::Component::SafePointer<TakesTab> (this), generation, take]
    {
        if (safe != nullptr && safe->selectionGeneration == generation)
            safe->processor.loadTake (take);
    });
}

void TakesTab::mouseDrag (const juce::MouseEvent& event)
{
    if (event.eventComponent != &dragButton && event.eventComponent != &waveform)
        return;
    const auto files = filesToDrag();
    if (files.isEmpty())
        return;
    // Nothing happens without a parent DragAndDropContainer; false means the file may not be
    // moved.
    if (auto* container = juce::DragAndDropContainer::findParentDragContainerFor (this))
        container->performExternalDragDropOfFiles (files, false, this);
}

void TakesTab::paint (juce::Graphics& g)
{
    const CorvaleTheme::ScopedPalette scoped (*this);
    const auto& p = CorvaleTheme::currentPalette();

    CorvaleTheme::drawCardBackground (g, listCard);
    CorvaleTheme::drawCardBackground (g, detailCard);

    const auto count = getNumRows();
    CorvaleTheme::drawCardTitle (g, listHeader.withTrimmedRight (40), "Takes",
                                 count == 0 ? juce::String ("No recordings yet")
                                            : juce::String (count) + (count == 1 ? " recording" : " recordings"));

    if (count == 0)
    {
        const auto list = takeList.getBounds();
        const int middle = list.getCentreY();
        g.setColour (p.text);
        g.setFont (CorvaleTheme::uiFont (14.0f, FontWeight::semibold));
        g.drawText ("Nothing here yet", list.getX(), middle - 22, list.getWidth(), 22, juce::Justification::centred, true);
        g.setColour (p.textSecondary);
        g.setFont (CorvaleTheme::uiFont (13.0f));
        g.drawFittedText ("Record on your phone. New takes appear here automatically.", list.getX() + 16, middle + 4,
                          std::max (0, list.getWidth() - 32), 40, juce::Justification::centredTop, 2);
    }

    auto header = detailHeader;
    if (selectedTake.takeId.isNotEmpty())
    {
        // The header is a 26 px title line, with the date in the right 160 px when known, then a
        // 10 px gap and a 22 px chip row.
        auto top = header.removeFromTop (std::min (header.getHeight(), 26));
        if (selectedTake.createdAtMs >= 1)
        {
            const auto date = top.removeFromRight (std::min (top.getWidth(), 160));
            g.setColour (p.textSecondary);
            g.setFont (CorvaleTheme::uiFont (13.0f));
            g.drawText (juce::Time (selectedTake.createdAtMs).formatted ("%d %b %Y, %H:%M"), date,
                        juce::Justification::centredRight, true);
        }
        CorvaleTheme::drawTruncatedText (g, top, selectedTake.title, CorvaleTheme::uiFont (18.0f, FontWeight::bold),
                                         selectedTake.missing ? p.danger : p.text, juce::Justification::centredLeft);
        header.removeFromTop (std::min (header.getHeight(), 10));
        auto chips = header.removeFromTop (std::min (header.getHeight(), 22));
        const auto neutral = juce::Colours::transparentBlack;
        drawChip (g, chips, formatKilohertz (selectedTake.sampleRate), neutral);
        drawChip (g, chips, juce::String (displayedBitDepth (selectedTake)) + "-bit", neutral);
        drawChip (g, chips, layoutText (selectedTake), neutral);
        if (selectedTake.durationMs > 0)
            drawChip (g, chips, formatDuration (selectedTake.durationMs / 1000.0, false), neutral);
        drawChip (g, chips, selectedTake.singerName.isNotEmpty() ? selectedTake.singerName : describeTakeRoute (selectedTake),
                  p.accentSecondary);
        if (selectedTake.missing)
            drawChip (g, chips, "File missing", p.danger);
    }
    else
    {
        CorvaleTheme::drawCardTitle (g, header, "No take selected",
                                     count == 0 ? "Record on your phone to get started." : "Choose a take from the list to preview it.");
    }

    // The elapsed text is measured so "/ total" follows 6 px after it. The total reads -:--.-
    // under 1 ms, and the elapsed part dims when no take is selected.
    const auto elapsed = formatDuration (timeLabelSeconds, true);
    const auto mono = CorvaleTheme::monoFont (13.0f);
    g.setFont (mono);
    g.setColour (selectedTake.takeId.isNotEmpty() ? p.text : p.textTertiary);
    g.drawText (elapsed, timeLabelArea, juce::Justification::centredLeft, false);
    const int elapsedWidth = static_cast<int> (std::ceil (mono.getStringWidthFloat (elapsed)));
    g.setColour (p.textTertiary);
    g.drawText ("/ " + (selectedTake.durationMs < 1 ? juce::String ("-:--.-") : formatDuration (selectedTake.durationMs / 1000.0, true)),
                timeLabelArea.withTrimmedLeft (std::min (timeLabelArea.getWidth(), elapsedWidth + 6)),
                juce::Justification::centredLeft, false);
}

void TakesTab::resized()
{
    const int width = getWidth();
    const int height = getHeight();
    const int listWidth = takesListCardWidth (width);
    listCard = { 0, 0, listWidth, height };
    // The gap shrinks to whatever width the list leaves, so the detail card is never negative. At
    // 1200 px the list is 400 and the detail card 784 wide from x 416.
    const int gap = std::min (16, std::max (0, width - listWidth));
    detailCard = { listWidth + gap, 0, std::max (0, width - listWidth - gap), height };

    listHeader = listCard.reduced (20).withHeight (std::min (40, std::max (0, listCard.getHeight() - 40)));
    rescanButton.setBounds (listWidth - 52, 24, 32, 32);
    takeList.setBounds (8, 68, std::max (0, listWidth - 16), std::max (0, height - 76));

    auto content = detailCard.reduced (20);
    // From top to bottom: a 56 px header, a 16 px gap, the waveform, a 16 px gap and a 36 px
    // button row.
    detailHeader = content.removeFromTop (std::min (content.getHeight(), 56));
    content.removeFromTop (std::min (content.getHeight(), 16));
    buttonRow = content.removeFromBottom (std::min (36, content.getHeight()));
    content.removeFromBottom (std::min (content.getHeight(), 16));
    waveform.setBounds (content);

    auto row = buttonRow;
    playButton.setBounds (row.removeFromLeft (std::min (row.getWidth(), 44)));
    row.removeFromLeft (std::min (row.getWidth(), 8));
    stopButton.setBounds (row.removeFromLeft (std::min (row.getWidth(), 44)));
    row.removeFromLeft (std::min (row.getWidth(), 16));
    dragButton.setBounds (row.removeFromRight (std::min (row.getWidth(), 168)));
    row.removeFromRight (std::min (row.getWidth(), 8));
    // Reveal keeps its text only when 290 px or more remain, and is otherwise a 44 px icon. The
    // leftover becomes the time label. For a 784 px card, 744 − 112 − 176 = 456 px remain, so
    // Reveal gets 132 px and the label 324 px.
    const bool wide = row.getWidth() >= 290;
    revealButton.setButtonText (wide ? "Reveal File" : "");
    revealButton.setBounds (row.removeFromRight (std::min (row.getWidth(), wide ? 132 : 44)));
    timeLabelArea = row;
}
} // namespace corvale
