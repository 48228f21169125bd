// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Internals of qvpkproc, not part of the installed interface: the response header decode
// of the command exchange on memory (shared with the fuzz target), and the probe and the
// start of the print module with the standard descriptors the caller chooses.
#ifndef QV_QVPKPROC_INTERNAL_H
#define QV_QVPKPROC_INTERNAL_H

#include <optional>
#include <span>

#include "child_stdio.h"
#include "qvpkproc.h"
#include "qvpkserver.h"

namespace qvpk {

// qvprocCanExecModule, with what it found, and qvprocCreateProcess, with the module's
// standard descriptors taken from `stdio` (the probe's as well).
Probe probe_print_module(const qv::ChildStdio &stdio) noexcept;
int create_print_module(int *pid, ModuleChannel *channel, int format, int output,
                        const qv::ChildStdio &stdio) noexcept;

inline constexpr int kResponseHeaderSize = 6;

// Each field is a little-endian 16-bit value, sign-extended.
struct ResponseHeader {
  int echo;
  int result;
  int length;
};

// nullopt only when no decode buffer could be had.
std::optional<ResponseHeader>
decode_response_header(std::span<const unsigned char, kResponseHeaderSize> raw) noexcept;

} // namespace qvpk

#endif
