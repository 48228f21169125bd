// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Page selection and counting with libqpdf. A document that needs no change is sent as
// the client sent it, byte for byte: libqpdf only reads it for its page count. libqpdf
// works in a process of its own (the reader), where a memory limit, a time limit and the
// job's cancellation reach it whatever the document makes it do, and whose memory goes
// with it; and before it lists the pages, the reader walks the page tree within the job's
// bounds: an 18 KB document can list one page two million times in a compressed object
// stream, and libqpdf would make a copy of the page for each.
#include "pdf_pages.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <new>
#include <poll.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qvapp {
namespace {

// The page tree from the catalog's /Pages down, as libqpdf would walk it (a node with a
// /Kids array is a node, anything else a page), without expanding it: refused (with the
// reason) when it lists more than max_pages pages, or an object twice (a page listed again,
// a node shared by two parents, a cycle). The nodes visited stay within twice the pages
// allowed, and a /Kids array is measured before its entries are looked at.
std::string check_page_tree(QPDF &pdf, long max_pages) {
  const std::string too_many = "The document's page tree lists more than " + std::to_string(max_pages) +
                               " pages (the server's max-pages).";
  const auto most_nodes = static_cast<size_t>(2 * max_pages + 64);
  std::set<QPDFObjGen> seen;
  std::vector<QPDFObjectHandle> pending{pdf.getRoot().getKey("/Pages")};
  size_t visited = 0;
  long pages = 0;
  while (!pending.empty()) {
    ++visited;
    QPDFObjectHandle node = pending.back();
    pending.pop_back();
    if (node.isIndirect() && !seen.insert(node.getObjGen()).second)
      return "The document's page tree lists object " + node.getObjGen().unparse(' ') +
             " more than once; such a document is not printed.";
    QPDFObjectHandle kids = node.isDictionary() ? node.getKey("/Kids") : QPDFObjectHandle::newNull();
    if (!kids.isArray()) {
      if (++pages > max_pages)
        return too_many;
      continue;
    }
    const auto count = static_cast<size_t>(kids.getArrayNItems());
    if (visited + pending.size() + count > most_nodes)
      return too_many;
    for (size_t i = count; i > 0; --i)
      pending.push_back(kids.getArrayItem(static_cast<int>(i - 1)));
  }
  return {};
}

// A file that is gone from the directory as soon as it is made: nothing is left behind
// when the job ends, however it ends.
qv::UniqueFd unlinked_temp_file(const std::string &dir) {
  std::string name = dir + "/qv-pages-XXXXXX";
  qv::UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));
  if (fd)
    unlink(name.c_str());
  return fd;
}

// What the reader tells the server: a fixed record on a pipe.
struct Report {
  PreparedPdf::Result result = PreparedPdf::kReady;
  bool unchanged = false; // send the client's file itself
  long pages = 0;
  long source_pages = 0;
  char error[1024] = {};

  void fail(PreparedPdf::Result why, const char *text) {
    result = why;
    std::snprintf(error, sizeof error, "%s", text);
  }
};

// Writes the selected pages to `output`: they become the one level of the tree's root, in
// one pass (removing the others one by one would cost a search of the whole tree for each),
// with what they inherited from the nodes above them moved onto them first.
void write_selection(QPDF &pdf, std::vector<QPDFPageObjectHelper> &pages, const PageSelection &selection,
                     int output, Report &report) {
  const long count = static_cast<long>(pages.size());
  const long first = selection.first > 0 ? selection.first : 1;
  const long last = selection.first > 0 && selection.last < count ? selection.last : count;
  if (first > last) {
    report.result = PreparedPdf::kNoPages;
    return;
  }
  QPDFPageDocumentHelper(pdf).pushInheritedAttributesToPage();
  QPDFObjectHandle tree = pdf.getRoot().getKey("/Pages");
  QPDFObjectHandle kids = QPDFObjectHandle::newArray();
  for (long n = first; n <= last; ++n) {
    QPDFPageObjectHelper &page = pages[static_cast<size_t>(n - 1)];
    if (selection.rotate != 0)
      page.rotatePage(selection.rotate, /*relative*/ true);
    QPDFObjectHandle object = page.getObjectHandle();
    object.replaceKey("/Parent", tree);
    kids.appendItem(object);
  }
  tree.replaceKey("/Kids", kids);
  tree.replaceKey("/Count", QPDFObjectHandle::newInteger(last - first + 1));
  pdf.updateAllPagesCache();
  report.pages = last - first + 1;

  FILE *file = fdopen(output, "wb");
  if (file == nullptr) {
    report.fail(PreparedPdf::kWriteError, (std::string("Unable to write the selected pages: ") + std::strerror(errno)).c_str());
    return;
  }
  QPDFWriter writer(pdf, "selected pages", file, /*close_file*/ true);
  // Streams go as the client wrote them: nothing is inflated or compressed again, so the
  // write costs the document's own bytes, however much a stream's data would inflate to.
  writer.setDecodeLevel(qpdf_dl_none);
  writer.setCompressStreams(false);
  writer.write();
}

