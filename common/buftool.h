// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
/* buftool: a fixed-capacity byte buffer with a cursor, used to frame every command
 * packet the filters send to their modules and to decode response headers. */
#ifndef QV_BUFTOOL_H
#define QV_BUFTOOL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Byte order for buftool_new: 0 is little-endian, 1 (any non-zero on a little-endian
 * host) is big-endian. The filters always use 0. */
typedef struct Buftool {
  unsigned char *data;        /* size bytes, zero-filled at creation */
  int32_t size;               /* capacity, fixed at creation */
  unsigned char host_big_endian;
  unsigned char swap_bytes;   /* byte order argument != host_big_endian */
  int32_t pos;                /* index of the next byte to read or write */
} Buftool;

/* A new buffer of `size` zero bytes with the cursor at 0, or NULL when the record or
 * the area cannot be allocated (a negative size cannot). Release with buftool_destroy. */
Buftool *buftool_new(int size, int byte_order);
/* Releases the area and the record; NULL is ignored. */
void buftool_destroy(Buftool *buf);

/* Accessors; each accepts NULL (NULL or -1 back). buftool_data is the area itself,
 * valid until buftool_destroy. buftool_set_pos stores any value and returns it. */
unsigned char *buftool_data(const Buftool *buf);
int buftool_pos(const Buftool *buf);
int buftool_set_pos(Buftool *buf, int pos);
int buftool_size(const Buftool *buf);

/* Reads and writes of n bytes at the cursor. Each succeeds only when all n bytes lie in
 * the area (0 <= pos and pos + n <= size): it then advances the cursor and returns n.
 * Otherwise it returns -1 and changes nothing, not even the caller's output variable.
 * All require a valid record. */
int buftool_write_byte(Buftool *buf, int value);          /* low 8 bits; 1 */
int buftool_write_short(Buftool *buf, uint16_t value);    /* 2 */
int buftool_write_long(Buftool *buf, int64_t value);      /* low 32 bits; 4 */
int buftool_write_int(Buftool *buf, int32_t value);       /* 4 */
int buftool_write(Buftool *buf, const void *src, int len);/* len */
int buftool_read_byte(Buftool *buf, unsigned char *value);
int buftool_read_short(Buftool *buf, uint16_t *value);
int buftool_read_long(Buftool *buf, int64_t *value);      /* 32-bit value, sign-extended */
int buftool_read_int(Buftool *buf, int32_t *value);
int buftool_read(Buftool *buf, void *dst, int len);

#ifdef __cplusplus
}
#endif

#endif
