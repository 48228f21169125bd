// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// qvrasterwrite: writes a raster file of pattern pages (CUPS raster, or PWG or Apple raster as
// an IPP client sends them) for tests, benchmarks and by hand.
//   qvrasterwrite [--width N] [--height N] [--colors 1|3] [--pages N]
//                 [--page-size WIDTHxLENGTH (points)] [--copies N] [--format cups|pwg|apple] OUTPUT|-
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <vector>

#include "qvraster_writer.h"
#include "unique_fd.h"

namespace {

// Returns the exit status, so that main can end with it directly: 2 for a bad command line,
// against 1 for output that could not be written.
int usage() {
  std::fprintf(stderr, "usage: qvrasterwrite [--width N] [--height N] [--colors 1|3] [--pages N]\n"
                       "                     [--page-size WIDTHxLENGTH] [--copies N]\n"
                       "                     [--format cups|pwg|apple] OUTPUT|-\n");
  return 2;
}

// The whole text must be one decimal number: "100x" stops at the x and is refused, as is an empty
// string. On failure *out keeps its value.
bool number(const char *text, unsigned long max, unsigned *out) {
  char *end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || v > max)
    return false;
  *out = static_cast<unsigned>(v);
  return true;
}

// The match is exact and case-sensitive, and *out is left alone when no name fits.
bool stream_kind(const char *text, QvRasterStream *out) {
  static const struct {
    const char *name;
    QvRasterStream kind;
  } kinds[] = {{"cups", QvRasterStream::cups}, {"pwg", QvRasterStream::pwg}, {"apple", QvRasterStream::apple}};
  for (const auto &k : kinds)
    if (std::strcmp(text, k.name) == 0) {
      *out = k.kind;
      return true;
    }
  return false;
}

} // namespace

int main(int argc, char *argv[]) {
  // The defaults are an A4 page of 8-bit grey.
  unsigned width = 4958, height = 7016, colors = 1, pages = 1, copies = 1;
  // These agree with the pixel defaults: at 72 points to the inch and 600 dpi, 595 points make
  // 4958 whole pixels and 842 make 7016. The options are independent, so --page-size alone does
  // not change the pixel counts.
  float page_w = 595.0f, page_l = 842.0f;
  QvRasterStream kind = QvRasterStream::cups;
  static const option options[] = {{"width", required_argument, nullptr, 'w'},
                                   {"height", required_argument, nullptr, 'h'},
                                   {"colors", required_argument, nullptr, 'c'},
                                   {"pages", required_argument, nullptr, 'p'},
                                   {"page-size", required_argument, nullptr, 's'},
                                   {"copies", required_argument, nullptr, 'n'},
                                   {"format", required_argument, nullptr, 'f'},
                                   {nullptr, 0, nullptr, 0}};
  int opt;
  // With an empty short option string only the long names are accepted; the letters in the table
  // are just case labels. An unknown option or a missing argument comes back as '?' and reaches
  // the default case.
  while ((opt = getopt_long(argc, argv, "", options, nullptr)) != -1) {
    bool ok = true;
    switch (opt) {
    case 'w': ok = number(optarg, 1000000, &width) && width > 0; break;
    case 'h': ok = number(optarg, 1000000, &height) && height > 0; break;
    // The limit lets 0 and 2 through, so the second test has to refuse them.
    case 'c': ok = number(optarg, 3, &colors) && (colors == 1 || colors == 3); break;
    // 0 is accepted and gives a stream without pages. The limit also keeps the later cast to int
    // in range.
    case 'p': ok = number(optarg, 100000, &pages); break;
    case 'n': ok = number(optarg, 0xFFFFFFFFul, &copies); break;
    // sscanf returns the number of values converted, so "595" alone gives 1 and is refused.
    case 's': ok = std::sscanf(optarg, "%fx%f", &page_w, &page_l) == 2; break;
    case 'f': ok = stream_kind(optarg, &kind); break;
    default: ok = false;
    }
    if (!ok)
      return usage();
  }
  // Exactly one operand must remain. A lone "-" counts as an operand, not as an option.
  if (optind != argc - 1)
    return usage();
  // Built only after all options are read, since they may come in any order. The pages share one
  // header.
  const std::vector<cups_page_header2_t> headers(
      pages, kind == QvRasterStream::cups
                 ? qvraster_page_header(width, height, colors, page_w, page_l, copies)
                 : qvraster_ipp_page_header(width, height, colors, page_w, page_l, copies, pages));
  const char *out = argv[optind];
  qv::UniqueFd file;
  if (std::strcmp(out, "-") != 0)
    file.reset(open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  // Standard output is used by number and never given to `file`, which owns only what was opened
  // here.
  const int fd = std::strcmp(out, "-") == 0 ? 1 : file.get();
  if (fd < 0 || qvraster_write_stream(fd, kind, headers.data(), static_cast<int>(pages)) != 0) {
    std::fprintf(stderr, "qvrasterwrite: cannot write %s\n", out);
    return 1;
  }
  return 0;
}
