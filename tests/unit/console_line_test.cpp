// The transcript as a terminal shows it: pure text, a table of cases.
#include "platform/console_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ConsoleLine, TextIsCutInTheMiddleToFitTheColumns) {
  struct Case {
    std::string text;
    size_t columns;
    std::string fitted;
  } cases[] = {
      {"Processing d/a.z ... ", 40, "Processing d/a.z ... "},
      {"Processing some/long/path/name.pdf ... ", 20, "Proce...ame.pdf ... "},
      {"abcdefghij", 8, "abcdefgh"}, // too narrow for both ends: the start
      // A CJK character takes two columns, and is never cut in half.
      {"\xe6\x8a\xa5\xe5\x91\x8a\xe6\x8a\xa5\xe5\x91\x8a\xe6\x8a\xa5\xe5\x91\x8a.pdf", 12,
       "\xe6\x8a\xa5..." + std::string("\xe5\x91\x8a.pdf")},
  };
  for (const Case& c : cases) {
    std::string fitted = fitToColumns(c.text, c.columns);
    EXPECT_EQ(fitted, c.fitted) << c.text;
    EXPECT_LE(columnsOf(fitted.data(), fitted.size()), c.columns) << c.text;
  }
}

// Replays what the terminal is sent on a screen of `width` columns that
// does not wrap: the line the cursor is on at the end.
std::string lastRow(const std::string& sent) {
  std::string row;
  size_t column = 0;
  for (char c : sent) {
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      row.clear();
      column = 0;
    } else {
      if (column < row.size())
        row[column] = c;
      else
        row.push_back(c);
      ++column;
    }
  }
  return row.substr(0, row.find_last_not_of(' ') + 1);
}

TEST(ConsoleLine, TheUnfinishedLineFitsAndAFinishedOneIsWhole) {
  ScreenLine line;
  std::string sent;
  const char clear[] = "\r                                        "
                       "                                     \r";
  drawOnTerminal(&line, clear, sizeof clear - 1, 20, &sent);
  std::string processing = "Processing a/very/long/path/to/a.z ... ";
  drawOnTerminal(&line, processing.data(), processing.size(), 20, &sent);
  EXPECT_EQ(lastRow(sent), "Proce.../to/a.z ...");
  // Nothing ever reaches the last column: no wrapping.
  EXPECT_EQ(sent.find("                   "), std::string::npos);
  sent.clear();
  drawOnTerminal(&line, "Ok.\n", 4, 20, &sent);
  EXPECT_EQ(sent, "\r" + processing + "Ok.\n");
  // A report takes the unfinished line's place, which comes back after it.
  sent.clear();
  drawOnTerminal(&line, processing.data(), processing.size(), 20, &sent);
  std::string report;
  clearDrawnLine(&line, 20, &report);
  report += "quarvel: report\n";
  redrawLine(&line, 20, &report);
  EXPECT_EQ(lastRow(sent + report), "Proce.../to/a.z ...");
}

} // namespace
