// qvrasterwrite: writes a CUPS raster file of pattern pages for tests, benchmarks and by hand.
//   qvrasterwrite [--width N] [--height N] [--colors 1|3] [--pages N]
//                 [--page-size WIDTHxLENGTH (points)] [--copies N] OUTPUT|-
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <vector>

#include "qvraster_writer.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: qvrasterwrite [--width N] [--height N] [--colors 1|3] [--pages N]\n"
                       "                     [--page-size WIDTHxLENGTH] [--copies N] OUTPUT|-\n");
  return 2;
}

bool number(const char *text, unsigned long max, unsigned *out) {
  char *end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || v > max)
    return false;
  *out = static_cast<unsigned>(v);
  return true;
}

} // namespace

int main(int argc, char *argv[]) {
  // The defaults are an A4 page of 8-bit grey.
  unsigned width = 4958, height = 7016, colors = 1, pages = 1, copies = 1;
  float page_w = 595.0f, page_l = 842.0f;
  static const option options[] = {{"width", required_argument, nullptr, 'w'},
                                   {"height", required_argument, nullptr, 'h'},
                                   {"colors", required_argument, nullptr, 'c'},
                                   {"pages", required_argument, nullptr, 'p'},
                                   {"page-size", required_argument, nullptr, 's'},
                                   {"copies", required_argument, nullptr, 'n'},
                                   {nullptr, 0, nullptr, 0}};
  int opt;
  while ((opt = getopt_long(argc, argv, "", options, nullptr)) != -1) {
    bool ok = true;
    switch (opt) {
    case 'w': ok = number(optarg, 1000000, &width) && width > 0; break;
    case 'h': ok = number(optarg, 1000000, &height) && height > 0; break;
    case 'c': ok = number(optarg, 3, &colors) && (colors == 1 || colors == 3); break;
    case 'p': ok = number(optarg, 100000, &pages); break;
    case 'n': ok = number(optarg, 0xFFFFFFFFul, &copies); break;
    case 's': ok = std::sscanf(optarg, "%fx%f", &page_w, &page_l) == 2; break;
    default: ok = false;
    }
    if (!ok)
      return usage();
  }
  if (optind != argc - 1)
    return usage();
  const std::vector<cups_page_header2_t> headers(pages, qvraster_page_header(width, height, colors, page_w, page_l, copies));
  const char *out = argv[optind];
  const int rc = std::strcmp(out, "-") == 0 ? qvraster_write_fd(1, headers.data(), static_cast<int>(pages))
                                            : qvraster_write_file(out, headers.data(), static_cast<int>(pages));
  if (rc != 0) {
    std::fprintf(stderr, "qvrasterwrite: cannot write %s\n", out);
    return 1;
  }
  return 0;
}
