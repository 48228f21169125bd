// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
/* A caller outside the project: prints a short document through a job handle. Built
 * against the installed library with pkg-config, run where the print module cannot
 * run, so the document reaches standard output unchanged, followed by the page
 * settings the handle worked out from its attributes. */
#include <stdio.h>
#include <string.h>

#include <qvpklib.h>

int main(void) {
  static const char doc[] = "Hello from a C caller.\n";
  PageInfo info;
  int mode;
  PkJob *job = qvpkNew(/*format*/ 3, /*output_fd*/ 1);
  if (job == NULL)
    return 1;
  mode = job->mode;
  if (qvpkSetJobAttr(job, "PageSize=A3;Duplex=DuplexNoTumble;") < 0 ||
      qvpkStartOutput(job) < 0 || qvpkSendData(job, doc, (int)strlen(doc)) < 0 ||
      qvpkEndOutput(job) < 0 || qvpkGetPageInfo(job, &info) < 0) {
    qvpkDestroy(job);
    return 1;
  }
  if (qvpkDestroy(job) < 0)
    return 1;
  printf("mode=%d page_name=%s duplex=%s\n", mode, info.page_name, info.duplex);
  return 0;
}
