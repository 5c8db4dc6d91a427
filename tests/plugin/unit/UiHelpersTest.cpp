/*
 * Checks the editor's small helpers. It covers the text shown for network and take routes,
 * one-line cleaning of names, number and duration formats, label splitting, card layout, style
 * properties, chip drawing and QR images. It ends with an engine request to a port where nothing
 * listens. Most tests run a table of inputs and expected text through one helper. The drawing
 * tests paint into an in-memory image and read pixels back. The last test binds a loopback socket,
 * reads its port and closes it, so the request has nowhere to connect.
 */
#include "plugin/editor/UiHelpers.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

namespace corvale
{
namespace
{
TEST (UiHelpers, NetworkRouteText)
{
    // Route types match regardless of case. An empty type or "Unknown" reads as no route, and an
    // unrecognised type is shown as given.
    const std::pair<const char*, const char*> cases[] = {
        { "", "No route yet" }, { "Unknown", "No route yet" }, { "USB_Cable", "USB tether" },
        { "usb_cable", "USB tether" }, { "phone_hotspot", "Hotspot" }, { "wifi_lan", "Wi-Fi" },
        { "LAN", "Wi-Fi" }, { "ethernet", "ethernet" },
    };
    for (const auto& [type, text] : cases)
        EXPECT_EQ (describeNetworkRoute (type), text) << type;
}

TEST (UiHelpers, TakeRouteText)
{
    // Here remote_p2p matches only in lower case, while the Wi-Fi spellings match in any case.
    // Empty means Local, and unknown methods pass through unchanged.
    const std::pair<const char*, const char*> cases[] = {
        { "remote_p2p", "Remote Session" }, { "Remote_P2P", "Remote_P2P" }, { "usb", "USB" },
        { "WiFi", "Wi-Fi" }, { "wi-fi", "Wi-Fi" }, { "lan_http", "Wi-Fi" }, { "bluetooth", "bluetooth" },
        { "", "Local" },
    };
    for (const auto& [method, text] : cases)
    {
        TakeInfo take;
        take.transferMethod = method;
        EXPECT_EQ (describeTakeRoute (take), text) << method;
    }
}

// Names from outside, drawn on one line by the rule the engine cleans them with.
TEST (UiHelpers, OneLineTextShowsNamesAsTheEngineCleansThem)
{
    // Both sides are decoded from UTF-8 before comparison, so the test compares strings, not byte
    // arrays.
    const auto utf8 = [] (const char* bytes) { return juce::String::fromUTF8 (bytes); };
    const std::pair<const char*, const char*> rows[] = {
        { "Pixel 8", "Pixel 8" },
        { "\xe2\x80\xae" "enohP s'ecilA" "\xe2\x80\xac\xe2\x80\x8b\xe2\x81\xa6", "enohP s'ecilA" },
        { "Pixel\n\x1b[31mEvil\xe2\x80\xa8\xc2\x85", "Pixel[31mEvil" },
        { "B\xe2\x81\xa0o\xc2\xad" "b\xf3\xa0\x81\x81", "Bob" },
        { "Ana \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb \xe2\x9d\xa4\xef\xb8\x8f",
          "Ana \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb \xe2\x9d\xa4\xef\xb8\x8f" },
        { "\xe2\x80\x8d\xef\xb8\x8fx", "x" },
        { "", "" },
    };
    for (const auto& [text, shown] : rows)
        EXPECT_EQ (oneLineText (utf8 (text)), utf8 (shown)) << shown;
}

TEST (UiHelpers, NumberFormats)
{
    // Rates at or below zero show a dash. Other rates show in kHz with one decimal only when not
    // whole: 44100 gives 44.1, and 22050 rounds up to 22.1.
    const std::pair<int, const char*> rates[] = { { 0, "-" }, { -5, "-" }, { 48000, "48 kHz" }, { 96000, "96 kHz" },
                                                  { 44100, "44.1 kHz" }, { 22050, "22.1 kHz" } };
    for (const auto& [rate, text] : rates)
        EXPECT_EQ (formatKilohertz (rate), text) << rate;

    // Negative times clamp to zero. Without tenths the seconds are truncated, so 59.96 gives 0:59.
    // With tenths they round, so 59.96 carries to 1:00.0. Minutes never roll into hours, so 3725.5
    // gives 62:05.
    struct Duration { double seconds; bool tenths; const char* text; };
    const Duration durations[] = {
        { -3.0, false, "0:00" }, { -3.0, true, "0:00.0" }, { 75.04, false, "1:15" }, { 75.04, true, "1:15.0" },
        { 59.96, true, "1:00.0" }, { 59.96, false, "0:59" }, { 3725.5, false, "62:05" }, { 9.94, true, "0:09.9" },
    };
    for (const auto& d : durations)
        EXPECT_EQ (formatDuration (d.seconds, d.tenths), d.text) << d.seconds << " " << d.tenths;

    EXPECT_EQ (separatorText(), juce::String::fromUTF8 ("  \xc2\xb7  "));
    // Both calls give the same address, so separatorText returns a reference to one shared string.
    EXPECT_EQ (&separatorText(), &separatorText());
}

TEST (UiHelpers, LabelValuesAndCardLayout)
{
    // Splits at the first colon and trims both sides. Text without a colon becomes a value under
    // the label Host.
    EXPECT_EQ (splitLabelValue ("Wi-Fi: 192.168.1.20"), std::make_pair (juce::String ("Wi-Fi"), juce::String ("192.168.1.20")));
    EXPECT_EQ (splitLabelValue ("a: b: c"), std::make_pair (juce::String ("a"), juce::String ("b: c")));
    EXPECT_EQ (splitLabelValue ("10.0.0.2"), std::make_pair (juce::String ("Host"), juce::String ("10.0.0.2")));

    juce::Rectangle<int> title;
    // A 300x200 card at (10,10) is inset by 20 on each side. The title takes the top 40 (y 30 to
    // 70) and the content starts 16 lower, at 86, running to 190.
    EXPECT_EQ (cardContentArea ({ 10, 10, 300, 200 }, &title), juce::Rectangle<int> (30, 86, 260, 104));
    EXPECT_EQ (title, juce::Rectangle<int> (30, 30, 260, 40));
    // A card 70 high has only 30 inside, all taken by a title shrunk to 30. The content is left
    // empty at y 50.
    EXPECT_EQ (cardContentArea ({ 0, 0, 100, 70 }, &title), juce::Rectangle<int> (20, 50, 60, 0));
    EXPECT_EQ (title.getHeight(), 30);
    // A card 30 wide leaves -10 after its insets, and the width clamps at 0.
    EXPECT_EQ (cardContentArea ({ 0, 0, 30, 30 }).getWidth(), 0);
}

TEST (UiHelpers, StyleProperties)
{
    juce::TextButton button;
    setStyleProperties (button, "primary", juce::String ("play"));
    // A call without an icon sets only the style and leaves the earlier icon property in place.
    setStyleProperties (button, "ghost");
    EXPECT_EQ (button.getProperties()["style"].toString(), "ghost");
    EXPECT_EQ (button.getProperties()["icon"].toString(), "play") << "no icon given: unchanged";
}

TEST (UiHelpers, ChipTakesItsSpace)
{
    juce::Image image (juce::Image::ARGB, 200, 40, true);
    juce::Graphics g (image);
    juce::Rectangle<int> area (0, 0, 200, 40);
    // drawChip paints at the left of area and takes the chip's width plus a 6 gap off it. The chip
    // width is the semibold 12-point label width, rounded up, plus 16.
    drawChip (g, area, "v1.3.0", juce::Colours::transparentBlack);
    const int w = (int) std::ceil (CorvaleTheme::uiFont (12.0f, CorvaleTheme::FontWeight::semibold).getStringWidthFloat ("v1.3.0")) + 16;
    EXPECT_EQ (area, juce::Rectangle<int> (w + 6, 0, 200 - w - 6, 40));
    // With a transparent colour passed, the chip body shows the current palette's control colour.
    EXPECT_EQ (image.getPixelAt (2, 20).getARGB(), CorvaleTheme::currentPalette().control.getARGB());
    EXPECT_EQ (image.getPixelAt (2, 5).getAlpha(), 0) << "22 high, centred";

    // An area 10 wide cannot hold the chip, and it is used up to zero width.
    juce::Rectangle<int> tight (0, 0, 10, 40);
    drawChip (g, tight, "Wi-Fi", juce::Colours::green);
    EXPECT_EQ (tight.getWidth(), 0);
}

TEST (UiHelpers, QrImage)
{
    // 300 bytes of JSON in byte mode: version 13 (69 modules) at MEDIUM, plus the margin.
    juce::String payload = "{\"type\":\"desktop_pairing\",\"pad\":\"";
    // Pads to 298 characters so that the closing two make exactly 300.
    while (payload.length() < 298)
        payload << "x";
    payload << "\"}";
    ASSERT_EQ (payload.length(), 300);
    const auto image = makeQrImage (payload);
    // 69 modules plus a margin of 2 on each side give 73 pixels, one pixel per module.
    EXPECT_EQ (image.getWidth(), 73);
    EXPECT_EQ (image.getHeight(), 73);
    EXPECT_EQ (image.getFormat(), juce::Image::RGB);
    EXPECT_EQ (image.getPixelAt (0, 0).getARGB(), 0xFFFFFFFF);
    EXPECT_EQ (image.getPixelAt (1, 72).getARGB(), 0xFFFFFFFF);
    // With the 2-pixel margin, (2,2) is the finder pattern's first dark module and (3,3) the light
    // ring inside it.
    EXPECT_EQ (image.getPixelAt (2, 2).getARGB(), 0xFF000000) << "finder pattern corner";
    EXPECT_EQ (image.getPixelAt (3, 3).getARGB(), 0xFFFFFFFF) << "finder pattern ring";

    // A payload beyond the largest capacity throws instead of returning an image.
    EXPECT_THROW (makeQrImage (juce::String::repeatedString ("x", 2400)), std::exception) << "over 2,331 bytes";
}

TEST (UiHelpers, ReadUrlFromNothingListening)
{
    // A port we bound and closed: nothing listens there.
    const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    // The zeroed address leaves port 0, so the system picks a free port, which getsockname then
    // reads back.
    ASSERT_EQ (::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)), 0);
    socklen_t length = sizeof (address);
    ::getsockname (fd, reinterpret_cast<sockaddr*> (&address), &length);
    ::close (fd);

    const auto started = juce::Time::getMillisecondCounterHiRes();
    const int port = ntohs (address.sin_port);
    EngineRequest request;
    request.path = "/api/v1/status";
    // A refused connection gives empty reply text rather than an error.
    EXPECT_EQ (replyText (sendEngineRequest (request, port)), "");
    // The failure must be quick: well under a connect timeout.
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - started, 1500.0);
}
} // namespace
} // namespace corvale
