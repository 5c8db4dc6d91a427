/*
 * Themes the plugin's JUCE widgets from one palette: applyPalette copies palette roles into JUCE
 * colour IDs for stock components, and the draw overrides paint buttons, toggles, horizontal
 * sliders, combo boxes, scrollbar thumbs and named vector icons by hand. Buttons are styled
 * through two component properties, "style" and "active", read by getStyle and isActive, so a
 * caller sets those properties rather than subclassing. Keyboard focus outlines depend on
 * FocusWatch: once watchFocusWithin is called on a root, FocusWatch reports where the focus lands
 * through markKeyboardFocus. showsFocusOutline then draws the accent ring only for that marked
 * component, and only while it still holds focus.
 */
#include "plugin/editor/CorvaleLookAndFeel.h"

#include <cmath>

namespace corvale
{
using CorvaleTheme::FontWeight;
using CorvaleTheme::uiFont;

namespace
{
// Insets by half a pixel because a stroke is centred on its path, so a 1-pixel outline drawn on
// the exact bounds would lose its outer half to clipping.
void outlineRounded (juce::Graphics& g, juce::Rectangle<float> area, float radius, float thickness = 1.0f)
{
    g.drawRoundedRectangle (area.reduced (0.5f), radius, thickness);
}

// Stroke width is 9.5% of the icon side with a floor of 1.4 px: a 16 px icon gets 1.52 px, while a
// 12 px icon would get 1.14 px and is raised to 1.4.
juce::PathStrokeType iconStroke (float side)
{
    return juce::PathStrokeType (std::max (0.095f * side, 1.4f), juce::PathStrokeType::curved,
                                 juce::PathStrokeType::rounded);
}
} // namespace

// Starts on the dark palette with the system reported as dark, and applies it at once so stock
// widgets use these colours from the first paint.
CorvaleLookAndFeel::CorvaleLookAndFeel()
    : palette (CorvaleTheme::makePalette (AppearanceMode::dark, CorvaleTheme::SystemAppearance { true }))
{
    applyPalette();
}

// Passing true makes the mouse listener receive events from every nested child. The key listener
// on the root sees key presses that descendants did not consume.
void CorvaleLookAndFeel::watchFocusWithin (juce::Component& root)
{
    root.addMouseListener (&focusWatch, true);
    root.addKeyListener (&focusWatch);
}

// Removes both listeners that watchFocusWithin added, so it should be given the same root.
void CorvaleLookAndFeel::stopWatchingFocusWithin (juce::Component& root)
{
    root.removeMouseListener (&focusWatch);
    root.removeKeyListener (&focusWatch);
}

// What JUCE does with an unused Tab key, done here to learn where the focus went: moving
// between two children tells their common parent nothing.
bool CorvaleLookAndFeel::FocusWatch::keyPressed (const juce::KeyPress& key, juce::Component*)
{
    auto* focused = juce::Component::getCurrentlyFocusedComponent();
    // Any key other than Tab, or a Tab with no focused component, returns false so JUCE handles it
    // as usual. Otherwise focus moves forward, or backward with Shift, and returning true consumes
    // the key so it is not moved a second time.
    if (! key.isKeyCode (juce::KeyPress::tabKey) || focused == nullptr)
        return false;
    focused->moveKeyboardFocusToSibling (! key.getModifiers().isShiftDown());
    // Reads the focus again because moveKeyboardFocusToSibling has just changed it.
    owner.markKeyboardFocus (juce::Component::getCurrentlyFocusedComponent());
    return true;
}

void CorvaleLookAndFeel::markKeyboardFocus (juce::Component* component)
{
    // Re-marking the same component returns early and skips the repaints.
    if (keyboardFocus.getComponent() == component)
        return;
    // The one losing the mark may keep the focus, so nothing else repaints it.
    if (auto* previous = keyboardFocus.getComponent())
        previous->repaint();
    keyboardFocus = component;
    // A null component clears the mark, and then only the previous holder repaints.
    if (component != nullptr)
        component->repaint();
}

bool CorvaleLookAndFeel::showsFocusOutline (const juce::Component& component, bool orChild) const
{
    auto* marked = keyboardFocus.getComponent();
    // hasKeyboardFocus (false) counts only the marked component itself, so the ring disappears as
    // soon as it loses focus, even if the mark is still set. With orChild, a container also shows
    // the ring while the marked component is anywhere inside it.
    return marked != nullptr && marked->hasKeyboardFocus (false)
           && (marked == &component || (orChild && component.isParentOf (marked)));
}

void CorvaleLookAndFeel::applyPalette()
{
    // Only the IDs listed here are themed. Slider text boxes and list boxes get transparent fills
    // and outlines so the parent's background shows through.
    const auto& p = palette;
    const auto clear = juce::Colours::transparentBlack;
    setColour (juce::ResizableWindow::backgroundColourId, p.background);
    setColour (juce::TextButton::textColourOffId, p.text);
    setColour (juce::TextButton::textColourOnId, p.text);
    setColour (juce::ToggleButton::textColourId, p.text);
    setColour (juce::Label::textColourId, p.text);
    setColour (juce::Slider::textBoxTextColourId, p.textSecondary);
    setColour (juce::Slider::textBoxOutlineColourId, clear);
    setColour (juce::Slider::textBoxBackgroundColourId, clear);
    setColour (juce::Slider::textBoxHighlightColourId, p.accentTint);
    setColour (juce::TextEditor::backgroundColourId, p.inset);
    setColour (juce::TextEditor::textColourId, p.text);
    setColour (juce::TextEditor::outlineColourId, p.line);
    setColour (juce::TextEditor::focusedOutlineColourId, p.accent);
    setColour (juce::TextEditor::highlightColourId, p.accentTint);
    setColour (juce::CaretComponent::caretColourId, p.accent);
    setColour (juce::ListBox::backgroundColourId, clear);
    setColour (juce::ListBox::outlineColourId, clear);
    setColour (juce::ComboBox::backgroundColourId, p.control);
    setColour (juce::ComboBox::outlineColourId, p.lineStrong);
    setColour (juce::ComboBox::textColourId, p.text);
    setColour (juce::ComboBox::arrowColourId, p.textSecondary);
    setColour (juce::PopupMenu::backgroundColourId, p.control);
    setColour (juce::PopupMenu::textColourId, p.text);
    setColour (juce::PopupMenu::headerTextColourId, p.textTertiary);
    setColour (juce::PopupMenu::highlightedBackgroundColourId, p.accentTint);
    setColour (juce::PopupMenu::highlightedTextColourId, p.text);
    setColour (juce::TooltipWindow::backgroundColourId, p.control);
    setColour (juce::TooltipWindow::textColourId, p.text);
    setColour (juce::TooltipWindow::outlineColourId, p.lineStrong);
}

bool CorvaleLookAndFeel::isActive (const juce::Component& component)
{
    // A component without an "active" property reads as inactive.
    return (bool) component.getProperties().getWithDefault ("active", false);
}

juce::String CorvaleLookAndFeel::getStyle (const juce::Component& component)
{
    // A component without a "style" property reads as "secondary", which falls through to the
    // final else branch of drawButtonBackground.
    return component.getProperties().getWithDefault ("style", "secondary").toString();
}

void CorvaleLookAndFeel::drawScrollbar (juce::Graphics& g, juce::ScrollBar&, int x, int y, int width, int height,
                                        bool isScrollbarVertical, int thumbStartPosition, int thumbSize,
                                        bool isMouseOver, bool isMouseDown)
{
    // The thumb grows more opaque with interaction: 0.32 at rest, 0.5 under the mouse, 0.7 while
    // dragged.
    const float alpha = isMouseDown ? 0.7f : isMouseOver ? 0.5f : 0.32f;
    juce::Rectangle<float> thumb;
    // The thumb is 4 px thick, centred across the bar, and inset 2 px at both ends along it. For
    // example, a vertical bar 12 px wide at x 0 puts the thumb at x 4. A thumbSize under 4 gives
    // zero length rather than a negative one.
    if (isScrollbarVertical)
        thumb = { (float) x + (float) width / 2.0f - 2.0f, (float) (thumbStartPosition + 2), 4.0f,
                  (float) std::max (0, thumbSize - 4) };
    else
        thumb = { (float) (thumbStartPosition + 2), (float) y + (float) height / 2.0f - 2.0f,
                  (float) std::max (0, thumbSize - 4), 4.0f };
    g.setColour (palette.textTertiary.withAlpha (alpha));
    g.fillRoundedRectangle (thumb, 2.0f);
}

void CorvaleLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                               bool hovered, bool pressed)
{
    const auto& p = palette;
    const auto style = getStyle (button);
    const bool active = isActive (button);
    const bool enabled = button.isEnabled();
    const auto bounds = button.getLocalBounds().toFloat();
    const float w = bounds.getWidth(), h = bounds.getHeight();

    // An active tab gets only a 2 px accent underline on its bottom edge, inset 8 px at each side.
    // A hovered tab gets a pill inset 12 px top and bottom. For example, with w 100 and h 44, the
    // underline is 84 px wide at y 42 and the pill is 20 px tall.
    if (style == "tab")
    {
        if (active)
        {
            g.setColour (p.accent);
            g.fillRoundedRectangle (8.0f, h - std::min (h, 2.0f), std::max (0.0f, w - 16.0f), std::min (h, 2.0f), 1.0f);
        }
        else if (hovered || pressed)
        {
            g.setColour (p.controlHover.withAlpha (pressed ? 0.9f : 0.6f));
            g.fillRoundedRectangle (0.0f, 12.0f, w, std::max (0.0f, h - 24.0f), 7.0f);
        }
    }
    else if (style == "segment")
    {
        // An active segment is raised with a fill and an outline. A hovered one gets controlHover
        // at about half alpha (0x80). An idle segment draws nothing.
        if (active)
        {
            g.setColour (p.isDark ? p.controlHover : p.card);
            g.fillRoundedRectangle (bounds, 5.0f);
            g.setColour (p.lineStrong);
            outlineRounded (g, bounds, 5.0f);
        }
        else if (hovered)
        {
            g.setColour (p.controlHover.withAlpha ((juce::uint8) 0x80));
            g.fillRoundedRectangle (bounds, 5.0f);
        }
    }
    else if (style == "icon")
    {
        if (active || pressed || hovered)
        {
            // Active takes precedence over pressed, and pressed over hovered. An idle icon button
            // has no background.
            g.setColour (active ? p.accentTint : pressed ? p.controlHover : p.controlHover.withAlpha (0.8f));
            g.fillRoundedRectangle (bounds, 7.0f);
        }
    }
    else if (style == "primary" || style == "danger")
    {
        // Disabled primary and danger buttons drop their colour entirely and use the plain control
        // fill with no outline. When enabled, they get a faint white edge at 0x1A alpha.
        if (enabled)
        {
            const auto base = style == "primary" ? p.accent : p.danger;
            g.setColour (pressed ? base.darker (0.15f) : hovered ? base.brighter (0.08f) : base);
            g.fillRoundedRectangle (bounds, 7.0f);
            g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0x1A));
            outlineRounded (g, bounds, 7.0f);
        }
        else
        {
            g.setColour (p.control);
            g.fillRoundedRectangle (bounds, 7.0f);
        }
    }
    else if (style == "ghost")
    {
        // Ghost buttons stay transparent at rest and whenever they are disabled.
        if (enabled && (hovered || pressed))
        {
            g.setColour (p.controlHover);
            g.fillRoundedRectangle (bounds, 7.0f);
        }
    }
    else
    {
        // This branch covers "secondary" and any unrecognised style. When disabled, both the fill
        // and the outline fade to 60% alpha.
        const auto fill = ! enabled ? p.control.withMultipliedAlpha (0.6f)
                          : pressed ? p.controlHover.darker (0.05f)
                          : hovered ? p.controlHover
                                    : p.control;
        g.setColour (fill);
        g.fillRoundedRectangle (bounds, 7.0f);
        g.setColour (enabled ? p.lineStrong : p.lineStrong.withMultipliedAlpha (0.6f));
        outlineRounded (g, bounds, 7.0f);
    }

    // Drawn after every style branch so the 2 px ring sits on top of any fill. It is inset 1 px so
    // the whole stroke stays inside the bounds.
    if (showsFocusOutline (button))
    {
        g.setColour (p.accent.withAlpha ((juce::uint8) 0xE6));
        g.drawRoundedRectangle (bounds.reduced (1.0f), 7.0f, 2.0f);
    }
}

