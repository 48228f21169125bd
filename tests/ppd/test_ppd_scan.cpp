// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The PPD text scan over memory: which keyword and marker lines become entries of the
// first section, how values and keywords are cut, and how long lines arrive in pieces.
#include <gtest/gtest.h>

#include <string>

#include "ppd_scan.h"

namespace {

using namespace std::string_literals;
using qv::ppd_scan::kMaxPiece;
using qv::ppd_scan::read_line;
using qv::ppd_scan::scan_text;

// `accepted` counts recognised lines, not entries in the text; the two part ways once the section
// is full. `text` is a std::string so that it can hold a NUL.
struct LineCase {
  const char *what;
  std::string text;
  std::string entries;
  long accepted;
};

// In the row with '*' inside the keyword, the keyword becomes QVMaxCopies, 11 characters, and the
// value search starts 11 characters after the leading '*'. The dropped '*' took one of those
// places, so the search starts at the final "s" and runs to the quote, giving "s: ". In marker
// rows a second blank stays in the keyword, which then matches nothing in the table.
const LineCase kLineCases[] = {
    {"quoted value", "*QVMaxCopies: \"999\"\n", "QVMaxCopies=999;", 1},
    {"bare value", "*QVMaxCopies:999\n", "QVMaxCopies=999;", 1},
    {"blanks and colons around", "*QVMaxCopies ::  \"999\"\n", "QVMaxCopies=999;", 1},
    {"no colon at all", "*QVMaxCopies \"999\"\n", "QVMaxCopies=999;", 1},
    {"tab before the value", "*QVMaxCopies:\t\"999\"\n", "QVMaxCopies=999;", 1},
    {"trailing blanks stay", "*QVMaxCopies: 999  \n", "QVMaxCopies=999  ;", 1},
    {"carriage return dropped", "*QVMaxCopies: 999\r\n", "QVMaxCopies=999;", 1},
    {"text after the closing quote", "*QVMaxCopies: \"999\" pages\n", "QVMaxCopies=999;", 1},
    {"empty quotes", "*QVMaxCopies: \"\"\n", "", 0},
    {"no value", "*QVMaxCopies:\n", "", 0},
    {"no value, end of text", "*QVMaxCopies:", "", 0},
    {"last line without newline", "*QVMaxCopies: \"999", "QVMaxCopies=999;", 1},
    {"'*' inside the keyword is dropped; the value is counted from the keyword length",
     "*Q*VMaxCopies: \"5\"\n", "QVMaxCopies=s: ;", 1},
    {"keyword outside the table", "*PageSize A4: \"<</PageSize[595 842]>>setpagedevice\"\n", "", 0},
    {"keyword matched case-sensitively", "*qvmaxcopies: \"9\"\n", "", 0},
    {"line not starting with '*'", " *QVMaxCopies: \"9\"\n", "", 0},
    {"lone '*'", "*\n", "", 0},
    {"PPD comment", "*% QVMaxCopies: \"9\"\n", "", 0},
    {"NUL ends the line", "*QVMaxCopies: \"9\0 9\"\n"s, "QVMaxCopies=9;", 1},
    {"keyword twice, file order", "*QVMaxCopies: \"1\"\n*QVMaxGutter: \"2\"\n*QVMaxCopies: \"3\"\n",
     "QVMaxCopies=1;QVMaxGutter=2;QVMaxCopies=3;", 3},
    {"PPD values keep their ';'", "*QVTblSubstitute: \"A4;Letter\"\n", "QVTblSubstitute=A4;Letter;", 1},

    {"marker", "*%QVUIValue: QVMaxGutter(20)\n", "QVMaxGutter=20;", 1},
    {"marker, blank before '('", "*%QVUIValue:QVMaxGutter (20 mm)\n", "QVMaxGutter=20 mm;", 1},
    {"marker, empty parentheses", "*%QVUIValue: QVMaxGutter()\n", "", 0},
    {"marker without '('", "*%QVUIValue: QVMaxGutter\n", "", 0},
    {"marker without ')'", "*%QVUIValue: QVMaxGutter(20\n", "QVMaxGutter=20;", 1},
    {"marker without ')', carriage return", "*%QVUIValue: QVMaxGutter(20\r\n", "QVMaxGutter=20;", 1},
    {"marker, nothing after the colon", "*%QVUIValue:\n", "", 0},
    {"marker, value stops at ')'", "*%QVUIValue: QVMaxGutter(2)0)\n", "QVMaxGutter=2;", 1},
    {"marker, one blank after each character dropped", "*%QVUIValue: Q V M a x G u t t e r(7)\n",
     "QVMaxGutter=7;", 1},
    {"marker, one '*' before a character dropped", "*%QVUIValue: *QVMax*Gutter(7)\n",
     "QVMaxGutter=7;", 1},
    {"marker, second blank kept", "*%QVUIValue: QVMaxGutter  (7)\n", "", 0},
    {"marker, ':' is a keyword character", "*%QVUIValue: QVMaxGutter:(7)\n", "", 0},
    {"marker, keyword ends at the line end", "*%QVUIValue: QVMaxGutter \n", "", 0},
    {"marker-like keyword line", "*%QVUIValu: QVMaxGutter(7)\n", "", 0},
};

// Text and count are compared separately, since a line could be counted without leaving an entry.
TEST(PpdScan, KeywordAndMarkerLines) {
  for (const LineCase &c : kLineCases) {
    SCOPED_TRACE(c.what);
    const auto section = scan_text(c.text);
    EXPECT_EQ(section.text, c.entries);
    EXPECT_EQ(section.accepted, c.accepted);
  }
}

// Both line forms share the limit: 300 characters go in, 255 come out, and the entry still gets
// its closing ';' although the cut lies before the quote or parenthesis.
TEST(PpdScan, ValuesAreCutAt255Characters) {
  const std::string value(300, 'v');
  const std::string cut(255, 'v');
  struct Case {
    const char *what;
    std::string line;
  } const cases[] = {
      {"keyword line", "*QVMaxDocStr: \"" + value + "\"\n"},
      {"marker line", "*%QVUIValue: QVMaxDocStr(" + value + ")\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(scan_text(c.line).text, "QVMaxDocStr=" + cut + ";");
  }
}

// Uses read_line because a name of K's is not in the table and scan_text would show nothing. The
// two forms differ past the limit: a keyword line is shortened to 255 characters, a marker line
// gives an empty keyword.
TEST(PpdScan, KeywordsAreCutAt255Characters) {
  const std::string long_name(300, 'K');
  const auto fields = read_line("*" + long_name + ": \"v\"\n");
  EXPECT_EQ(fields.keyword, std::string(255, 'K'));

  // A marker keyword has no room for a 256th character: the line is void.
  EXPECT_EQ(read_line("*%QVUIValue: " + std::string(255, 'K') + "(v)\n").keyword, std::string(255, 'K'));
  EXPECT_TRUE(read_line("*%QVUIValue: " + std::string(256, 'K') + "(v)\n").keyword.empty());
}

TEST(PpdScan, LongLinesArriveInPiecesReadAsLinesOfTheirOwn) {
  // The first piece ends after 1023 characters; the rest of the line starts with '*'
  // and is read as a keyword line.
  const std::string filler = "*%" + std::string(kMaxPiece - 2, 'x');
  EXPECT_EQ(scan_text(filler + "*QVMaxCopies: \"7\"\n").text, "QVMaxCopies=7;");

  // A value running past the first piece is cut there (and at 255); the rest is
  // no line of its own since it does not begin with '*'.
  const auto section = scan_text("*QVMaxDocStr: \"" + std::string(1100, '9') + "\"\n");
  // The opening up to the quote takes 15 characters, so 1008 of the 1100 nines lie in the first
  // piece and 92 in the second. The value is cut from the first piece alone.
  EXPECT_EQ(section.text, "QVMaxDocStr=" + std::string(255, '9') + ";");
  // A count of 2 would mean the second piece had been taken for a keyword line.
  EXPECT_EQ(section.accepted, 1);
}

TEST(PpdScan, SectionLimitDropsEntriesThatDoNotFitButKeepsCounting) {
  // 15 entries of 11 + 1 + 255 + 1 = 268 characters fill 4020 of the 4094.
  std::string text;
  // These entries leave 4094 - 4020 = 74 characters free, the number the cases below are built
  // around.
  for (int i = 0; i < 15; ++i)
    text += "*QVMaxDocStr: \"" + std::string(255, 'a') + "\"\n";
  const std::string full = scan_text(text).text;
  // The cases depend on this exact length, so the test stops here if it is off.
  ASSERT_EQ(full.size(), 4020u);

  // A value of 61 makes an entry of 11 + 1 + 61 + 1 = 74 and ends exactly at 4094; 62 makes 75 and
  // is dropped whole, not shortened. In the last case 268 characters do not fit but the following
  // 14 do, giving 4034. Dropped lines still count, hence 16 and 17.
  struct Case {
    const char *what;
    std::string more;
    std::string added;
    long accepted;
  } const cases[] = {
      {"entry reaching exactly 4094", "*QVMaxDocStr: \"" + std::string(61, 'b') + "\"\n",
       "QVMaxDocStr=" + std::string(61, 'b') + ";", 16},
      {"entry one past 4094", "*QVMaxDocStr: \"" + std::string(62, 'b') + "\"\n", "", 16},
      {"dropped entry, then a shorter one that fits",
       "*QVMaxDocStr: \"" + std::string(255, 'b') + "\"\n*QVMaxCopies: \"9\"\n", "QVMaxCopies=9;", 17},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const auto section = scan_text(text + c.more);
    EXPECT_EQ(section.text, full + c.added);
    EXPECT_EQ(section.accepted, c.accepted);
  }
}

// A count of 0 is what tells a PPD without driver keywords from one with them; an empty text alone
// would not say whether lines were dropped. Empty input gives the same result.
TEST(PpdScan, TextWithoutDriverKeywordsAcceptsNothing) {
  const auto section = scan_text("*PPD-Adobe: \"4.3\"\n*ModelName: \"QV\"\n*DefaultPageSize: A4\n");
  EXPECT_EQ(section.text, "");
  EXPECT_EQ(section.accepted, 0);
  EXPECT_EQ(scan_text("").accepted, 0);
}

}  // namespace
