// Page counting over the document stream. What it reads:
//   - the header: the first bytes must be "%PDF"; pdftopdf's comment line
//     "%%PDFTOPDFNumCopies : <n>" within the first 1024 bytes gives the copies that it
//     left to the printer (it made the others itself, as pages), else the copies argument;
//   - page objects: the name /Type, PDF white space, the name /Page ended by white space
//     or a delimiter (so /Pages is not one). pdftopdf writes every output page as a new
//     object of its own, outside compressed object streams, with its dictionary in
//     clear text; each such object is one page, in order.
// The scan keeps its place between pieces, so a name cut between two reads still counts.
#include "page_log.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

namespace {

constexpr size_t kHeaderBytes = 1024;
constexpr std::string_view kTypeName = "/Type";
constexpr std::string_view kPageName = "/Page";
constexpr std::string_view kCopiesComment = "%%PDFTOPDFNumCopies";
constexpr long kMaxCopies = 1000000;

bool is_white(unsigned char c) { return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool is_delimiter(unsigned char c) { return std::strchr("()<>[]{}/%", c) != nullptr && c != 0; }

// A copy count in decimal, 1 to kMaxCopies; 0 for anything else.
long parse_copies(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  long n = 0;
  size_t digits = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      break;
    n = n * 10 + (c - '0');
    if (n > kMaxCopies)
      return 0;
    ++digits;
  }
  return digits > 0 && n >= 1 ? n : 0;
}

} // namespace

struct PageLog {
  enum class State { kSeek, kType, kGap, kPage, kAfter };

  PageLogReport report = nullptr;
  void *report_data = nullptr;
  long argument_copies = 1;
  long copies = 0; // decided at the first page
  long pages = 0;
  std::string header;
  bool is_pdf = true; // until the header says otherwise
  State state = State::kSeek;
  size_t matched = 0;

  void take_header(const unsigned char *data, size_t count) {
    const size_t room = kHeaderBytes - header.size();
    header.append(reinterpret_cast<const char *>(data), count < room ? count : room);
    const size_t check = header.size() < 4 ? header.size() : 4;
    if (header.compare(0, check, "%PDF", check) != 0)
      is_pdf = false;
  }

  long header_copies() const {
    const size_t at = header.find(kCopiesComment);
    if (at == std::string::npos || (at > 0 && header[at - 1] != '\n' && header[at - 1] != '\r'))
      return 0;
    std::string_view rest = std::string_view(header).substr(at + kCopiesComment.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
      rest.remove_prefix(1);
    if (rest.empty() || rest.front() != ':')
      return 0;
    rest.remove_prefix(1);
    const size_t end = rest.find_first_of("\r\n");
    if (end == std::string_view::npos)
      return 0;
    return parse_copies(rest.substr(0, end));
  }

  void page_done() {
    if (copies == 0) {
      const long from_header = header_copies();
      copies = from_header > 0 ? from_header : argument_copies;
    }
    ++pages;
    report(report_data, pages, copies);
  }

  // One byte of the scan; true when it ended a page object's type.
  void step(unsigned char c) {
    switch (state) {
    case State::kSeek:
      if (c == '/') {
        state = State::kType;
        matched = 1;
      }
      return;
    case State::kType:
      if (static_cast<char>(c) == kTypeName[matched]) {
        if (++matched == kTypeName.size())
          state = State::kGap;
        return;
      }
      break;
    case State::kGap:
      if (is_white(c))
        return;
      if (c == '/') {
        state = State::kPage;
        matched = 1;
        return;
      }
      break;
    case State::kPage:
      if (static_cast<char>(c) == kPageName[matched]) {
        if (++matched == kPageName.size())
          state = State::kAfter;
        return;
      }
      break;
    case State::kAfter:
      if (is_white(c) || is_delimiter(c))
        page_done();
      break;
    }
    // No match here: this byte may begin the next name.
    state = State::kSeek;
    step_seek(c);
  }

  void step_seek(unsigned char c) {
    if (c == '/') {
      state = State::kType;
      matched = 1;
    }
  }

  void feed(const unsigned char *data, size_t count) {
    if (header.size() < kHeaderBytes)
      take_header(data, count);
    if (!is_pdf)
      return;
    const unsigned char *p = data;
    const unsigned char *const end = data + count;
    while (p < end) {
      if (state == State::kSeek) {
        // Most of a document is stream data; jump to the next name.
        const void *slash = std::memchr(p, '/', static_cast<size_t>(end - p));
        if (slash == nullptr)
          return;
        p = static_cast<const unsigned char *>(slash);
      }
      step(*p++);
    }
  }
};

namespace {

void print_page(void *messages, long page, long copies) {
  std::fprintf(static_cast<FILE *>(messages), "PAGE: %ld %ld\n", page, copies);
  std::fflush(static_cast<FILE *>(messages));
}

} // namespace

PageLog *page_log_new(const char *copies, int num_options, cups_option_t *options, FILE *messages) {
  if (messages == nullptr)
    return nullptr;
  const char *logging = cupsGetOption("page-logging", num_options, options);
  if (logging != nullptr && (std::strcmp(logging, "on") == 0 || std::strcmp(logging, "true") == 0 ||
                             std::strcmp(logging, "yes") == 0))
    return nullptr;
  return page_log_new_report(copies, print_page, messages);
}

PageLog *page_log_new_report(const char *copies, PageLogReport report, void *data) {
  if (report == nullptr)
    return nullptr;
  try {
    auto log = std::make_unique<PageLog>();
    log->report = report;
    log->report_data = data;
    const long n = copies != nullptr ? parse_copies(copies) : 0;
    log->argument_copies = n > 0 ? n : 1;
    return log.release();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void page_log_feed(PageLog *log, const unsigned char *data, size_t count) {
  if (log == nullptr || data == nullptr)
    return;
  try {
    log->feed(data, count);
  } catch (const std::bad_alloc &) {
    log->is_pdf = false; // without its header the count could not be trusted
  }
}

long page_log_pages(const PageLog *log) { return log != nullptr ? log->pages : 0; }

void page_log_free(PageLog *log) { std::unique_ptr<PageLog>{log}; }
