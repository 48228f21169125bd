// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Helpers for the option list tests: an owning list and a readable copy of its nodes.
#ifndef QV_OPT_TEST_UTIL_H
#define QV_OPT_TEST_UTIL_H

#include <ostream>
#include <string>
#include <vector>

#include "qvpkopt.h"

struct Entry {
  std::string name;
  std::string value;
  int flg;
  int source;
  bool operator==(const Entry &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Entry &e) {
  return os << "{'" << e.name << "'='" << e.value << "' flg " << e.flg << " source " << e.source
            << "}";
}

// The nodes from the front of the list.
inline std::vector<Entry> entries(OptionList list) {
  std::vector<Entry> out;
  for (const OptionNode *n = list; n != nullptr; n = n->next)
    out.push_back({n->name, n->value, n->flg, n->source});
  return out;
}

struct ListHolder {
  OptionList list = nullptr;
  ListHolder() = default;
  ListHolder(const ListHolder &) = delete;
  ListHolder &operator=(const ListHolder &) = delete;
  ~ListHolder() { option_list_free(list); }
};

#endif
