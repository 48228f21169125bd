// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// qvpkopt: the option list of direct mode and the parser that fills it from attribute
// strings. The grammar that parse_option accepts:
//
//   text   = { spaces entry } [ spaces ]
//   entry  = [ "ps:" | "updf:" ] name "=" spaces value ( ";" | end of text )
//   name   = every character up to the first "="; a ";" does not end it, and spaces
//            before the "=" belong to it
//   value  = every character up to the next ";" or the end; trailing spaces belong to it
//   spaces = any run of space, tab, newline, vertical tab, form feed, carriage return
//
// "ps:" sets the entry's source to 0, "updf:" to 1; an entry without a prefix keeps
// the source of the nearest prefixed entry before it (0 at the start). A rest of the
// text that holds no "=" is no entry: it is dropped and not counted. Under source 1
// the name "MediaSize" is translated into "PageSize" through the paper-name tables,
// and "MediaPageRotation" is stored as "Orientation".
#include "qvpkopt.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include "free_deleter.h"

extern "C" {

const GluecodePageName gluecode_page_name_table[] = {
    {"iso_a3_297x420mm", "A3"},
    {"iso_a4_210x297mm", "A4"},
    {"jis_b4_257x364mm", "B4"},
    {"jis_b5_182x257mm", "B5"},
    {"na_letter_8.5x11in", "Letter"},
    {"na_legal_8.5x14in", "Legal"},
    {"jpn_hagaki_100x148mm", "Postcard"},
    {"iso_a5_148x210mm", "A5"},
    {"iso_dl_110x220mm", "dl_envelope"},
    {"iso_b5_176x250mm", "envelope_b5"},
    {"iso_c5_162x229mm", "envelope_c5"},
    {"jpn_oufuku_148x200mm", "dbl_postcard"},
    {"na_number-10_4.125x9.5in", "Com10"},
    {"na_executive_7.25x10.5in", "Executive"},
    {"na_monarch_3.875x7.5in", "Monarch"},
    {"na_invoice_5.5x8.5in", "Statement"},
    {"na_ledger_11x17in", "Ledger"},
    {"jpn_you4_105x235mm", "jenv_you4"},
    {"jpn_kaku2_240x332mm", "jenv_kaku2"},
    {"jpn_chou3_120x235mm", "jenv_chou3"},
    {"jpn_chou4_90x205mm", "jenv_chou4"},
    {"jpn_chou40_90x225mm", "jenv_chou40"},
    {"na_arch-b_12x18in", "12x18"},
    {nullptr, nullptr},
};

// The 13x19 row is stored as 482 by 330, so a custom 13x19in size (330 by 483) never
// matches it.
const GluecodePageSize gluecode_page_size_table[] = {
    {"SRA3", 450, 320},
    {"4x_postcard", 200, 296},
    {"13x19", 482, 330},
    {"jenv_you2", 162, 114},
    {nullptr, 0, 0},
};

} // extern "C"

namespace {

using qv::FreeDeleter;
using Text = std::unique_ptr<char, FreeDeleter>;
using Node = std::unique_ptr<OptionNode, FreeDeleter>;

// The POSIX space class and ASCII case folding, whatever locale a caller has set.
constexpr bool is_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr char fold(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) noexcept {
  return std::ranges::equal(a, b, [](char x, char y) { return fold(x) == fold(y); });
}

std::string_view skip_spaces(std::string_view s) noexcept {
  const auto n = std::ranges::find_if_not(s, is_space) - s.begin();
  return s.substr(static_cast<size_t>(n));
}

// A malloc'd NUL-terminated copy, as strdup makes it, of a text that need not be
// terminated; null when memory is short.
Text copy_text(std::string_view s) noexcept {
  Text t(static_cast<char *>(std::malloc(s.size() + 1)));
  if (t) {
    std::memcpy(t.get(), s.data(), s.size());
    t.get()[s.size()] = '\0';
  }
  return t;
}

OptionNode *find(OptionList list, std::string_view name) noexcept {
  for (OptionNode *node = list; node != nullptr; node = node->next)
    if (same_name(node->name, name))
      return node;
  return nullptr;
}

// A node keeps its old value, marker and source when the new value cannot be copied.
void change_value(OptionList list, std::string_view name, std::string_view value,
                  int16_t source) noexcept {
  for (OptionNode *node = list; node != nullptr; node = node->next) {
    if (!same_name(node->name, name))
      continue;
    Text copy = copy_text(value);
    if (!copy)
      continue;
    std::free(node->value);
    node->value = copy.release();
    node->flg = 1;
    node->source = source;
  }
}

// A node joins the list only once its name and value are both copied; otherwise the
// add is dropped whole.
void add(OptionList *list, std::string_view name, std::string_view value, int16_t source) noexcept {
  if (find(*list, name) != nullptr) {
    change_value(*list, name, value, source);
    return;
  }
  Node node(static_cast<OptionNode *>(std::malloc(sizeof(OptionNode))));
  Text name_copy = copy_text(name);
  Text value_copy = copy_text(value);
  if (!node || !name_copy || !value_copy)
    return;
  *node = OptionNode{name_copy.release(), value_copy.release(), /*flg*/ 0, source, *list};
  *list = node.release();
}

// strtol's reading of a base-10 number (leading spaces and a sign accepted, reading
// stops at the first non-digit, no digits give 0), limited to the 32-bit range so
// that an overlong number cannot wrap around onto a table row.
int32_t read_int32(std::string_view s) noexcept {
  constexpr int64_t limit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  s = skip_spaces(s);
  const bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && (s.front() == '-' || s.front() == '+'))
    s.remove_prefix(1);
  int64_t v = 0;
  for (char c : s) {
    if (!is_digit(c))
      break;
    v = std::min(v * 10 + (c - '0'), limit);
  }
  v = negative ? -v : std::min(v, limit - 1);
  return static_cast<int32_t>(v);
}

