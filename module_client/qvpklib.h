// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
/* qvpklib: the module client library. A PkJob delivers a print job to the print
 * module over three pipes (module mode) or, when the module cannot be run, writes the
 * document straight to its output descriptor (direct mode). A PkBidi drives the bidi
 * module. Results: 0 or positive for success, negative for failure; in module mode
 * most results are the module's own 16-bit result, sign-extended. */
#ifndef QV_QVPKLIB_H
#define QV_QVPKLIB_H

#include <stdint.h>

#include "qvpkopt.h"
#include "qvpkproc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QVPK_SEND_BUF_SIZE 4096

typedef struct PkJob {
  int32_t mode;        /* 1 module mode, 0 direct mode; fixed at creation */
  OptionList opt_list; /* attributes kept in direct mode */
  int32_t output_fd;   /* written in direct mode */
  int32_t page_count;  /* qvpkNextPage calls in direct mode */
  int32_t module_pid;
  ModuleChannel channel;
  unsigned char send_buf[QVPK_SEND_BUF_SIZE];
  int32_t send_len;    /* bytes held in send_buf, 0..4095 between calls */
} PkJob;

/* The bidi module handle has the job handle's layout; mode is always 1. */
typedef PkJob PkBidi;

#define QVPK_PAGEINFO_FIELD 64

typedef struct PageInfo {
  char page_name[QVPK_PAGEINFO_FIELD];
  char page_orient[QVPK_PAGEINFO_FIELD];
  char resolution[QVPK_PAGEINFO_FIELD];
  char color_mode[QVPK_PAGEINFO_FIELD];
  char media_type[QVPK_PAGEINFO_FIELD];
  char toner_save[QVPK_PAGEINFO_FIELD];
  char bind_edge[QVPK_PAGEINFO_FIELD];
  char bind_edge_shift[QVPK_PAGEINFO_FIELD];
  char duplex[QVPK_PAGEINFO_FIELD];
} PageInfo;

/* A new handle, or NULL. Probes the print module; starts it when it can run, and works
 * in direct mode when it cannot. NULL as well when the probe itself cannot be run or
 * waited for (no process to be had, a signal during the wait). */
PkJob *qvpkNew(int format, int output_fd);
/* Attribute texts (command 3, 4, 6 with the text and its NUL). */
int qvpkSetJobAttr(PkJob *job, const char *attr);
int qvpkSetDocAttr(PkJob *job, const char *attr);
int qvpkSetPageAttr(PkJob *job, const char *attr);
int qvpkStartOutput(PkJob *job);
/* Takes all len bytes: gathered into 4096-byte blocks for the module, or written to
 * the output descriptor in direct mode. On failure errno holds the error number of the
 * system call that failed, or 0 when none did (the module refused a block, answered out
 * of step or ended). */
int qvpkSendData(PkJob *job, const void *data, int len);
int qvpkFlushSendData(PkJob *job);
int qvpkNextPage(PkJob *job);
int qvpkEndOutput(PkJob *job);
/* Fills *info with the job's page settings (command 17 in module mode). */
int qvpkGetPageInfo(PkJob *job, PageInfo *info);
/* Ends the module (command 240) and waits for it, then releases the handle. An answer
 * the module was still giving (a job cancelled in the middle of an exchange) lands in
 * the response pipe, which is closed only after the module has ended; the command and
 * data pipes are closed before the wait. In module mode a 240 that cannot be written
 * returns -1 and leaves the handle alive. */
int qvpkDestroy(PkJob *job);

/* Starts the bidi module with --opt_list=<opt_list> (not NULL); NULL on failure. */
PkBidi *qvpkbidiNew(int format, int output_fd, const char *opt_list);
int qvpkBidiStart(PkBidi *bidi, int32_t value);
int qvpkBidiCmdCtrl(PkBidi *bidi, int32_t value);
/* Ends the bidi module and always releases the handle; NULL gives 0. */
int qvpkBidiDestroy(PkBidi *bidi);

#ifdef __cplusplus
}
#endif

#endif
