// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Fuzz target: attribute strings through parse_option, then lookups of every stored name,
// a second parse over the filled list, and the release of the list.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "qvpkopt.h"

// Attribute strings travel in one command payload; longer inputs only make the
// list's linear lookups slow.
constexpr size_t kMaxInput = 65535;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kMaxInput)
    return 0;
  // An exactly sized copy with its NUL, so that a read past the end is caught.
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  const std::vector<char> original = text;

  OptionList list = nullptr;
  const int count = parse_option(&list, text.data());
  std::set<std::string> folded;
  int nodes = 0;
  for (const OptionNode *n = list; n != nullptr; n = n->next, ++nodes) {
    std::string name(n->name);
    for (char &c : name)
      c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    uint16_t flg = 2;
    char *value = option_list_get_value(list, n->name, &flg);
    if ((n->source != 0 && n->source != 1) || !folded.insert(name).second || value == nullptr ||
        std::strcmp(value, n->value) != 0 || flg != n->flg)
      std::abort();
    std::free(value);
  }
  if (count < nodes || text != original)
    std::abort();
  option_list_clear_flg(list);
  if (parse_option(&list, text.data()) != count)
    std::abort();
  option_list_free(list);
  return 0;
}