juce::Font CorvaleLookAndFeel::getTextButtonFont (juce::TextButton& button, int)
{
    // Tab labels are half a point smaller than every other button label.
    return uiFont (getStyle (button) == "tab" ? 13.5f : 14.0f, FontWeight::semibold);
}

void CorvaleLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool hovered, bool)
{
    const auto& p = palette;
    const auto style = getStyle (button);
    const bool active = isActive (button);

    juce::Colour colour;
    // Disabled overrides every style. Tab, segment and ghost labels stay secondary unless the
    // button is active or hovered.
    if (! button.isEnabled())
        colour = p.textTertiary.withMultipliedAlpha (0.85f);
    else if (style == "primary" || style == "danger")
        colour = juce::Colours::white;
    else if (style == "icon")
        colour = active ? p.accent : hovered ? p.text : p.textSecondary;
    else if ((style == "tab" || style == "segment" || style == "ghost") && ! active && ! hovered)
        colour = p.textSecondary;
    else
        colour = p.text;

    const auto font = getTextButtonFont (button, button.getHeight());
    const auto text = button.getButtonText();
    const auto icon = button.getProperties()["icon"].toString();
    const int textWidth = text.isEmpty() ? 0 : (int) std::ceil (font.getStringWidthFloat (text));
    // The icon takes 16 px, plus an 8 px gap when there is text, and the whole block is centred
    // but never starts closer than 8 px to the left edge. For example, with width 120 and text 50
    // px wide: content is 74, x is 23, the icon sits at 23, the text starts at 47, and the text
    // box is 120 - 6 - 47 = 67 px wide.
    const int contentWidth = textWidth + (icon.isNotEmpty() ? 16 + (text.isNotEmpty() ? 8 : 0) : 0);
    int x = std::max (8, (button.getWidth() - contentWidth) / 2);

    if (icon.isNotEmpty())
    {
        // On an active tab only the icon turns accent; the label keeps the normal text colour.
        const auto iconColour = style == "tab" && active ? p.accent : colour;
        drawIcon (g, icon, juce::Rectangle<int> (x, button.getHeight() / 2 - 8, 16, 16).toFloat(), iconColour);
        x += text.isNotEmpty() ? 24 : 16;
    }

    g.setColour (colour);
    g.setFont (font);
    // One line with a minimum horizontal scale of 0.9, so an overlong label is squeezed by up to
    // 10% before it is shortened.
    g.drawFittedText (text, x, 0, std::max (0, button.getWidth() - 6 - x), button.getHeight(),
                      juce::Justification::centredLeft, 1, 0.9f);
}

