// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// buftool: the byte buffer behind every command packet. Integers are moved in the
// host's memory order and reversed when the chosen order differs from the host's.
#include "buftool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

bool host_is_big_endian() {
  const uint16_t one = 1;
  unsigned char bytes[2];
  std::memcpy(bytes, &one, sizeof bytes);
  return bytes[1] == 1;
}

// True when n bytes at the cursor lie inside the area. The upper test is written as
// pos > size - n so that it cannot overflow for any n the callers may pass.
bool fits(const Buftool *buf, int n) {
  if (n < 0 || buf->pos < 0)
    return false;
  return buf->pos <= buf->size - n;
}

// Copies n bytes into the area at the cursor, reversed when the orders differ.
int put(Buftool *buf, const unsigned char *bytes, int n, bool may_swap) {
  if (!fits(buf, n))
    return -1;
  unsigned char *dst = buf->data + buf->pos;
  if (may_swap && buf->swap_bytes)
    std::reverse_copy(bytes, bytes + n, dst);
  else
    std::memcpy(dst, bytes, static_cast<size_t>(n));
  buf->pos += n;
  return n;
}

int get(Buftool *buf, unsigned char *bytes, int n, bool may_swap) {
  if (!fits(buf, n))
    return -1;
  const unsigned char *src = buf->data + buf->pos;
  if (may_swap && buf->swap_bytes)
    std::reverse_copy(src, src + n, bytes);
  else
    std::memcpy(bytes, src, static_cast<size_t>(n));
  buf->pos += n;
  return n;
}

} // namespace

extern "C" {

Buftool *buftool_new(int size, int byte_order) {
  // Both requests are made before either is tested; a negative size fails like an
  // allocation failure.
  auto *buf = static_cast<Buftool *>(std::calloc(1, sizeof(Buftool)));
  void *area = size >= 0 ? std::calloc(size > 0 ? static_cast<size_t>(size) : 1, 1) : nullptr;
  if (buf == nullptr || area == nullptr) {
    std::free(buf);
    std::free(area);
    return nullptr;
  }
  buf->data = static_cast<unsigned char *>(area);
  buf->size = size;
  buf->host_big_endian = host_is_big_endian() ? 1 : 0;
  buf->swap_bytes = byte_order != buf->host_big_endian ? 1 : 0;
  buf->pos = 0;
  return buf;
}

void buftool_destroy(Buftool *buf) {
  if (buf == nullptr)
    return;
  std::free(buf->data);
  std::free(buf);
}

unsigned char *buftool_data(const Buftool *buf) { return buf ? buf->data : nullptr; }
int buftool_pos(const Buftool *buf) { return buf ? buf->pos : -1; }
int buftool_size(const Buftool *buf) { return buf ? buf->size : -1; }

int buftool_set_pos(Buftool *buf, int pos) {
  if (buf == nullptr)
    return -1;
  buf->pos = pos;
  return pos;
}

int buftool_write_byte(Buftool *buf, int value) {
  const auto byte = static_cast<unsigned char>(value & 0xFF);
  return put(buf, &byte, 1, false);
}

int buftool_write_short(Buftool *buf, uint16_t value) {
  unsigned char bytes[2];
  std::memcpy(bytes, &value, sizeof bytes);
  return put(buf, bytes, 2, true);
}

int buftool_write_long(Buftool *buf, int64_t value) {
  unsigned char wide[8];
  std::memcpy(wide, &value, sizeof wide);
  // The low 32 bits are the first four bytes in memory on a little-endian host and
  // the last four on a big-endian one.
  const unsigned char *low = buf->host_big_endian ? wide + 4 : wide;
  return put(buf, low, 4, true);
}

int buftool_write_int(Buftool *buf, int32_t value) {
  return buftool_write_long(buf, static_cast<int64_t>(value));
}

int buftool_write(Buftool *buf, const void *src, int len) {
  if (len == 0)
    return fits(buf, 0) ? 0 : -1;
  return put(buf, static_cast<const unsigned char *>(src), len, false);
}

int buftool_read_byte(Buftool *buf, unsigned char *value) {
  return get(buf, value, 1, false);
}

int buftool_read_short(Buftool *buf, uint16_t *value) {
  unsigned char bytes[2];
  if (get(buf, bytes, 2, true) < 0)
    return -1;
  std::memcpy(value, bytes, sizeof bytes);
  return 2;
}

int buftool_read_long(Buftool *buf, int64_t *value) {
  unsigned char bytes[4];
  if (get(buf, bytes, 4, true) < 0)
    return -1;
  int32_t narrow;
  std::memcpy(&narrow, bytes, sizeof narrow);
  *value = narrow;
  return 4;
}

int buftool_read_int(Buftool *buf, int32_t *value) {
  int64_t wide;
  if (buftool_read_long(buf, &wide) == -1)
    return -1;
  *value = static_cast<int32_t>(wide);
  return 4;
}

int buftool_read(Buftool *buf, void *dst, int len) {
  if (len == 0)
    return fits(buf, 0) ? 0 : -1;
  return get(buf, static_cast<unsigned char *>(dst), len, false);
}

} // extern "C"
