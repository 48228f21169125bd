// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// FreeDeleter: lets a std::unique_ptr own a block from the C heap (malloc, strdup),
// the memory the C interfaces hand out and take back.
#ifndef QV_FREE_DELETER_H
#define QV_FREE_DELETER_H

#include <cstdlib>

namespace qv {

struct FreeDeleter {
  void operator()(void *p) const noexcept { std::free(p); }
};

} // namespace qv

#endif
