// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The option list when memory is short: nothing half made joins the list, and a value
// that cannot be copied stays as it was. Linked with -Wl,--wrap=malloc.
#include <gtest/gtest.h>

#include <cstdlib>

#include "opt_test_util.h"

extern "C" void *__real_malloc(size_t size);

namespace {

// How many more allocations succeed before every later one fails; negative: all succeed.
int g_allocations_left = -1;

// Runs one call with the allocations from the given one on failing.
template <typename F> void with_failures_from(int allocation, F call) {
  g_allocations_left = allocation;
  call();
  g_allocations_left = -1;
}

TEST(OptionListShortOfMemory, AnAddThatCannotCopyIsDroppedWhole) {
  // A new entry takes three allocations: the node, its name and its value.
  for (int allocation = 0; allocation < 3; ++allocation) {
    SCOPED_TRACE(allocation);
    ListHolder h;
    option_list_add(&h.list, "Old", "1", /*source*/ 0);
    with_failures_from(allocation, [&] { option_list_add(&h.list, "New", "2", /*source*/ 1); });
    EXPECT_EQ(entries(h.list), (std::vector<Entry>{{"Old", "1", 0, 0}}));
  }
}

TEST(OptionListShortOfMemory, AChangeThatCannotCopyKeepsTheOldValue) {
  ListHolder h;
  option_list_add(&h.list, "Duplex", "None", /*source*/ 0);
  with_failures_from(0, [&] { option_list_add(&h.list, "duplex", "Long", /*source*/ 1); });
  EXPECT_EQ(entries(h.list), (std::vector<Entry>{{"Duplex", "None", 0, 0}}));
}

TEST(OptionListShortOfMemory, ALookupThatCannotCopyAnswersNullAndLeavesTheFlag) {
  ListHolder h;
  option_list_add(&h.list, "Duplex", "None", /*source*/ 0);
  uint16_t flg = 7;
  char *value = reinterpret_cast<char *>(1);
  with_failures_from(0, [&] { value = option_list_get_value(h.list, "Duplex", &flg); });
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(flg, 7);
}

TEST(OptionListShortOfMemory, TheParserStillCountsEntriesItCouldNotStore) {
  ListHolder h;
  int count = 0;
  with_failures_from(4, [&] { count = parse_option(&h.list, "A=1;B=2;C=3"); });
  EXPECT_EQ(count, 3);
  EXPECT_EQ(entries(h.list), (std::vector<Entry>{{"A", "1", 0, 0}}));
}

} // namespace

extern "C" void *__wrap_malloc(size_t size) {
  if (g_allocations_left == 0)
    return nullptr;
  if (g_allocations_left > 0)
    --g_allocations_left;
  return __real_malloc(size);
}
