/* upstream_options: job options that the spooler's pdftopdf has already carried out on the
 * document before qvpdfdrv sees it, so that the print module does not do them again. */
#ifndef QV_UPSTREAM_OPTIONS_H
#define QV_UPSTREAM_OPTIONS_H

#include <cups/cups.h>

#ifdef __cplusplus
extern "C" {
#endif

/* pdftopdf imposes number-up itself (no PPD keyword turns that off), and qvpdfdrv's input,
 * application/vnd.cups-pdf, is pdftopdf's output: a "number-up" option is set to "1", the
 * layout the pages now have. Other options are left alone. Returns the new option count
 * (options may be reallocated, as cupsAddOption does). */
int settle_upstream_options(int num_options, cups_option_t **options);

#ifdef __cplusplus
}
#endif

#endif
