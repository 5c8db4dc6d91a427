/*
 * Turns a QR code into text for an ANSI-colour terminal, and encodes text at the lowest
 * error-correction level first when asked. consoleQrForText encodes and then hands the symbol to
 * renderConsoleQr, which draws it.
 */
#include "engine/app/ConsoleQr.h"

namespace corvale
{
namespace
{
constexpr int quietZone = 2;
constexpr const char* darkCell = "\x1b[40m  \x1b[0m";
constexpr const char* lightCell = "\x1b[47m  \x1b[0m";
} // namespace

std::string renderConsoleQr (const qrcodegen::QrCode& code)
{
    const int size = code.getSize();
    std::string text;
    // Rows and columns both run from -quietZone to size + quietZone - 1. A 21-module symbol
    // therefore draws as 25 rows of 25 cells.
    for (int y = -quietZone; y < size + quietZone; ++y)
    {
        // getModule reports light outside the symbol, which draws the border.
        for (int x = -quietZone; x < size + quietZone; ++x)
            text += code.getModule (x, y) ? darkCell : lightCell;
        text += '\n';
    }
    text += '\n';
    return text;
}

std::string consoleQrForText (const std::string& text)
{
    return renderConsoleQr (qrcodegen::QrCode::encodeText (text.c_str(), qrcodegen::QrCode::Ecc::LOW));
}
} // namespace corvale
