// Page counting over the document stream, as it passes: a PDF lexer that keeps its place
// between pieces and holds no more than one short token. What it reads:
//   - the header: the first bytes must be "%PDF"; pdftopdf's comment line
//     "%%PDFTOPDFNumCopies : <n>" within the first 1024 bytes gives the copies that it
//     left to the printer (it made the others itself, as pages), else the copies argument;
//   - tokens: names ("/" and regular characters, "#xx" escapes decoded), numbers and
//     keywords (regular characters), "<<" and ">>", and the other delimiters;
//   - what is skipped: comments ("%" to the end of the line), literal strings ("(" to the
//     matching ")", nested parentheses and "\" escapes within), hex strings ("<" to ">"),
//     and stream data: from the end of the line after "stream", /Length bytes when the
//     stream's dictionary gives its length as a number, then up to "endstream";
//   - page objects: the name /Type followed by the name /Page in the top dictionary of an
//     object ("N G obj"), one page at most per object. pdftopdf writes every output page
//     as a new object of its own, outside compressed object streams; text that only looks
//     like a page dictionary (in a title, in XMP metadata, in a content stream, in a
//     dictionary within a page) counts nothing.
#include "page_log.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

namespace qv {
namespace {

constexpr size_t kHeaderBytes = 1024;
constexpr std::string_view kCopiesComment = "%%PDFTOPDFNumCopies";
constexpr long kMaxCopies = 1000000;
// Longer tokens are none of the few that matter here.
constexpr size_t kMaxToken = 16;
// A stream length beyond this is taken as unknown: the scan then looks for "endstream".
constexpr long long kMaxStreamLength = 1LL << 40;
constexpr std::string_view kEndstream = "endstream";

enum CharClass : unsigned char { kWhite, kDelimiter, kRegularChar };

constexpr std::array<CharClass, 256> make_classes() {
  std::array<CharClass, 256> table{};
  for (auto &entry : table)
    entry = kRegularChar;
  for (const char c : {'\0', '\t', '\n', '\f', '\r', ' '})
    table[static_cast<unsigned char>(c)] = kWhite;
  for (const char c : {'(', ')', '<', '>', '[', ']', '{', '}', '/', '%'})
    table[static_cast<unsigned char>(c)] = kDelimiter;
  return table;
}
constexpr std::array<CharClass, 256> kClasses = make_classes();

bool is_white(unsigned char c) { return kClasses[c] == kWhite; }
bool is_regular(unsigned char c) { return kClasses[c] == kRegularChar; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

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

// A whole token of digits with an optional sign; -1 for anything else or a negative value.
long long parse_integer(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    if (text.front() == '-')
      return -1;
    text.remove_prefix(1);
  }
  if (text.empty())
    return -1;
  long long n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The failure function of "endstream" for matching it across pieces: after `matched`
// characters and a mismatch, how many are still matched.
constexpr size_t endstream_fallback(size_t matched) {
  for (size_t k = matched - 1; k > 0; --k)
    if (kEndstream.substr(0, k) == kEndstream.substr(matched - k, k))
      return k;
  return 0;
}

} // namespace

struct PageLog {
  enum class Lex { kSpace, kName, kRegular, kComment, kLiteral, kHex, kLess, kGreater, kStreamEol, kStreamCr,
                   kStreamSkip, kStreamEnd };
  enum class Token { kName, kWord, kDictOpen, kDictClose, kOther };
  enum class LengthKey { kNone, kKey, kNumber, kNumberGen };

  void (*report)(void *data, long page, long copies) = nullptr;
  void *report_data = nullptr;
  long argument_copies = 1;
  long copies = 0; // decided at the first page
  long pages = 0;
  std::string header;
  bool is_pdf = true; // until the header says otherwise

  // The lexer.
  Lex lex = Lex::kSpace;
  char token[kMaxToken];
  size_t token_size = 0;
  bool token_long = false;
  int literal_depth = 0;
  bool literal_escape = false;
  long long skip = 0;
  size_t end_matched = 0;

  // The object in hand.
  int dict_depth = 0;
  bool type_key = false;       // the last token was /Type in the top dictionary
  bool page_counted = false;   // this object has been counted
  LengthKey length_key = LengthKey::kNone;
  long long length_number = -1;
  long long stream_length = -1; // the dictionary's /Length, when a number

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

  void new_object() {
    dict_depth = 0;
    type_key = false;
    page_counted = false;
    length_key = LengthKey::kNone;
    stream_length = -1;
  }