// "custom..._<width>x<digits>in" or "...mm": the row of gluecode_page_size_table with
// those dimensions in millimetres, or null.
const char *custom_page_name(std::string_view value) noexcept {
  const size_t underscore = value.rfind('_');
  if (underscore == std::string_view::npos)
    return nullptr;
  const std::string_view dims = value.substr(underscore + 1);
  const size_t x = dims.find('x');
  if (x == std::string_view::npos)
    return nullptr;
  const std::string_view after = dims.substr(x + 1);
  const size_t digits = static_cast<size_t>(std::ranges::find_if_not(after, is_digit) - after.begin());
  const std::string_view unit = after.substr(digits);
  if (unit != "in" && unit != "mm")
    return nullptr;
  int32_t width = read_int32(dims.substr(0, x));
  int32_t height = read_int32(after.substr(0, digits));
  if (unit == "in") {
    width = inch_to_mm(static_cast<float>(width));
    height = inch_to_mm(static_cast<float>(height));
  }
  for (const GluecodePageSize *row = gluecode_page_size_table; row->page_name != nullptr; ++row)
    if (row->width_mm == width && row->height_mm == height)
      return row->page_name;
  return nullptr;
}

const char *media_page_name(std::string_view media) noexcept {
  for (const GluecodePageName *pair = gluecode_page_name_table; pair->media_name != nullptr; ++pair)
    if (media == pair->media_name)
      return pair->page_name;
  return media.starts_with("custom") ? custom_page_name(media) : nullptr;
}

void store(OptionList *list, std::string_view name, std::string_view value, int16_t source) noexcept {
  if (source == 0) {
    add(list, name, value, source);
  } else if (name == "MediaSize") {
    if (const char *page = media_page_name(value))
      add(list, "PageSize", page, source);
  } else if (name == "MediaPageRotation") {
    add(list, "Orientation", value, source);
  } else {
    add(list, name, value, source);
  }
}

} // namespace

extern "C" {

void option_list_add(OptionList *list, const char *name, const char *value, int16_t source) {
  if (list != nullptr && name != nullptr && value != nullptr)
    add(list, name, value, source);
}

void option_list_change_value(OptionList list, const char *name, const char *value,
                              int16_t source) {
  if (name != nullptr && value != nullptr)
    change_value(list, name, value, source);
}

char *option_list_get_value(OptionList list, const char *name, uint16_t *flg) {
  const OptionNode *node = name != nullptr ? find(list, name) : nullptr;
  if (node == nullptr)
    return nullptr;
  Text copy = copy_text(node->value);
  if (copy && flg != nullptr)
    *flg = node->flg;
  return copy.release();
}

void option_list_clear_flg(OptionList list) {
  for (OptionNode *node = list; node != nullptr; node = node->next)
    node->flg = 0;
}

void option_list_free(OptionList list) {
  while (list != nullptr) {
    OptionNode *next = list->next;
    std::free(list->name);
    std::free(list->value);
    std::free(list);
    list = next;
  }
}

int parse_option(OptionList *list, const char *text) {
  if (list == nullptr || text == nullptr)
    return -1;
  std::string_view rest(text);
  int16_t source = 0;
  int count = 0;
  for (;;) {
    rest = skip_spaces(rest);
    if (rest.empty())
      break;
    if (rest.starts_with("ps:")) {
      rest.remove_prefix(3);
      source = 0;
    } else if (rest.starts_with("updf:")) {
      rest.remove_prefix(5);
      source = 1;
    }
    const size_t equals = rest.find('=');
    if (equals == std::string_view::npos)
      break;
    const std::string_view name = rest.substr(0, equals);
    rest = skip_spaces(rest.substr(equals + 1));
    const size_t semicolon = std::min(rest.find(';'), rest.size());
    store(list, name, rest.substr(0, semicolon), source);
    rest.remove_prefix(std::min(semicolon + 1, rest.size()));
    if (count < std::numeric_limits<int>::max())
      ++count;
  }
  return count;
}

int inch_to_mm(float inches) {
  // Only a result inside int's range is converted; NaN gives 0 and anything beyond the
  // range its nearest end.
  const double mm = static_cast<double>(inches) * 25.4 + 0.5;
  if (std::isnan(mm))
    return 0;
  if (mm >= 2147483648.0)
    return std::numeric_limits<int>::max();
  if (mm <= -2147483649.0)
    return std::numeric_limits<int>::min();
  return static_cast<int>(mm);
}

} // extern "C"
