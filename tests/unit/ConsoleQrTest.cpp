/*
 * Checks that renderConsoleQr prints a QR symbol as rows of two-space coloured cells with a
 * two-cell light border and one blank line at the end. It also checks that consoleQrForText picks
 * the smallest version at level LOW. parseCells turns the printed text back into a grid of
 * booleans, so each test can compare cell by cell with the symbol's modules.
 */
#include "engine/app/ConsoleQr.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

using namespace corvale;

namespace
{
const std::string dark = "\x1b[40m  \x1b[0m";
const std::string light = "\x1b[47m  \x1b[0m";

// The console text back as rows of cells (true = dark); fails on any other text.
std::vector<std::vector<bool>> parseCells (const std::string& text)
{
    std::vector<std::vector<bool>> rows;
    std::istringstream lines (text);
    std::string line;
    // Parsing stops at the first empty line, so the blank line after the last row ends the grid.
    while (std::getline (lines, line) && ! line.empty())
    {
        std::vector<bool> row;
        // Both cell strings have the same length, so stepping by one cell width walks the row cell
        // by cell. A short leftover fails the check below.
        for (std::size_t at = 0; at < line.size(); at += dark.size())
        {
            const auto cell = line.substr (at, dark.size());
            EXPECT_TRUE (cell == dark || cell == light) << "row " << rows.size() << " offset " << at;
            row.push_back (cell == dark);
        }
        rows.push_back (row);
    }
    return rows;
}

TEST (ConsoleQr, VersionOneSymbolPrintsTwentyFiveByTwentyFive)
{
    const auto code = qrcodegen::QrCode::encodeText ("Corvale", qrcodegen::QrCode::Ecc::LOW);
    ASSERT_EQ (code.getSize(), 21);

    const auto text = renderConsoleQr (code);
    ASSERT_GE (text.size(), 2u);
    EXPECT_EQ (text.substr (text.size() - 2), "\n\n"); // the last row, then one empty line

    const auto rows = parseCells (text);
    ASSERT_EQ (rows.size(), 25u);
    for (int y = 0; y < 25; ++y)
    {
        ASSERT_EQ (rows[y].size(), 25u) << y;
        for (int x = 0; x < 25; ++x)
        {
            // A 21-module symbol plus two light cells on each side gives 25. Cells 0–1 and 23–24
            // are border, and cell (2,2) maps to module (0,0).
            const bool border = x < 2 || y < 2 || x > 22 || y > 22;
            EXPECT_EQ (rows[y][x], border ? false : code.getModule (x - 2, y - 2)) << x << "," << y;
        }
    }
}

TEST (ConsoleQr, TextIsEncodedAtLevelLowWithBoost)
{
    // 17 bytes are the most that version 1 holds at level LOW.
    const std::string text = "0123456789abcdefg";
    const auto expected = qrcodegen::QrCode::encodeText (text.c_str(), qrcodegen::QrCode::Ecc::LOW);
    EXPECT_EQ (expected.getVersion(), 1);
    EXPECT_EQ (consoleQrForText (text), renderConsoleQr (expected));
    // Eighteen bytes overflow version 1, so version 2 is used: 25 modules plus the four border
    // cells give 29 rows.
    EXPECT_EQ (parseCells (consoleQrForText (std::string (18, 'x'))).size(), 29u); // one byte more: version 2
    // Three thousand bytes are more than the largest version holds at level LOW.
    EXPECT_THROW (consoleQrForText (std::string (3000, 'x')), qrcodegen::data_too_long);
}
} // namespace
