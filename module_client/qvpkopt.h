// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
/* qvpkopt: the case-insensitive name/value option list of direct mode, and the parser
 * that reads attribute strings ("name=value;...") into it. */
#ifndef QV_QVPKOPT_H
#define QV_QVPKOPT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OptionNode {
  char *name;    /* owned copy; keeps the letter case of its first add */
  char *value;   /* owned copy */
  uint16_t flg;  /* 1 once the value has been replaced, 0 after option_list_clear_flg */
  int16_t source;
  struct OptionNode *next;
} OptionNode;

/* The list is a pointer to its first node; NULL is the empty list. Its holder owns
 * every node and text and releases them with option_list_free. */
typedef OptionNode *OptionList;

/* Adds name=value at the front, or, when the name is present in any letter case,
 * replaces that entry's value through option_list_change_value. When memory is short
 * nothing is added (and a replaced value stays as it was). A NULL list, name or value
 * does nothing. */
void option_list_add(OptionList *list, const char *name, const char *value, int16_t source);
/* Every entry of that name (case-insensitive) gets a copy of value, flg 1, source; an
 * entry whose copy cannot be made stays as it was. A NULL name or value does nothing. */
void option_list_change_value(OptionList list, const char *name, const char *value,
                              int16_t source);
/* A malloc'd copy of the first matching entry's value (release with free()), or NULL
 * when there is none or memory is short; *flg, when given, receives the entry's change
 * marker, and is left untouched whenever the result is NULL. */
char *option_list_get_value(OptionList list, const char *name, uint16_t *flg);
void option_list_clear_flg(OptionList list);
/* Releases every node and text; NULL is accepted. */
void option_list_free(OptionList list);

/* Adds the entries of an attribute string to *list. Returns the number of entries
 * processed, 0 for an empty text, -1 for a NULL text or list (list untouched). The
 * text is never modified. */
int parse_option(OptionList *list, const char *text);
/* Inches to whole millimetres: (double)inches * 25.4 + 0.5, truncated toward zero;
 * a result beyond int's range gives its nearest end, NaN gives 0. */
int inch_to_mm(float inches);

typedef struct GluecodePageName {
  const char *media_name;
  const char *page_name;
} GluecodePageName;

typedef struct GluecodePageSize {
  const char *page_name;
  int32_t width_mm;  /* compared with the number before the "x" */
  int32_t height_mm; /* compared with the number after it */
} GluecodePageSize;

/* Both tables end with an entry whose names are NULL. */
extern const GluecodePageName gluecode_page_name_table[];
extern const GluecodePageSize gluecode_page_size_table[];

#ifdef __cplusplus
}
#endif

#endif