void CorvaleLookAndFeel::drawToggleButton (juce::Graphics& g, juce::ToggleButton& button, bool hovered, bool)
{
    const auto& p = palette;
    const bool enabled = button.isEnabled();
    const bool on = button.getToggleState();
    const int width = button.getWidth(), height = button.getHeight();

    // The 36x20 switch track is pinned 2 px from the right edge. When the button is narrower than
    // 38 px, it is pinned at x 0 instead.
    const juce::Rectangle<float> track ((float) std::max (0, width - 38), (float) height / 2.0f - 10.0f, 36.0f, 20.0f);
    // The off track is translucent white on dark or black on light, going from 0.14 to 0.2 alpha
    // on hover. Disabled multiplies whatever colour results by 0.45.
    auto trackColour = on ? p.accent
                          : (p.isDark ? juce::Colours::white : juce::Colours::black).withAlpha (hovered ? 0.2f : 0.14f);
    if (! enabled)
        trackColour = trackColour.withMultipliedAlpha (0.45f);
    g.setColour (trackColour);
    g.fillRoundedRectangle (track, 10.0f);

    // The knob is inset 2 px inside the track: off puts it at track x + 2, on at track right - 18,
    // which is track x + 18.
    const juce::Rectangle<float> knob (on ? track.getRight() - 18.0f : track.getX() + 2.0f, track.getY() + 2.0f, 16.0f, 16.0f);
    juce::Path knobShape;
    knobShape.addEllipse (knob);
    juce::DropShadow (juce::Colour (0x40000000), 3, { 0, 1 }).drawForPath (g, knobShape);
    g.setColour (juce::Colours::white.withAlpha (enabled ? (juce::uint8) 0xFF : (juce::uint8) 0xB2));
    g.fillPath (knobShape);

    // The label area leaves 52 px on the right: 40 for the switch plus a 12 px gap.
    const juce::Rectangle<int> label (0, 0, std::max (0, width - 40 - 12), height);
    const auto titleColour = enabled ? p.text : p.textTertiary;
    const auto title = button.getButtonText();
    const auto description = button.getProperties()["description"].toString();
    // Without a "description" property, the title is centred vertically. With one, the title sits
    // at the bottom of the top half and the description starts 2 px below the middle; at height 44
    // that is rows 0 to 21 for the title and from 24 for the description.
    if (description.isEmpty())
    {
        CorvaleTheme::drawTruncatedText (g, label, title, uiFont (14.0f, FontWeight::semibold), titleColour,
                                         juce::Justification::centredLeft);
        return;
    }
    const int half = height / 2;
    CorvaleTheme::drawTruncatedText (g, label.withHeight (std::max (0, half - 1)), title,
                                     uiFont (14.0f, FontWeight::semibold), titleColour, juce::Justification::bottomLeft);
    CorvaleTheme::drawTruncatedText (g, label.withTop (half + 2), description, uiFont (12.5f), p.textSecondary,
                                     juce::Justification::topLeft);
}

