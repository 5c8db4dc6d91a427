// The one place where the editor's font families meet the fonts it carries. "Segoe UI"
// and "Consolas" are not on Linux desktops and JUCE matches family names exactly, so the
// editor draws with Open Sans and DejaVu Sans Mono embedded in the plug-in instead.
#include "plugin/editor/Theme.h"

#include "CorvaleBinaryData.h"

namespace corvale::CorvaleTheme
{
namespace
{
struct EmbeddedFace
{
    const char* family; // as the editor names it
    const char* style;
    const char* data;
    int size;
};

const EmbeddedFace faces[] = {
    { "Segoe UI", "Regular", CorvaleBinaryData::OpenSansRegular_ttf, CorvaleBinaryData::OpenSansRegular_ttfSize },
    { "Segoe UI", "Semibold", CorvaleBinaryData::OpenSansSemibold_ttf, CorvaleBinaryData::OpenSansSemibold_ttfSize },
    { "Segoe UI", "Bold", CorvaleBinaryData::OpenSansBold_ttf, CorvaleBinaryData::OpenSansBold_ttfSize },
    { "Consolas", "Regular", CorvaleBinaryData::DejaVuSansMono_ttf, CorvaleBinaryData::DejaVuSansMono_ttfSize },
};

juce::Typeface::Ptr typefaceFor (const juce::String& family, const juce::String& style)
{
    static const auto typefaces = []
    {
        std::vector<juce::Typeface::Ptr> made;
        for (const auto& face : faces)
            made.push_back (juce::Typeface::createSystemTypefaceFor (face.data, (size_t) face.size));
        return made;
    }();

    for (size_t i = 0; i < std::size (faces); ++i)
        if (family == faces[i].family && style == faces[i].style)
            return typefaces[i];
    return nullptr;
}

juce::Font fontFor (const juce::String& family, const juce::String& style, float height)
{
    if (auto typeface = typefaceFor (family, style))
        return juce::Font (typeface).withHeight (height);
    return juce::Font (family, style, height);
}
} // namespace

juce::Font uiFont (float height, FontWeight weight)
{
    const char* style = weight == FontWeight::bold ? "Bold" : weight == FontWeight::semibold ? "Semibold" : "Regular";
    return fontFor ("Segoe UI", style, height);
}

juce::Font monoFont (float height)
{
    return fontFor ("Consolas", "Regular", height);
}
} // namespace corvale::CorvaleTheme
