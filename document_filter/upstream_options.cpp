// Options already carried out before qvpdfdrv: the module is told the document's layout
// as it arrives, not as it was asked for.
#include "upstream_options.h"

#include <string_view>

int settle_upstream_options(int num_options, cups_option_t **options) {
  if (options == nullptr || *options == nullptr || num_options <= 0)
    return num_options;
  const char *up = cupsGetOption("number-up", num_options, *options);
  if (up == nullptr || std::string_view(up) == "1")
    return num_options;
  return cupsAddOption("number-up", "1", num_options, options);
}
