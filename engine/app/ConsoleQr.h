#pragma once

#include <qrcodegen.hpp>

#include <string>

namespace corvale
{
// The console picture of a QR code: a two-module light border on every side, each module
// two spaces wide on a black or white ANSI background, one line per row, then an empty line.
std::string renderConsoleQr (const qrcodegen::QrCode& code);

// `text` encoded at level LOW (versions 1-40, automatic mask, level boost) and rendered as
// above. Throws qrcodegen::data_too_long when the text does not fit any version.
std::string consoleQrForText (const std::string& text);
} // namespace corvale
