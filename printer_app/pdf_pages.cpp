// Page selection and counting with libqpdf. A document that needs no change is sent as
// the client sent it, byte for byte: libqpdf only reads it for its page count. Before
// libqpdf lists the pages, the page tree is walked here within the job's bounds: an 18 KB
// document can list one page two million times in a compressed object stream, and
// libqpdf would make a copy of the page for each.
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
#include <malloc.h>
#include <memory>
#include <set>
#include <unistd.h>
#include <vector>

namespace qvapp {
namespace {

// Thrown through libqpdf when the job is cancelled while its document is prepared.
struct Cancelled {};

bool stopped(const PageBounds &bounds) { return bounds.stopped != nullptr && bounds.stopped(bounds.data); }

// The page tree from the catalog's /Pages down, as libqpdf would walk it (a node with a
// /Kids array is a node, anything else a page), without expanding it: refused (with the
// reason) when it lists more than max_pages pages, or an object twice (a page listed again,
// a node shared by two parents, a cycle). The nodes visited stay within twice the pages
// allowed, and a /Kids array is measured before its entries are looked at.
std::string check_page_tree(QPDF &pdf, const PageBounds &bounds) {
  const std::string too_many = "The document's page tree lists more than " + std::to_string(bounds.max_pages) +
                               " pages (the server's max-pages).";
  const auto most_nodes = static_cast<size_t>(2 * bounds.max_pages + 64);
  std::set<QPDFObjGen> seen;
  std::vector<QPDFObjectHandle> pending{pdf.getRoot().getKey("/Pages")};
  size_t visited = 0;
  long pages = 0;
  while (!pending.empty()) {
    if ((++visited & 255) == 0 && stopped(bounds))
      throw Cancelled{};
    QPDFObjectHandle node = pending.back();
    pending.pop_back();
    if (node.isIndirect() && !seen.insert(node.getObjGen()).second)
      return "The document's page tree lists object " + node.getObjGen().unparse(' ') +
             " more than once; such a document is not printed.";
    QPDFObjectHandle kids = node.isDictionary() ? node.getKey("/Kids") : QPDFObjectHandle::newNull();
    if (!kids.isArray()) {
      if (++pages > bounds.max_pages)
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

// Reports the writer's progress to the job: a cancelled job stops the write.
class StopWhenCancelled final : public QPDFWriter::ProgressReporter {
public:
  explicit StopWhenCancelled(const PageBounds &bounds) : bounds_(bounds) {}
  void reportProgress(int) override {
    if (stopped(bounds_))
      throw Cancelled{};
  }

private:
  const PageBounds &bounds_;
};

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
                            const std::string &temp_dir, const PageBounds &bounds) {
  PreparedPdf out;
  const long count = static_cast<long>(pages.size());
  const long first = selection.first > 0 ? selection.first : 1;
  const long last = selection.first > 0 && selection.last < count ? selection.last : count;
  if (first > last) {
    out.result = PreparedPdf::kNoPages;
    return out;
  }
  // The selected pages become the one level of the tree's root, in one pass: removing the
  // others one by one would cost a search of the whole tree for each. What they inherited
  // from the nodes above them moves onto them first.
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
  out.pages = last - first + 1;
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
  // Streams go as the client wrote them: nothing is inflated or compressed again, so the
  // write costs the document's own bytes, however much a stream's data would inflate to.
  writer.setDecodeLevel(qpdf_dl_none);
  writer.setCompressStreams(false);
  writer.registerProgressReporter(std::make_shared<StopWhenCancelled>(bounds));
  writer.write();
  if (lseek(out.fd.get(), 0, SEEK_SET) != 0) {
    out.result = PreparedPdf::kWriteError;
    out.error = std::string("Unable to read back the selected pages: ") + std::strerror(errno);
  }
  return out;
}

PreparedPdf prepare(const char *path, const PageSelection &selection, const std::string &temp_dir,
                    const PageBounds &bounds) noexcept {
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
    if (std::string why = check_page_tree(pdf, bounds); !why.empty()) {
      out.result = PreparedPdf::kRefused;
      out.error = std::move(why);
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
    out = write_selection(pdf, pages, selection, temp_dir, bounds);
    out.source_pages = count;
    return out;
  } catch (const Cancelled &) {
    out = PreparedPdf{};
    out.result = PreparedPdf::kCancelled;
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

} // namespace

PreparedPdf prepare_pdf(const char *path, const PageSelection &selection, const std::string &temp_dir,
                        const PageBounds &bounds) noexcept {
  PreparedPdf out = prepare(path, selection, temp_dir, bounds);
  // libqpdf's objects are gone: their memory, hundreds of megabytes for a large document,
  // goes back to the system rather than staying with the server between jobs.
  malloc_trim(0);
  return out;
}

} // namespace qvapp
