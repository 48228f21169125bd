// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The option list: order, case-insensitive names, change markers and value copies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "opt_test_util.h"

namespace {

// Lookups hand out malloc'ed copies that the caller must release with free; unique_ptr's default
// delete would not match. A null result never reaches the deleter.
struct FreeDeleter {
  void operator()(char *p) const { std::free(p); }
};
using Value = std::unique_ptr<char, FreeDeleter>;

TEST(OptionList, SecondAddInOtherCaseUpdatesTheFirstEntry) {
  ListHolder h;
  option_list_add(&h.list, "PageSize", "A4", /*source*/ 0);
  option_list_add(&h.list, "pagesize", "Letter", /*source*/ 1);
  // The first spelling of the name stays, while value and source come from the second add and flg
  // turns to 1.
  EXPECT_EQ(entries(h.list), (std::vector<Entry>{{"PageSize", "Letter", 1, 1}}));
}

TEST(OptionList, NewEntriesGoToTheFrontAndChangesDoNotMoveThem) {
  ListHolder h;
  for (const char *name : {"a", "b", "c"})
    option_list_add(&h.list, name, "v", /*source*/ 0);
  // "A" matches the node "a", which is last because each new node went to the front. Its value,
  // flg and source change, but not its place or spelling.
  option_list_add(&h.list, "A", "w", /*source*/ 1);
  EXPECT_EQ(entries(h.list),
            (std::vector<Entry>{{"c", "v", 0, 0}, {"b", "v", 0, 0}, {"a", "w", 1, 1}}));
}

// Names compare by ASCII letters only: bytes above 127 are never folded, whatever the
// locale might say about them.
TEST(OptionList, NamesFoldOnlyAsciiLetters) {
  ListHolder h;
  // 0xC4 and 0xE4 differ by 0x20, as do "[" (0x5B) and "{" (0x7B), the same distance as from "A"
  // to "a". A fold that set this bit without a range check would merge each pair and leave two
  // entries.
  option_list_add(&h.list, "\xC4", "upper", /*source*/ 0);
  option_list_add(&h.list, "\xE4", "lower", /*source*/ 0);
  option_list_add(&h.list, "[", "bracket", /*source*/ 0);
  option_list_add(&h.list, "{", "brace", /*source*/ 0);
  EXPECT_EQ(entries(h.list).size(), 4u);
}

TEST(OptionList, GetValueReportsTheChangeMarkerOnlyForAFoundEntry) {
  ListHolder h;
  // 7 is neither marker value, so a write of 0 or 1 by a failed lookup would show.
  uint16_t flg = 7;
  EXPECT_EQ(option_list_get_value(h.list, "PageSize", &flg), nullptr);
  EXPECT_EQ(flg, 7);

  option_list_add(&h.list, "PageSize", "A4", /*source*/ 0);
  EXPECT_EQ(option_list_get_value(h.list, "Missing", &flg), nullptr);
  EXPECT_EQ(flg, 7);
  Value v(option_list_get_value(h.list, "PAGESIZE", &flg));
  ASSERT_TRUE(v);
  EXPECT_STREQ(v.get(), "A4");
  EXPECT_EQ(flg, 0);

  // The source is the same as before and flg still turns to 1: the marker records a change of
  // value, not of source.
  option_list_add(&h.list, "PageSize", "A5", /*source*/ 0);
  Value changed(option_list_get_value(h.list, "PageSize", &flg));
  EXPECT_EQ(flg, 1);
  option_list_clear_flg(h.list);
  Value cleared(option_list_get_value(h.list, "PageSize", &flg));
  EXPECT_EQ(flg, 0);
  Value no_place(option_list_get_value(h.list, "PageSize", nullptr));
  EXPECT_STREQ(no_place.get(), "A5");
}

TEST(OptionList, LookupsHandOutIndependentCopies) {
  ListHolder h;
  option_list_add(&h.list, "Duplex", "None", /*source*/ 0);
  Value first(option_list_get_value(h.list, "Duplex", nullptr));
  Value second(option_list_get_value(h.list, "Duplex", nullptr));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.get(), second.get());
  EXPECT_NE(first.get(), h.list->value);
  // The change comes while both copies are held, so a lookup that returned the node's own buffer
  // would be caught here.
  option_list_change_value(h.list, "Duplex", "Long", /*source*/ 0);
  EXPECT_STREQ(first.get(), "None");
  EXPECT_STREQ(second.get(), "None");
  EXPECT_STREQ(h.list->value, "Long");
}

// A list put together by hand may hold a name twice; a change reaches every such node.
TEST(OptionList, ChangeValueWalksTheWholeList) {
  ListHolder h;
  option_list_add(&h.list, "X", "1", /*source*/ 0);
  option_list_add(&h.list, "y", "2", /*source*/ 0);
  // option_list_add would update "X" instead of inserting "x", so the second node is linked by
  // hand. It uses malloc and strdup because ListHolder passes it to option_list_free with the
  // others.
  auto *dup = static_cast<OptionNode *>(std::malloc(sizeof(OptionNode)));
  ASSERT_NE(dup, nullptr);
  *dup = OptionNode{strdup("x"), strdup("3"), /*flg*/ 0, /*source*/ 0, h.list};
  h.list = dup;

  option_list_change_value(h.list, "absent", "9", /*source*/ 1);
  EXPECT_EQ(entries(h.list),
            (std::vector<Entry>{{"x", "3", 0, 0}, {"y", "2", 0, 0}, {"X", "1", 0, 0}}));
  option_list_change_value(h.list, "X", "new", /*source*/ -2);
  EXPECT_EQ(entries(h.list),
            (std::vector<Entry>{{"x", "new", 1, -2}, {"y", "2", 0, 0}, {"X", "new", 1, -2}}));
}

TEST(OptionList, NullArgumentsChangeNothing) {
  option_list_free(nullptr);
  option_list_clear_flg(nullptr);
  option_list_change_value(nullptr, "a", "b", /*source*/ 0);
  option_list_add(nullptr, "a", "b", /*source*/ 0);
  ListHolder h;
  option_list_add(&h.list, "a", "1", /*source*/ 0);
  option_list_add(&h.list, nullptr, "b", /*source*/ 0);
  option_list_add(&h.list, "b", nullptr, /*source*/ 0);
  // The name exists here, so the null value must neither clear "1" nor set flg.
  option_list_add(&h.list, "a", nullptr, /*source*/ 0);
  option_list_change_value(h.list, "a", nullptr, /*source*/ 0);
  option_list_change_value(h.list, nullptr, "2", /*source*/ 0);
  EXPECT_EQ(option_list_get_value(h.list, nullptr, nullptr), nullptr);
  EXPECT_EQ(entries(h.list), (std::vector<Entry>{{"a", "1", 0, 0}}));
}

} // namespace
