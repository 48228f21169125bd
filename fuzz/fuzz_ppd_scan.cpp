// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Fuzz target: PPD text through the driver-keyword scan, once over memory and once
// through the file reader, which must agree piece for piece.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

#include "ppd_scan.h"
#include "pipe_io.h"
#include "unique_fd.h"

// A PPD is read line by line; a few megabytes add nothing that a megabyte lacks.
constexpr size_t kMaxInput = 1 << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace qv::ppd_scan;
  if (size > kMaxInput)
    return 0;
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  const Section memory = scan_text(text);
  if (memory.text.size() > kMaxSection || memory.accepted < 0 ||
      (!memory.text.empty() && (memory.accepted == 0 || memory.text.back() != ';')))
    std::abort();

  const qv::UniqueFd file(memfd_create("ppd", MFD_CLOEXEC));
  if (!file || qv_write_pipe(file.get(), data, static_cast<int>(size)) != 0)
    return 0;
  const std::string path = "/proc/self/fd/" + std::to_string(file.get());
  const std::optional<Section> read = scan_file(path.c_str());
  if (!read || read->text != memory.text || read->accepted != memory.accepted)
    std::abort();
  return 0;
}
