// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The attribute string parser: its grammar, the prefixes and the paper-name translation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "opt_test_util.h"

namespace {

struct ParseCase {
  const char *text;
  int count;
  std::vector<Entry> list; // from the front: the last entry stored comes first
};

const ParseCase parse_cases[] = {
    {"", 0, {}},
    {"PageSize=A4;Resolution=600;", 2, {{"Resolution", "600", 0, 0}, {"PageSize", "A4", 0, 0}}},
    // Spaces: skipped before a name and after "=", kept before "=" and at a value's end.
    {" Duplex = None;", 1, {{"Duplex ", "None", 0, 0}}},
    {"\t\n\v\f\r Note=\t two words  ;", 1, {{"Note", "two words  ", 0, 0}}},
    {"\xA0"
     "A=1",
     1,
     {{"\xA0"
       "A",
       "1", 0, 0}}}, // a byte above 127 is no space
    {"A=;B= \t", 2, {{"B", "", 0, 0}, {"A", "", 0, 0}}},
    {"=x", 1, {{"", "x", 0, 0}}},
    // A name runs to the first "="; a value to the next ";".
    {"a;b=1", 1, {{"a;b", "1", 0, 0}}},
    {"A=x=y;", 1, {{"A", "x=y", 0, 0}}},
    // The end of the text inside an entry: a rest without "=" is dropped, not counted.
    {"junk", 0, {}},
    {"A=1;junk", 1, {{"A", "1", 0, 0}}},
    {"A=1; \t\n", 1, {{"A", "1", 0, 0}}},
    {"A=1;updf:", 1, {{"A", "1", 0, 0}}},
    // Names given again, in any letter case, update the entry.
    {"PageSize=A4;pagesize=Letter", 2, {{"PageSize", "Letter", 1, 0}}},
    {"updf:MediaSize=iso_a4_210x297mm;ps:PageSize=Letter", 2, {{"PageSize", "Letter", 1, 0}}},
    // Prefixes: case-sensitive, after leading spaces only, carried to later entries.
    {"updf:MediaPageRotation=90;", 1, {{"Orientation", "90", 0, 1}}},
    {"updf:MediaSize=iso_a5_148x210mm;MediaPageRotation=0;ps:Copies=2",
     3,
     {{"Copies", "2", 0, 0}, {"Orientation", "0", 0, 1}, {"PageSize", "A5", 0, 1}}},
    {"ps:MediaSize=iso_a4_210x297mm", 1, {{"MediaSize", "iso_a4_210x297mm", 0, 0}}},
    {"MediaSize=iso_a4_210x297mm", 1, {{"MediaSize", "iso_a4_210x297mm", 0, 0}}},
    {"UPDF:MediaSize=iso_a4_210x297mm", 1, {{"UPDF:MediaSize", "iso_a4_210x297mm", 0, 0}}},
    {"updf:mediasize=iso_a4_210x297mm", 1, {{"mediasize", "iso_a4_210x297mm", 0, 1}}},
    {"updf:mediapagerotation=0", 1, {{"mediapagerotation", "0", 0, 1}}},
    {" updf: Copies=2;Collate=True",
     2,
     {{"Collate", "True", 0, 1}, {" Copies", "2", 0, 1}}},
    // Media names: exact, whole-value matches only.
    {"updf:MediaSize=iso_a4_210x297mm;", 1, {{"PageSize", "A4", 0, 1}}},
    {"updf:MediaSize=na_arch-b_12x18in", 1, {{"PageSize", "12x18", 0, 1}}},
    {"updf:MediaSize=no_such_name;", 1, {}},
    {"updf:MediaSize=ISO_A4_210x297mm", 1, {}},
    {"updf:MediaSize=iso_a4_210x297mm ", 1, {}},
    // Custom sizes: width before the "x", height after it, "in" or "mm" ending the value.
    {"updf:MediaSize=custom_SRA3_450x320mm", 1, {{"PageSize", "SRA3", 0, 1}}},
    {"updf:MediaSize=custom_200x296mm", 1, {{"PageSize", "4x_postcard", 0, 1}}},
    {"updf:MediaSize=custom_jenv_you2_162x114mm;", 1, {{"PageSize", "jenv_you2", 0, 1}}},
    {"updf:MediaSize=custom_ +450x320mm", 1, {{"PageSize", "SRA3", 0, 1}}},
    {"updf:MediaSize=custom_450.9x320mm", 1, {{"PageSize", "SRA3", 0, 1}}},
    {"updf:MediaSize=custom_x_320x450mm", 1, {}},
    {"updf:MediaSize=custom_13x19in", 1, {}},
    {"updf:MediaSize=custom_450x320MM", 1, {}},
    {"updf:MediaSize=custom_450x320", 1, {}},
    {"updf:MediaSize=custom_450x320mm ", 1, {}},
    {"updf:MediaSize=custom_450x320mmm", 1, {}},
    {"updf:MediaSize=custom_450x32.0mm", 1, {}},
    {"updf:MediaSize=custom_450320mm", 1, {}},
    {"updf:MediaSize=custom450x320mm", 1, {}},
    {"updf:MediaSize=Custom_450x320mm", 1, {}},
    {"updf:MediaSize=custom_-450x320mm", 1, {}},
    // Numbers beyond 32 bits stay beyond every row instead of wrapping onto one.
    {"updf:MediaSize=custom_4294967746x320mm", 1, {}},
    {"updf:MediaSize=custom_450x4294967616mm", 1, {}},
    {"updf:MediaSize=custom_99999999999999999999999x1in", 1, {}},
};

TEST(ParseOption, AcceptsTheGrammarAndTranslatesMediaNames) {
  for (const auto &c : parse_cases) {
    SCOPED_TRACE(c.text);
    // An exactly sized heap copy, so that a read past the terminating NUL is caught
    // by AddressSanitizer.
    const std::vector<char> text(c.text, c.text + std::strlen(c.text) + 1);
    ListHolder h;
    EXPECT_EQ(parse_option(&h.list, text.data()), c.count);
    EXPECT_EQ(entries(h.list), c.list);
    EXPECT_STREQ(text.data(), c.text);
  }
}

TEST(ParseOption, AddsToAnExistingListAndMarksChangedEntries) {
  ListHolder h;
  option_list_add(&h.list, "Orientation", "portrait", /*source*/ 0);
  option_list_add(&h.list, "Copies", "1", /*source*/ 0);
  EXPECT_EQ(parse_option(&h.list, "updf:MediaPageRotation=90;Resolution=600"), 2);
  EXPECT_EQ(entries(h.list), (std::vector<Entry>{{"Resolution", "600", 0, 1},
                                                 {"Copies", "1", 0, 0},
                                                 {"Orientation", "90", 1, 1}}));
}

TEST(ParseOption, NullTextOrListFailsAndLeavesTheListAlone) {
  ListHolder h;
  option_list_add(&h.list, "A", "1", /*source*/ 0);
  OptionNode *const front = h.list;
  EXPECT_EQ(parse_option(&h.list, nullptr), -1);
  EXPECT_EQ(h.list, front);
  EXPECT_EQ(entries(h.list), (std::vector<Entry>{{"A", "1", 0, 0}}));
  EXPECT_EQ(parse_option(nullptr, "A=2"), -1);
}

TEST(ParseOption, ReadingStopsAtTheTerminatingNul) {
  static const char text[] = "A=1\0B=2";
  ListHolder h;
  EXPECT_EQ(parse_option(&h.list, text), 1);
  EXPECT_EQ(entries(h.list), (std::vector<Entry>{{"A", "1", 0, 0}}));
}

TEST(PaperTables, HoldTheirRowsInOrderAndEndWithNullEntries) {
  size_t names = 0;
  while (gluecode_page_name_table[names].media_name != nullptr)
    ++names;
  EXPECT_EQ(names, 23u);
  EXPECT_EQ(gluecode_page_name_table[names].page_name, nullptr);
  EXPECT_STREQ(gluecode_page_name_table[12].media_name, "na_number-10_4.125x9.5in");
  EXPECT_STREQ(gluecode_page_name_table[12].page_name, "Com10");

  static const struct {
    const char *name;
    int32_t width, height;
  } sizes[] = {{"SRA3", 450, 320}, {"4x_postcard", 200, 296}, {"13x19", 482, 330}, {"jenv_you2", 162, 114}};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(sizes[i].name);
    EXPECT_STREQ(gluecode_page_size_table[i].page_name, sizes[i].name);
    EXPECT_EQ(gluecode_page_size_table[i].width_mm, sizes[i].width);
    EXPECT_EQ(gluecode_page_size_table[i].height_mm, sizes[i].height);
  }
  EXPECT_EQ(gluecode_page_size_table[std::size(sizes)].page_name, nullptr);
}

TEST(InchToMm, RoundsHalfUpAndTruncatesTowardZero) {
  static const struct {
    float inches;
    int mm;
  } cases[] = {
      {13.0f, 330},
      {19.0f, 483},
      {8.5f, 216},
      {0.0f, 0},
      {0.01f, 0},
      {-1.0f, -24}, // -24.9 truncated toward zero
      {1e30f, std::numeric_limits<int>::max()},
      {-1e30f, std::numeric_limits<int>::min()},
      {std::numeric_limits<float>::infinity(), std::numeric_limits<int>::max()},
      {std::nanf(""), 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.inches);
    EXPECT_EQ(inch_to_mm(c.inches), c.mm);
  }
}

} // namespace
