/* page_log: counts the pages of the PDF document that qvpdfdrv passes on and reports each
 * one to the spooler as "PAGE: <page> <copies>", which the scheduler adds to
 * job-impressions-completed and its page log. pdftopdf does not log pages in a chain
 * whose last filter it does not know, so the last filter does it. */
#ifndef QV_PAGE_LOG_H
#define QV_PAGE_LOG_H

#include <cups/cups.h>
#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PageLog PageLog;

/* A page log writing to `messages`, or NULL when pages are not to be logged here: the job
 * asks pdftopdf to log them itself ("page-logging=on"), or memory runs out. `copies` is
 * the filter's copies argument (may be NULL), the count used unless the document names
 * its own. */
PageLog *page_log_new(const char *copies, int num_options, cups_option_t *options, FILE *messages);

/* Called for every page counted, with its number (from 1) and its copies. */
typedef void (*PageLogReport)(void *data, long page, long copies);

/* A page log that hands each page to `report` instead of writing a line; NULL when report
 * is NULL or memory runs out. */
PageLog *page_log_new_report(const char *copies, PageLogReport report, void *data);

/* The next bytes of the document, in order, as handed on to the printer. Writes one line
 * for every page object that they complete. A document that does not begin with
 * "%PDF" logs nothing. */
void page_log_feed(PageLog *log, const unsigned char *data, size_t count);

/* Pages counted so far. */
long page_log_pages(const PageLog *log);

void page_log_free(PageLog *log);

#ifdef __cplusplus
}
#endif

#endif