// Set in the reader when an allocation failed: whatever libqpdf made of the document then,
// it did not read all of it.
bool g_out_of_memory = false;

void note_out_of_memory() {
  g_out_of_memory = true;
  std::set_new_handler(nullptr);
  throw std::bad_alloc();
}

// libqpdf's part, in the reader: reads the document and, when the job changes it, writes
// the new one to `output`.
void read_document(const char *path, const PageSelection &selection, int output, long max_pages, Report &report) {
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(path);
    if (const std::string why = check_page_tree(pdf, max_pages); !why.empty()) {
      report.fail(PreparedPdf::kRefused, why.c_str());
      return;
    }
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
    report.source_pages = static_cast<long>(pages.size());
    if (pages.empty()) {
      report.result = PreparedPdf::kNoPages;
      return;
    }
    if (!selection.changes_document() ||
        (selection.rotate == 0 && selection.first <= 1 && selection.last >= report.source_pages)) {
      report.unchanged = true;
      report.pages = report.source_pages;
      return;
    }
    write_selection(pdf, pages, selection, output, report);
  } catch (const std::exception &e) {
    // libqpdf reads objects as it needs them: a fault further in shows only now.
    report = Report{};
    report.fail(PreparedPdf::kUnreadable, e.what());
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLimitAddressSpace = false; // the sanitizer's shadow memory is address space too
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kLimitAddressSpace = false;
#else
constexpr bool kLimitAddressSpace = true;
#endif
#else
constexpr bool kLimitAddressSpace = true;
#endif

// The reader's descriptors: the file for the selected pages and the report's pipe.
constexpr int kReaderOutput = 3;
constexpr int kReaderReport = 4;

void write_report(const Report &report) {
  const auto *bytes = reinterpret_cast<const char *>(&report);
  size_t done = 0;
  while (done < sizeof report) {
    const ssize_t n = write(kReaderReport, bytes + done, sizeof report - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    done += static_cast<size_t>(n);
  }
}

long long number_argument(const char *text) {
  char *end = nullptr;
  const long long n = std::strtoll(text, &end, 10);
  return end != text && *end == '\0' ? n : -1;
}

// Starts the reader: this program again, in a new process (a fork of the server alone
// could not allocate safely while other threads hold the allocator's locks), with the
// output file and the report pipe as descriptors 3 and 4. The arguments are made before
// the fork; between fork and exec only async-signal-safe calls.
pid_t start_reader(const char *path, const PageSelection &selection, int output, int report,
                   const PageBounds &bounds) {
  const std::vector<std::string> args = {"qvlaser-printer-app", kReadPdfCommand, path,
                                         std::to_string(selection.first), std::to_string(selection.last),
                                         std::to_string(selection.rotate), std::to_string(bounds.max_pages),
                                         std::to_string(bounds.memory_bytes)};
  std::vector<char *> argv;
  for (const std::string &arg : args)
    argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  // Above the two places they go to, so that neither dup2 overwrites the other.
  const qv::UniqueFd high_output(fcntl(output, F_DUPFD_CLOEXEC, kReaderReport + 1));
  const qv::UniqueFd high_report(fcntl(report, F_DUPFD_CLOEXEC, kReaderReport + 1));
  if (!high_output || !high_report)
    return -1;
  const pid_t child = fork();
  if (child == 0) {
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    // A reader whose server was killed has nobody to bound its time: it ends too.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (dup2(high_output.get(), kReaderOutput) < 0 || dup2(high_report.get(), kReaderReport) < 0)
      _exit(127);
    close_range(kReaderReport + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  return child;
}

long now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void reap(pid_t child, int *status) {
  while (waitpid(child, status, 0) < 0 && errno == EINTR) {
  }
}

} // namespace

PreparedPdf prepare_pdf(const char *path, const PageSelection &selection, const std::string &temp_dir,
                        const PageBounds &bounds) noexcept {
  PreparedPdf out;
  try {
    qv::UniqueFd output = unlinked_temp_file(temp_dir);
    int ends[2];
    if (!output || pipe2(ends, O_CLOEXEC) != 0) {
      out.result = PreparedPdf::kWriteError;
      out.error = std::string("Unable to make a file in ") + temp_dir + ": " + std::strerror(errno);
      return out;
    }
    qv::UniqueFd from_child(ends[0]);
    qv::UniqueFd to_parent(ends[1]);
    const pid_t child = start_reader(path, selection, output.get(), to_parent.get(), bounds);
    if (child < 0) {
      out.result = PreparedPdf::kWriteError;
      out.error = std::string("Unable to start reading the document: ") + std::strerror(errno);
      return out;
    }
    to_parent.reset();
    // However this ends (an allocation failing included), no reader is left behind.
    struct Reader {
      pid_t pid;
      ~Reader() {
        if (pid > 0) {
          kill(pid, SIGKILL);
          reap(pid, nullptr);
        }
      }
    } reader{child};

    // The reader's report, while the job may be cancelled and the time may run out.
    Report report;
    size_t got = 0;
    const long deadline = bounds.time_limit_s > 0 ? now_ms() + 1000L * bounds.time_limit_s : -1;
    bool ended_here = false;
    for (;;) {
      if (bounds.stopped != nullptr && bounds.stopped(bounds.data)) {
        out.result = PreparedPdf::kCancelled;
        ended_here = true;
        break;
      }
      if (deadline >= 0 && now_ms() > deadline) {
        out.result = PreparedPdf::kRefused;
        out.error = "Reading the document took longer than " + std::to_string(bounds.time_limit_s) +
                    " s (module-timeout); the job was ended.";
        ended_here = true;
        break;
      }
      pollfd ready{from_child.get(), POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0)
        continue;
      const ssize_t n = read(from_child.get(), reinterpret_cast<char *>(&report) + got, sizeof report - got);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      got += static_cast<size_t>(n);
    }
    int status = 0;
    if (ended_here)
      kill(child, SIGKILL);
    reap(child, &status);
    reader.pid = -1;
    if (ended_here)
      return out;
    if (got != sizeof report) {
      out.result = PreparedPdf::kUnreadable;
      out.error = WIFSIGNALED(status) ? std::string("Reading the document ended with signal ") +
                                            std::to_string(WTERMSIG(status)) + "."
                                      : std::string("Reading the document ended without an answer.");
      return out;
    }
    report.error[sizeof report.error - 1] = '\0';
    out.result = report.result;
    out.error = report.error;
    out.pages = report.pages;
    out.source_pages = report.source_pages;
    if (out.result != PreparedPdf::kReady)
      return out;
    if (report.unchanged) {
      out.fd.reset(open(path, O_RDONLY | O_CLOEXEC));
      if (!out.fd) {
        out.result = PreparedPdf::kUnreadable;
        out.error = std::strerror(errno);
      }
      return out;
    }
    if (lseek(output.get(), 0, SEEK_SET) != 0) {
      out.result = PreparedPdf::kWriteError;
      out.error = std::string("Unable to read back the selected pages: ") + std::strerror(errno);
      return out;
    }
    out.fd = std::move(output);
  } catch (const std::bad_alloc &) {
    out = PreparedPdf{};
    out.result = PreparedPdf::kWriteError;
    out.error = "Out of memory.";
  }
  return out;
}

int read_pdf_main(int argc, char *argv[]) {
  Report report;
  if (argc != 8) {
    report.fail(PreparedPdf::kUnreadable, "The document reader was started wrongly.");
    write_report(report);
    return 1;
  }
  PageSelection selection;
  selection.first = static_cast<int>(number_argument(argv[3]));
  selection.last = static_cast<int>(number_argument(argv[4]));
  selection.rotate = static_cast<int>(number_argument(argv[5]));
  const long max_pages = static_cast<long>(number_argument(argv[6]));
  const long long memory_bytes = number_argument(argv[7]);
  if (kLimitAddressSpace && memory_bytes > 0) {
    // What the program's own mappings take, and the budget on top.
    unsigned long long vm_pages = 0;
    if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%llu", &vm_pages) != 1)
        vm_pages = 0;
      std::fclose(statm);
    }
    const auto limit = static_cast<rlim_t>(vm_pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)) +
                                           static_cast<unsigned long long>(memory_bytes));
    const rlimit as{limit, limit};
    setrlimit(RLIMIT_AS, &as);
  }
  std::set_new_handler(note_out_of_memory);
  read_document(argv[2], selection, kReaderOutput, max_pages, report);
  if (g_out_of_memory) {
    report = Report{};
    report.fail(PreparedPdf::kRefused, ("The document needs more than " + std::to_string(memory_bytes >> 20) +
                                        " MiB to be read; such a document is not printed.").c_str());
  }
  write_report(report);
  return 0;
}

} // namespace qvapp
