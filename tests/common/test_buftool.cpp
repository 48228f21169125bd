// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The byte buffer: bounds, both byte orders and the known byte layouts of the wire.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "buftool.h"

namespace {

using BufPtr = std::unique_ptr<Buftool, decltype(&buftool_destroy)>;

// Drives a byte buffer of fixed size through its C functions and checks the return value, the
// cursor and the stored bytes against each other. Reads and writes move one shared cursor, so a
// test rewinds with buftool_set_pos before it reads back what it wrote. Order 0 puts the low byte
// first, order 1 the high byte. Each buffer is held by a unique_ptr that hands it to
// buftool_destroy at the end of its scope.
BufPtr make(int size, int order) { return BufPtr(buftool_new(size, order), &buftool_destroy); }

// Copies from the start up to the cursor, so the cursor must not be negative: at -1 the range
// would end before it begins.
std::vector<unsigned char> bytes(const Buftool *b) {
  return {buftool_data(b), buftool_data(b) + buftool_pos(b)};
}

TEST(Buftool, ShortsFillTheAreaThenRefuseWithoutMovingTheCursor) {
  auto b = make(6, /*byte_order*/ 0);
  ASSERT_TRUE(b);
  EXPECT_EQ(buftool_write_short(b.get(), 1), 2);
  EXPECT_EQ(buftool_write_short(b.get(), 2), 2);
  EXPECT_EQ(buftool_write_short(b.get(), 3), 2);
  // The cursor stands at 6 of 6, so two more bytes cannot fit and nothing is stored.
  EXPECT_EQ(buftool_write_short(b.get(), 4), -1);
  EXPECT_EQ(buftool_pos(b.get()), 6);
  EXPECT_EQ(bytes(b.get()), (std::vector<unsigned char>{0x01, 0x00, 0x02, 0x00, 0x03, 0x00}));
}

TEST(Buftool, WriteLongStoresLow32BitsInChosenOrder) {
  static const struct {
    int64_t value;
    int order;
    std::vector<unsigned char> expect;
  } cases[] = {
      {258, 0, {0x02, 0x01, 0x00, 0x00}},
      {258, 1, {0x00, 0x00, 0x01, 0x02}},
      {-2, 0, {0xFE, 0xFF, 0xFF, 0xFF}},
      {0x1122334455667788LL, 0, {0x88, 0x77, 0x66, 0x55}}, // high half dropped
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    SCOPED_TRACE(c.order);
    auto b = make(4, c.order);
    EXPECT_EQ(buftool_write_long(b.get(), c.value), 4);
    EXPECT_EQ(bytes(b.get()), c.expect);
    // The cast keeps the low half, 0x55667788 for the last case, so both writers must store the
    // same four bytes.
    auto i = make(4, c.order);
    EXPECT_EQ(buftool_write_int(i.get(), static_cast<int32_t>(c.value)), 4);
    EXPECT_EQ(bytes(i.get()), c.expect);
  }
}

TEST(Buftool, ReadsDecodeInChosenOrder) {
  static const unsigned char short_bytes[] = {0x02, 0x01};
  for (int order : {0, 1}) {
    auto b = make(2, order);
    // Filling the storage directly leaves the cursor at 0, where the read starts. The bytes 02 01
    // give 1*256+2 = 258 in order 0 and 2*256+1 = 513 in order 1.
    std::memcpy(buftool_data(b.get()), short_bytes, 2);
    uint16_t v = 0;
    EXPECT_EQ(buftool_read_short(b.get(), &v), 2);
    EXPECT_EQ(v, order == 0 ? 258 : 513);
  }
  auto l = make(4, 0);
  std::memset(buftool_data(l.get()), 0xFF, 4);
  int64_t wide = 0;
  EXPECT_EQ(buftool_read_long(l.get(), &wide), 4);
  // The 32-bit value is widened with its sign; without it the result would be 4294967295.
  EXPECT_EQ(wide, -1);
  buftool_set_pos(l.get(), 0);
  int32_t narrow = 0;
  EXPECT_EQ(buftool_read_int(l.get(), &narrow), 4);
  EXPECT_EQ(narrow, -1);
}

TEST(Buftool, ExactFitSucceedsAndZeroLengthAlwaysFitsAtTheEnd) {
  auto b = make(5, 0);
  const char text[] = "abcde";
  EXPECT_EQ(buftool_write(b.get(), text, 5), 5);
  EXPECT_EQ(buftool_pos(b.get()), 5);
  EXPECT_EQ(buftool_write_byte(b.get(), 'x'), -1);
  EXPECT_EQ(buftool_write(b.get(), text, 0), 0);
  EXPECT_EQ(buftool_read(b.get(), nullptr, 0), 0);
  EXPECT_EQ(buftool_write(b.get(), text, -1), -1);
  EXPECT_EQ(buftool_pos(b.get()), 5);
}

TEST(Buftool, RefusedReadLeavesOutputAndCursorAlone) {
  auto b = make(3, 0);
  // One byte is left of three, too few for the four of an int.
  buftool_set_pos(b.get(), 2);
  int32_t v = 77;
  EXPECT_EQ(buftool_read_int(b.get(), &v), -1);
  EXPECT_EQ(v, 77);
  buftool_set_pos(b.get(), -1); // stored without a range test, then refused by every access
  EXPECT_EQ(buftool_pos(b.get()), -1);
  unsigned char c = 9;
  EXPECT_EQ(buftool_read_byte(b.get(), &c), -1);
  EXPECT_EQ(c, 9);
  EXPECT_EQ(buftool_write_byte(b.get(), 1), -1);
}

TEST(Buftool, WrittenValuesReadBackAfterRewind) {
  for (int order : {0, 1}) {
    auto b = make(16, order);
    buftool_write_byte(b.get(), 0x1AB); // low 8 bits only
    buftool_write_short(b.get(), 0xBEEF);
    buftool_write_long(b.get(), -123456);
    buftool_write(b.get(), "xyz", 3);
    // Ten bytes were written (1+2+4+3); the reads must follow in the same order and widths.
    buftool_set_pos(b.get(), 0);
    unsigned char c;
    uint16_t s;
    int64_t l;
    char t[3];
    EXPECT_EQ(buftool_read_byte(b.get(), &c), 1);
    EXPECT_EQ(buftool_read_short(b.get(), &s), 2);
    EXPECT_EQ(buftool_read_long(b.get(), &l), 4);
    EXPECT_EQ(buftool_read(b.get(), t, 3), 3);
    EXPECT_EQ(c, 0xAB);
    EXPECT_EQ(s, 0xBEEF);
    EXPECT_EQ(l, -123456);
    EXPECT_EQ(std::memcmp(t, "xyz", 3), 0);
  }
}

TEST(Buftool, NullRecordAndNegativeSize) {
  EXPECT_EQ(buftool_data(nullptr), nullptr);
  EXPECT_EQ(buftool_pos(nullptr), -1);
  EXPECT_EQ(buftool_size(nullptr), -1);
  EXPECT_EQ(buftool_set_pos(nullptr, 3), -1);
  buftool_destroy(nullptr);
  EXPECT_EQ(buftool_new(-1, 0), nullptr);
  auto empty = make(0, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(buftool_size(empty.get()), 0);
  EXPECT_EQ(buftool_write_byte(empty.get(), 1), -1);
}

} // namespace
