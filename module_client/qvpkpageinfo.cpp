// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// qvpkGetPageInfo: a job's page settings, answered by the print module (command 17) or
// worked out from the attributes a direct-mode handle has kept.
//
// The module's reply is a text of entries `key=value` separated by ';':
//   - space-class characters (' ', \t, \n, \v, \f, \r) before a key are skipped;
//   - a key runs to the first '=' (a ';' does not end it), the '=' is dropped;
//   - space-class characters right after the '=' are skipped;
//   - a value runs to the next ';' or the end of the text; the ';' is dropped.
// The text ends at its first NUL or at the end of the payload, whichever comes first.
// A last fragment without '=' (or only blanks after the last ';') is dropped, so that
// a cut-short reply never blanks a field the caller filled.
#include "pageinfo_parse.h"
#include "free_deleter.h"
#include "qvpklib.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

namespace {

constexpr uint16_t kCmdPageInfo = 17;
constexpr int32_t kDefaultMaxGutter = 30;
constexpr long kMediaTypeBit = 1;
constexpr long kTonerSaveBit = 2;

using Text = std::unique_ptr<char, qv::FreeDeleter>;
using Field = char[QVPK_PAGEINFO_FIELD];

// The first 63 bytes of the text, NUL-filled to the end of the field.
void copy_field(Field &field, std::string_view text) {
  const size_t n = std::min(text.size(), sizeof field - 1);
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, sizeof field - n);
}

struct FieldKey {
  std::string_view key;
  Field PageInfo::*field;
};

constexpr std::array<FieldKey, 9> kFields{{
    {"page_name", &PageInfo::page_name},
    {"page_orient", &PageInfo::page_orient},
    {"resolution", &PageInfo::resolution},
    {"color_mode", &PageInfo::color_mode},
    {"media_type", &PageInfo::media_type},
    {"toner_save", &PageInfo::toner_save},
    {"bind_edge", &PageInfo::bind_edge},
    {"bind_edge_shift", &PageInfo::bind_edge_shift},
    {"duplex", &PageInfo::duplex},
}};

// The POSIX locale's space class, independent of the locale in force.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

size_t skip_spaces(std::string_view text, size_t pos) {
  while (pos < text.size() && is_space(text[pos]))
    ++pos;
  return pos;
}

Text option(OptionList list, const char *name) {
  return Text(option_list_get_value(list, name, nullptr));
}

// strtol's base-10 reading, clamped into 32 bits instead of wrapping.
int32_t to_int32(const char *text) {
  const long value = std::strtol(text, nullptr, 10);
  if (value < INT32_MIN)
    return INT32_MIN;
  if (value > INT32_MAX)
    return INT32_MAX;
  return static_cast<int32_t>(value);
}

void direct_page_info(OptionList list, PageInfo &info) {
  info = PageInfo{};
  const Text method = option(list, "QVModelMethod");
  const long bits = method ? std::strtol(method.get(), nullptr, 10) : 0;

  const auto value_or = [&](Field &field, const char *name, std::string_view fallback) {
    const Text value = option(list, name);
    copy_field(field, value ? std::string_view(value.get()) : fallback);
  };
  value_or(info.page_name, "PageSize", "A4");
  value_or(info.resolution, "Resolution", "600");
  value_or(info.page_orient, "Orientation", "portrait");
  value_or(info.bind_edge, "BindEdge", "Left");

  const Text color = option(list, "QVColorMode");
  copy_field(info.color_mode, !color || std::strcmp(color.get(), "mono") == 0 ? "gray" : "color");

  if ((bits & kMediaTypeBit) != 0) {
    const Text media = option(list, "MediaType");
    const Text slot = option(list, "InputSlot");
    if (media && slot &&
        (strcasecmp(slot.get(), "Auto") == 0 || strcasecmp(slot.get(), "Manual") == 0))
      copy_field(info.media_type, media.get());
  }
  if ((bits & kTonerSaveBit) != 0) {
    if (const Text toner = option(list, "QVTonerSaving"))
      copy_field(info.toner_save, toner.get());
  }

  const Text gutter = option(list, "QVMaxGutter");
  const int32_t limit = gutter ? to_int32(gutter.get()) : kDefaultMaxGutter;
  if (const Text shift = option(list, "QVBindEdgeShift")) {
    const int32_t n = to_int32(shift.get());
    if (n < 0) {
      copy_field(info.bind_edge_shift, "0");
    } else if (n > limit) {
      char text[16];
      std::snprintf(text, sizeof text, "%d", limit);
      copy_field(info.bind_edge_shift, text);
    } else {
      copy_field(info.bind_edge_shift, shift.get());
    }
  } else {
    copy_field(info.bind_edge_shift, "0");
  }

  const Text duplex = option(list, "Duplex");
  const bool simplex = !duplex || std::strcmp(duplex.get(), "False") == 0 ||
                       std::strcmp(duplex.get(), "None") == 0;
  copy_field(info.duplex, simplex ? "False" : "True");
}

int module_page_info(const PkJob *job, PageInfo &info) {
  if (qvprocWriteCommand(job->channel, kCmdPageInfo, nullptr, 0) != 0)
    return -1;
  int len = 0;
  unsigned char *payload = nullptr;
  const int result = qvprocCheckResponse(job->channel, kCmdPageInfo, &len, &payload);
  const std::unique_ptr<unsigned char, qv::FreeDeleter> owner(payload);
  if (result != 0)
    return result;
  if (len <= 0)
    return 0;
  if (!owner)
    return -1; // announced but could not be taken
  qvpk::parse_page_info_reply(
      std::string_view(reinterpret_cast<const char *>(owner.get()), static_cast<size_t>(len)),
      info);
  return 0;
}

} // namespace

void qvpk::parse_page_info_reply(std::string_view reply, PageInfo &info) noexcept {
  reply = reply.substr(0, reply.find('\0'));
  size_t pos = 0;
  while (pos < reply.size()) {
    pos = skip_spaces(reply, pos);
    const size_t eq = reply.find('=', pos);
    if (eq == std::string_view::npos)
      return;
    const std::string_view key = reply.substr(pos, eq - pos);
    const size_t start = skip_spaces(reply, eq + 1);
    const size_t semi = std::min(reply.find(';', start), reply.size());
    const std::string_view value = reply.substr(start, semi - start);
    pos = semi + 1;
    for (const FieldKey &entry : kFields) {
      if (entry.key == key) {
        copy_field(info.*entry.field, value);
        break;
      }
    }
  }
}

extern "C" int qvpkGetPageInfo(PkJob *job, PageInfo *info) {
  if (job == nullptr || info == nullptr)
    return -1;
  if (job->mode == 0) {
    direct_page_info(job->opt_list, *info);
    return 0;
  }
  return module_page_info(job, *info);
}
