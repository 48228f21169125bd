// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Standard descriptors of a module process, set between fork and exec.
#include "child_stdio.h"

#include <fcntl.h>
#include <unistd.h>

namespace qv {

void keep_across_exec(int fd) noexcept { fcntl(fd, F_SETFD, 0); }


int apply_child_stdio(const ChildStdio &stdio) noexcept {
  const int wanted[3] = {stdio.in, stdio.out, stdio.err};
  for (int target = 0; target < 3; ++target) {
    if (wanted[target] < 0)
      continue;
    if (wanted[target] == target)
      keep_across_exec(target);
    else if (dup2(wanted[target], target) != target)
      return -1;
  }
  return 0;
}

} // namespace qv