  // A name's text with its #xx escapes decoded.
  std::string_view name_text(char *out) const {
    size_t n = 0;
    for (size_t i = 0; i < token_size; ++i) {
      const int high = token[i] == '#' && i + 2 < token_size ? hex_digit(token[i + 1]) : -1;
      const int low = high >= 0 ? hex_digit(token[i + 2]) : -1;
      if (low >= 0) {
        out[n++] = static_cast<char>(high * 16 + low);
        i += 2;
      } else {
        out[n++] = token[i];
      }
    }
    return {out, n};
  }

  // One whole token, in the order of the document.
  void on_token(Token kind, std::string_view text) {
    // A /Length given as "N G R" lives in another object: its value is not known here.
    if (length_key == LengthKey::kKey || length_key == LengthKey::kNumber || length_key == LengthKey::kNumberGen) {
      const long long number = kind == Token::kWord ? parse_integer(text) : -1;
      if (length_key == LengthKey::kKey && number >= 0) {
        length_number = number;
        length_key = LengthKey::kNumber;
        return;
      }
      if (length_key == LengthKey::kNumber && number >= 0) {
        length_key = LengthKey::kNumberGen;
        return;
      }
      if (length_key == LengthKey::kNumberGen && kind == Token::kWord && text == "R") {
        length_key = LengthKey::kNone;
        return;
      }
      if (length_key != LengthKey::kKey && length_number <= kMaxStreamLength)
        stream_length = length_number;
      length_key = LengthKey::kNone;
    }

    const bool after_type = type_key;
    type_key = false;
    switch (kind) {
    case Token::kName:
      if (dict_depth == 1 && text == "Type")
        type_key = true;
      else if (dict_depth == 1 && text == "Length")
        length_key = LengthKey::kKey;
      else if (after_type && text == "Page" && !page_counted) {
        page_counted = true;
        page_done();
      }
      return;
    case Token::kDictOpen:
      ++dict_depth;
      return;
    case Token::kDictClose:
      if (dict_depth > 0)
        --dict_depth;
      return;
    case Token::kWord:
      if (text == "obj" || text == "endobj") {
        new_object();
      } else if (text == "stream") {
        lex = Lex::kStreamEol;
      } else if (text == "endstream") {
        stream_length = -1;
      }
      return;
    case Token::kOther:
      return;
    }
  }

  void end_token() {
    char decoded[kMaxToken];
    const bool name = lex == Lex::kName;
    lex = Lex::kSpace;
    if (token_long)
      on_token(Token::kOther, {});
    else if (name)
      on_token(Token::kName, name_text(decoded));
    else
      on_token(Token::kWord, std::string_view(token, token_size));
  }

  void append_token(const unsigned char *from, const unsigned char *to) {
    const auto count = static_cast<size_t>(to - from);
    if (count > kMaxToken - token_size) {
      token_long = true;
      return;
    }
    std::memcpy(token + token_size, from, count);
    token_size += count;
  }

  void begin_token(Lex kind, const unsigned char *first) {
    lex = kind;
    token_size = 0;
    token_long = false;
    if (first != nullptr)
      token[token_size++] = static_cast<char>(*first);
  }

  void begin_stream_data() {
    end_matched = 0;
    if (stream_length > 0) {
      skip = stream_length;
      lex = Lex::kStreamSkip;
    } else {
      lex = Lex::kStreamEnd;
    }
  }

  // One byte between tokens, or the first byte after one.
  void start(unsigned char c) {
    if (is_white(c))
      return;
    switch (c) {
    case '%':
      lex = Lex::kComment;
      return;
    case '(':
      on_token(Token::kOther, {});
      lex = Lex::kLiteral;
      literal_depth = 1;
      literal_escape = false;
      return;
    case '<':
      lex = Lex::kLess;
      return;
    case '>':
      lex = Lex::kGreater;
      return;
    case '/':
      begin_token(Lex::kName, nullptr);
      return;
    case ')': case '[': case ']': case '{': case '}':
      on_token(Token::kOther, {});
      return;
    default:
      begin_token(Lex::kRegular, &c);
      return;
    }
  }