void CorvaleLookAndFeel::drawLinearSlider (juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                                           float minSliderPos, float maxSliderPos,
                                           const juce::Slider::SliderStyle style, juce::Slider& slider)
{
    // Only horizontal linear sliders are custom-drawn; every other style is delegated to
    // LookAndFeel_V4.
    if (style != juce::Slider::LinearHorizontal)
    {
        LookAndFeel_V4::drawLinearSlider (g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos, style, slider);
        return;
    }

    const auto& p = palette;
    const float middle = (float) y + (float) height / 2.0f;
    g.setColour ((p.isDark ? juce::Colours::white : juce::Colours::black).withAlpha ((juce::uint8) 0x1A));
    // A 4 px full-width track, then the filled part from x up to sliderPos. A thumb left of x
    // gives zero fill width.
    g.fillRoundedRectangle ((float) x, middle - 2.0f, (float) width, 4.0f, 2.0f);

    g.setColour (slider.isEnabled() ? p.accent : p.textTertiary);
    g.fillRoundedRectangle ((float) x, middle - 2.0f, std::max (0.0f, sliderPos - (float) x), 4.0f, 2.0f);

    juce::Path thumb;
    thumb.addEllipse (juce::Rectangle<float> (16.0f, 16.0f).withCentre ({ sliderPos, middle }));
    juce::DropShadow (juce::Colour (0x59000000), 4, { 0, 1 }).drawForPath (g, thumb);
    g.setColour (juce::Colours::white);
    g.fillPath (thumb);
}

