// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The document floor in direct mode: what any CUPS filter does (its options parsed
// with libcups, which every filter loads), then the document copied to standard output
// in 64 KiB reads.
//   qvbench_floor_copy job user title copies options [file]
#include "bench_io.h"

int main(int argc, char *argv[]) {
  const int in = bench::filter_input(argc, argv);
  static unsigned char buf[65536];
  ssize_t n;
  while (in >= 0 && (n = read(in, buf, sizeof buf)) > 0)
    bench::write_all(1, buf, static_cast<size_t>(n));
  return in >= 0 ? 0 : 2;
}