  void step(unsigned char c) {
    switch (lex) {
    case Lex::kSpace:
      start(c);
      return;
    case Lex::kName:
    case Lex::kRegular:
      if (is_regular(c)) {
        if (token_size < kMaxToken)
          token[token_size++] = static_cast<char>(c);
        else
          token_long = true;
        return;
      }
      end_token();
      break; // the byte that ended it is looked at in the state the token left
    case Lex::kComment:
      if (c == '\r' || c == '\n')
        lex = Lex::kSpace;
      return;
    case Lex::kLiteral:
      if (literal_escape)
        literal_escape = false;
      else if (c == '\\')
        literal_escape = true;
      else if (c == '(')
        ++literal_depth;
      else if (c == ')' && --literal_depth == 0)
        lex = Lex::kSpace;
      return;
    case Lex::kHex:
      if (c == '>')
        lex = Lex::kSpace;
      return;
    case Lex::kLess:
      if (c == '<') {
        lex = Lex::kSpace;
        on_token(Token::kDictOpen, {});
        return;
      }
      on_token(Token::kOther, {});
      lex = Lex::kHex;
      break;
    case Lex::kGreater:
      lex = Lex::kSpace;
      if (c == '>') {
        on_token(Token::kDictClose, {});
        return;
      }
      on_token(Token::kOther, {});
      break;
    case Lex::kStreamEol:
      if (c == '\r') {
        lex = Lex::kStreamCr;
        return;
      }
      begin_stream_data();
      if (c == '\n')
        return;
      break; // no end of line: the data begins here
    case Lex::kStreamCr:
      begin_stream_data();
      if (c == '\n')
        return;
      break;
    case Lex::kStreamSkip:
      if (--skip == 0)
        lex = Lex::kStreamEnd;
      return;
    case Lex::kStreamEnd:
      while (end_matched > 0 && static_cast<char>(c) != kEndstream[end_matched])
        end_matched = endstream_fallback(end_matched);
      if (static_cast<char>(c) == kEndstream[end_matched] && ++end_matched == kEndstream.size()) {
        lex = Lex::kSpace;
        on_token(Token::kWord, kEndstream);
      }
      return;
    }
    step(c);
  }

  void feed(const unsigned char *data, size_t count) {
    if (header.size() < kHeaderBytes)
      take_header(data, count);
    if (!is_pdf)
      return;
    const unsigned char *p = data;
    const unsigned char *const end = data + count;
    while (p < end) {
      // Most of a document is stream data: pass over it in one go.
      if (lex == Lex::kStreamSkip) {
        const auto left = static_cast<size_t>(end - p);
        if (static_cast<unsigned long long>(skip) > left) {
          skip -= static_cast<long long>(left);
          return;
        }
        p += skip;
        skip = 0;
        lex = Lex::kStreamEnd;
        continue;
      }
      // Runs of white space and of a token's characters, without a step per byte.
      if (lex == Lex::kSpace) {
        while (p < end && is_white(*p))
          ++p;
        if (p == end)
          return;
      } else if (lex == Lex::kName || lex == Lex::kRegular) {
        const unsigned char *run = p;
        while (p < end && is_regular(*p))
          ++p;
        append_token(run, p);
        if (p == end)
          return;
        end_token(); // the byte that ended it is looked at in the state the token left
        continue;
      } else if (lex == Lex::kComment) {
        while (p < end && *p != '\n' && *p != '\r')
          ++p;
        if (p == end)
          return;
      } else if (lex == Lex::kHex) {
        const void *close = std::memchr(p, '>', static_cast<size_t>(end - p));
        if (close == nullptr)
          return;
        p = static_cast<const unsigned char *>(close);
      }
      if (lex == Lex::kStreamEnd && end_matched == 0) {
        const auto left = static_cast<size_t>(end - p);
        const void *found = memmem(p, left, kEndstream.data(), kEndstream.size());
        if (found == nullptr) {
          // Only the last bytes can begin an "endstream" that the next piece ends.
          for (p = end - (left < kEndstream.size() ? left : kEndstream.size() - 1); p < end;)
            step(*p++);
          return;
        }
        p = static_cast<const unsigned char *>(found) + kEndstream.size();
        lex = Lex::kSpace;
        on_token(Token::kWord, kEndstream);
        continue;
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
  try {
    auto log = std::make_unique<PageLog>();
    log->report = print_page;
    log->report_data = messages;
    const long n = copies != nullptr ? parse_copies(copies) : 0;
    log->argument_copies = n > 0 ? n : 1;
    return log.release();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void page_log_set_copies(PageLog *log, long copies) {
  if (log != nullptr && copies > 0)
    log->copies = copies;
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

} // namespace qv
