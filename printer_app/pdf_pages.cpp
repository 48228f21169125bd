// Page selection and counting with libqpdf. A document that needs no change is sent as
// the client sent it, byte for byte: libqpdf only reads it for its page count.
#include "pdf_pages.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace qvapp {
namespace {

// A file that is gone from the directory as soon as it is made: nothing is left behind
// when the job ends, however it ends.
qv::UniqueFd unlinked_temp_file(const std::string &dir) {
  std::string name = dir + "/qv-pages-XXXXXX";
  qv::UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));
  if (fd)
    unlink(name.c_str());
  return fd;
}

PreparedPdf write_selection(QPDF &pdf, std::vector<QPDFPageObjectHelper> &pages, const PageSelection &selection,
                            const std::string &temp_dir) {
  PreparedPdf out;
  QPDFPageDocumentHelper document(pdf);
  const long first = selection.first > 0 ? selection.first : 1;
  const long last = selection.first > 0 ? selection.last : static_cast<long>(pages.size());
  for (long n = 1; n <= static_cast<long>(pages.size()); ++n) {
    QPDFPageObjectHelper &page = pages[static_cast<size_t>(n - 1)];
    if (n < first || n > last)
      document.removePage(page);
    else if (selection.rotate != 0)
      page.rotatePage(selection.rotate, /*relative*/ true);
  }
  out.pages = static_cast<long>(document.getAllPages().size());
  if (out.pages == 0) {
    out.result = PreparedPdf::kNoPages;
    return out;
  }
  out.fd = unlinked_temp_file(temp_dir);
  if (!out.fd) {
    out.result = PreparedPdf::kWriteError;
    out.error = std::string("Unable to make a file in ") + temp_dir + ": " + std::strerror(errno);
    return out;
  }
  const int copy = dup(out.fd.get());
  FILE *file = copy >= 0 ? fdopen(copy, "wb") : nullptr;
  if (file == nullptr) {
    if (copy >= 0)
      close(copy);
    out.result = PreparedPdf::kWriteError;
    out.error = std::string("Unable to write the selected pages: ") + std::strerror(errno);
    return out;
  }
  QPDFWriter writer(pdf, "selected pages", file, /*close_file*/ true);
  writer.write();
  if (lseek(out.fd.get(), 0, SEEK_SET) != 0) {
    out.result = PreparedPdf::kWriteError;
    out.error = std::string("Unable to read back the selected pages: ") + std::strerror(errno);
  }
  return out;
}

} // namespace

PreparedPdf prepare_pdf(const char *path, const PageSelection &selection, const std::string &temp_dir) noexcept {
  PreparedPdf out;
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    try {
      pdf.processFile(path);
    } catch (const std::exception &e) {
      out.result = PreparedPdf::kUnreadable;
      out.error = e.what();
      return out;
    }
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
    const long count = static_cast<long>(pages.size());
    if (count == 0) {
      out.result = PreparedPdf::kNoPages;
      return out;
    }
    if (!selection.changes_document() || (selection.rotate == 0 && selection.first <= 1 && selection.last >= count)) {
      out.fd.reset(open(path, O_RDONLY | O_CLOEXEC));
      if (!out.fd) {
        out.result = PreparedPdf::kUnreadable;
        out.error = std::strerror(errno);
      }
      out.pages = out.source_pages = count;
      return out;
    }
    out = write_selection(pdf, pages, selection, temp_dir);
    out.source_pages = count;
    return out;
  } catch (const std::bad_alloc &) {
    out = PreparedPdf{};
    out.result = PreparedPdf::kWriteError;
    out.error = "Out of memory.";
  } catch (const std::exception &e) {
    // libqpdf reads objects as it needs them: a fault further in shows only now.
    out = PreparedPdf{};
    out.result = PreparedPdf::kUnreadable;
    out.error = e.what();
  }
  return out;
}

} // namespace qvapp