juce::Label* CorvaleLookAndFeel::createSliderTextBox (juce::Slider& slider)
{
    auto* label = LookAndFeel_V4::createSliderTextBox (slider);
    const auto font = CorvaleTheme::monoFont (12.5f);
    const auto justification = juce::Justification::centredRight;
    // The label is restyled and repainted only when its font or justification differs from the
    // mono, right-aligned style.
    if (label->getFont() != font || label->getJustificationType() != justification)
    {
        label->setFont (font);
        label->setJustificationType (justification);
        label->repaint();
    }
    return label;
}

juce::Font CorvaleLookAndFeel::getPopupMenuFont()
{
    return uiFont (14.0f);
}

void CorvaleLookAndFeel::drawComboBox (juce::Graphics& g, int width, int height, bool isButtonDown, int, int, int, int,
                                       juce::ComboBox& box)
{
    const auto& p = palette;
    const bool enabled = box.isEnabled();
    const juce::Rectangle<float> bounds (0.0f, 0.0f, (float) width, (float) height);

    g.setColour (enabled ? (isButtonDown ? p.controlHover : p.control) : p.control.withMultipliedAlpha (0.6f));
    g.fillRoundedRectangle (bounds, 7.0f);
    // orChild is true, so the combo box shows the accent outline while focus is on any of its
    // children, not only on the box itself.
    g.setColour (showsFocusOutline (box, true) ? p.accent : p.lineStrong);
    outlineRounded (g, bounds, 7.0f);

    // The chevron is 9 px wide and 5 px tall, centred vertically, starting 24.5 px from the right
    // edge.
    const float left = (float) width - 24.5f, top = ((float) height - 5.0f) / 2.0f;
    juce::Path chevron;
    chevron.startNewSubPath (left, top);
    chevron.lineTo (left + 4.5f, top + 5.0f);
    chevron.lineTo (left + 9.0f, top);
    g.setColour (enabled ? p.textSecondary : p.textTertiary);
    g.strokePath (chevron, juce::PathStrokeType (1.6f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

juce::Font CorvaleLookAndFeel::getComboBoxFont (juce::ComboBox&)
{
    return uiFont (14.0f);
}

void CorvaleLookAndFeel::positionComboBoxText (juce::ComboBox& box, juce::Label& label)
{
    // Inset 4 px on the left and 1 px top and bottom; the right edge at width - 32 keeps the text
    // clear of the chevron that starts at width - 24.5.
    label.setBounds (4, 1, box.getWidth() - 36, box.getHeight() - 2);
    label.setFont (getComboBoxFont (box));
}

void CorvaleLookAndFeel::drawIcon (juce::Graphics& g, const juce::String& name, juce::Rectangle<float> area,
                                   juce::Colour colour)
{
    // Every icon coordinate is a fraction of the largest square centred in the area. For example,
    // a 20x16 area gives s 16 and a square starting 2 px in, and pt (0.5, 0.5) is the centre.
    const float s = std::min (area.getWidth(), area.getHeight());
    const auto square = juce::Rectangle<float> (s, s).withCentre (area.getCentre());
    const float ox = square.getX(), oy = square.getY();
    auto pt = [&] (float fx, float fy) { return juce::Point<float> (ox + fx * s, oy + fy * s); };
    auto rect = [&] (float fx, float fy, float fw, float fh) { return juce::Rectangle<float> (ox + fx * s, oy + fy * s, fw * s, fh * s); };
    auto line = [&] (juce::Path& path, float x1, float y1, float x2, float y2)
    {
        path.startNewSubPath (pt (x1, y1));
        path.lineTo (pt (x2, y2));
    };
    auto polyline = [&] (juce::Path& path, std::initializer_list<juce::Point<float>> points, bool closed)
    {
        bool first = true;
        for (auto point : points)
        {
            const auto at = pt (point.x, point.y);
            if (first)
                path.startNewSubPath (at);
            else
                path.lineTo (at);
            first = false;
        }
        if (closed)
            path.closeSubPath();
    };

    juce::Path path;
    bool filled = false;
    const auto centre = square.getCentre();

    if (name == "connect")
    {
        path.addRoundedRectangle (rect (0.27f, 0.06f, 0.46f, 0.88f), 0.10f * s);
        line (path, 0.43f, 0.80f, 0.57f, 0.80f);
    }
    else if (name == "takes")
    {
        path.addRoundedRectangle (rect (0.08f, 0.14f, 0.84f, 0.72f), 0.12f * s);
        const float xs[] = { 0.26f, 0.38f, 0.50f, 0.62f, 0.74f };
        const float reach[] = { 0.14f, 0.26f, 0.10f, 0.22f, 0.12f };
        for (int i = 0; i < 5; ++i)
            line (path, xs[i], 0.5f - reach[i], xs[i], 0.5f + reach[i]);
    }
    else if (name == "live")
    {
        path.addRoundedRectangle (rect (0.35f, 0.06f, 0.30f, 0.52f), 0.15f * s);
        path.startNewSubPath (pt (0.20f, 0.44f));
        path.cubicTo (pt (0.20f, 0.80f), pt (0.80f, 0.80f), pt (0.80f, 0.44f));
        line (path, 0.50f, 0.76f, 0.50f, 0.94f);
        line (path, 0.34f, 0.94f, 0.66f, 0.94f);
    }
    else if (name == "settings")
    {
        // Eight spokes at 45-degree steps. Angle 0 gives direction (0, -1), pointing up because y
        // grows downward. Each spoke runs from radius 0.30s to 0.44s, just outside the 0.28s
        // radius of the outer ring.
        for (int i = 0; i < 8; ++i)
        {
            const float angle = juce::MathConstants<float>::pi / 4.0f * (float) i;
            const auto direction = juce::Point<float> (std::sin (angle), -std::cos (angle));
            path.startNewSubPath (centre + direction * (0.30f * s));
            path.lineTo (centre + direction * (0.44f * s));
        }
        path.addEllipse (juce::Rectangle<float> (0.56f * s, 0.56f * s).withCentre (centre));
        path.addEllipse (juce::Rectangle<float> (0.24f * s, 0.24f * s).withCentre (centre));
    }
    else if (name == "remote")
    {
        const auto globe = rect (0.08f, 0.08f, 0.84f, 0.84f);
        const float d = globe.getWidth();
        path.addEllipse (globe);
        // The inner ellipse is 0.46 of the globe's width and starts 0.27 in, which centres it
        // horizontally (0.27 + 0.23 = 0.5).
        path.addEllipse (globe.getX() + 0.27f * d, globe.getY(), 0.46f * d, d);
        line (path, 0.08f, 0.50f, 0.92f, 0.50f);
    }
    else if (name == "refresh")
    {
        // The arc sweeps from 0.5 rad to just short of a full turn, leaving a gap near the top.
        // The open polyline after it is placed near that gap.
        path.addCentredArc (centre.x, centre.y, 0.34f * s, 0.34f * s, 0.0f, 0.5f,
                            juce::MathConstants<float>::twoPi - 0.1f, true);
        polyline (path, { { 0.62f, 0.08f }, { 0.70f, 0.24f }, { 0.53f, 0.30f } }, false);
    }
    else if (name == "play")
    {
        polyline (path, { { 0.26f, 0.14f }, { 0.26f, 0.86f }, { 0.86f, 0.50f } }, true);
        filled = true;
    }
    else if (name == "stop")
    {
        path.addRoundedRectangle (rect (0.22f, 0.22f, 0.56f, 0.56f), 0.08f * s);
        filled = true;
    }
    else if (name == "drag")
    {
        // Six dots in two columns of three.
        for (float x : { 0.30f, 0.58f })
            for (float y : { 0.18f, 0.45f, 0.72f })
                path.addEllipse (rect (x, y, 0.14f, 0.14f));
        filled = true;
    }
    else if (name == "folder")
    {
        polyline (path, { { 0.08f, 0.26f }, { 0.38f, 0.26f }, { 0.48f, 0.36f }, { 0.92f, 0.36f }, { 0.92f, 0.82f }, { 0.08f, 0.82f } }, true);
    }
    else if (name == "copy")
    {
        path.addRoundedRectangle (rect (0.30f, 0.30f, 0.58f, 0.58f), 0.10f * s);
        polyline (path, { { 0.70f, 0.18f }, { 0.70f, 0.12f }, { 0.12f, 0.12f }, { 0.12f, 0.70f }, { 0.18f, 0.70f } }, false);
    }
    else
    {
        // An unknown icon name draws a plain circle instead of nothing.
        path.addEllipse (rect (0.20f, 0.20f, 0.60f, 0.60f));
    }

    g.setColour (colour);
    // Only play, stop and drag set filled; every other shape is stroked with iconStroke.
    if (filled)
        g.fillPath (path);
    else
        g.strokePath (path, iconStroke (s));
}
} // namespace corvale
