// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Page counting over the document stream, as it passes: a PDF lexer that keeps its place
// between pieces and holds no more than one short token, and a reader of the few objects
// that tell how many pages the document has. What it reads:
//   - the header: the first bytes must be "%PDF"; pdftopdf's comment line
//     "%%PDFTOPDFNumCopies : <n>" within the first 1024 bytes gives the copies that it
//     left to the printer (it made the others itself, as pages), else the copies argument;
//   - tokens: names ("/" and regular characters, "#xx" escapes decoded), numbers and
//     keywords (regular characters), "<<", ">>", "[", "]", and the other delimiters;
//   - what is skipped: comments ("%" to the end of the line), literal strings ("(" to the
//     matching ")", nested parentheses and "\" escapes within), hex strings ("<" to ">"),
//     and stream data: from the end of the line after "stream", /Length bytes when the
//     stream's dictionary gives its length as a number, then up to "endstream";
//   - objects ("N G obj" to "endobj", and the objects of a compressed object stream, which
//     are inflated as they pass and told apart by the stream's own table of offsets), and
//     of each object the top dictionary's /Type, /Count, /Parent, /Pages and /Root;
//   - the trailer's /Root (a trailer dictionary, or an xref stream's dictionary).
// The document's pages are the /Count of the page tree's root: the /Pages of the catalog
// that the last trailer names, the last definition of each object winning as in an
// incremental update. That is what a PDF reader shows, and it leaves out page objects
// that are no page of the document: pdftopdf keeps the original pages of a hyperlinked
// document alive through its named destinations, beside the new pages it made. The pages
// are reported once the whole document has passed, when the trailer has been read.
// Without a trailer to follow, the one page tree root found counts; without that, the
// page objects. What is kept is bounded whatever the document: a few dozen catalogs and
// tree roots, and the offsets of one object stream at a time.
#include "page_log.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
// Catalogs and page tree roots remembered; a real document has one of each (a few with
// incremental updates).
constexpr size_t kMaxTracked = 64;
// An object stream with more objects, or that inflates to more bytes, is passed over.
constexpr long long kMaxStreamObjects = 100000;
constexpr long long kMaxInflated = 1LL << 28;
// A page tree that claims more pages is not believed.
constexpr long long kMaxPages = 1000000;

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
// Tokens are at most kMaxToken characters, so the value fits.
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

enum class Token { kName, kWord, kDictOpen, kDictClose, kArrayOpen, kArrayClose, kOther };

// What a Lexer hands on.
class TokenSink {
public:
  virtual void token(Token kind, std::string_view text) = 0;
  // The keyword "stream" was read: true when stream data follows, `length` bytes of it
  // (-1: up to "endstream"), which then comes to stream_data() and ends with the word
  // "endstream".
  virtual bool stream_begins(long long &length) = 0;
  virtual void stream_data(const unsigned char *data, size_t count) = 0;

protected:
  ~TokenSink() = default;
};

// Splits PDF bytes into tokens, wherever the bytes are cut.
class Lexer {
public:
  explicit Lexer(TokenSink &sink) : sink_(sink) {}

  void feed(const unsigned char *data, size_t count);

  // Where the bytes end for now (an object of an object stream, the document): the token
  // in hand is whole, and a string or comment left open ends.
  void cut() {
    if (lex_ == Lex::kName || lex_ == Lex::kRegular)
      end_token();
    else if (lex_ == Lex::kLess || lex_ == Lex::kGreater)
      sink_.token(Token::kOther, {});
    lex_ = Lex::kSpace;
  }

private:
  enum class Lex { kSpace, kName, kRegular, kComment, kLiteral, kHex, kLess, kGreater, kStreamEol, kStreamCr,
                   kStreamSkip, kStreamEnd };

  // A name's text with its #xx escapes decoded.
  std::string_view name_text(char *out) const {
    size_t n = 0;
    for (size_t i = 0; i < token_size_; ++i) {
      const int high = token_[i] == '#' && i + 2 < token_size_ ? hex_digit(token_[i + 1]) : -1;
      const int low = high >= 0 ? hex_digit(token_[i + 2]) : -1;
      if (low >= 0) {
        out[n++] = static_cast<char>(high * 16 + low);
        i += 2;
      } else {
        out[n++] = token_[i];
      }
    }
    return {out, n};
  }

  void word(std::string_view text) {
    if (text == "stream") {
      long long length = -1;
      if (sink_.stream_begins(length)) {
        stream_length_ = length > 0 && length <= kMaxStreamLength ? length : -1;
        lex_ = Lex::kStreamEol;
      }
      return;
    }
    sink_.token(Token::kWord, text);
  }

  void end_token() {
    char decoded[kMaxToken];
    const bool name = lex_ == Lex::kName;
    lex_ = Lex::kSpace;
    if (token_long_)
      sink_.token(Token::kOther, {});
    else if (name)
      sink_.token(Token::kName, name_text(decoded));
    else
      word(std::string_view(token_, token_size_));
  }

  void append_token(const unsigned char *from, const unsigned char *to) {
    const auto count = static_cast<size_t>(to - from);
    if (count > kMaxToken - token_size_) {
      token_long_ = true;
      return;
    }
    std::memcpy(token_ + token_size_, from, count);
    token_size_ += count;
  }

  void begin_token(Lex kind, const unsigned char *first) {
    lex_ = kind;
    token_size_ = 0;
    token_long_ = false;
    if (first != nullptr)
      token_[token_size_++] = static_cast<char>(*first);
  }

  void begin_stream_data() {
    end_matched_ = 0;
    if (stream_length_ > 0) {
      skip_ = stream_length_;
      lex_ = Lex::kStreamSkip;
    } else {
      lex_ = Lex::kStreamEnd;
    }
  }

  void end_stream() {
    lex_ = Lex::kSpace;
    sink_.token(Token::kWord, kEndstream);
  }

  // One byte between tokens, or the first byte after one.
  void start(unsigned char c) {
    if (is_white(c))
      return;
    switch (c) {
    case '%':
      lex_ = Lex::kComment;
      return;
    case '(':
      sink_.token(Token::kOther, {});
      lex_ = Lex::kLiteral;
      literal_depth_ = 1;
      literal_escape_ = false;
      return;
    case '<':
      lex_ = Lex::kLess;
      return;
    case '>':
      lex_ = Lex::kGreater;
      return;
    case '/':
      begin_token(Lex::kName, nullptr);
      return;
    case '[':
      sink_.token(Token::kArrayOpen, {});
      return;
    case ']':
      sink_.token(Token::kArrayClose, {});
      return;
    case ')': case '{': case '}':
      sink_.token(Token::kOther, {});
      return;
    default:
      begin_token(Lex::kRegular, &c);
      return;
    }
  }

  void step(unsigned char c);

  TokenSink &sink_;
  Lex lex_ = Lex::kSpace;
  char token_[kMaxToken];
  size_t token_size_ = 0;
  bool token_long_ = false;
  int literal_depth_ = 0;
  bool literal_escape_ = false;
  long long stream_length_ = -1;
  long long skip_ = 0;
  size_t end_matched_ = 0;
};

void Lexer::step(unsigned char c) {
  switch (lex_) {
  case Lex::kSpace:
    start(c);
    return;
  case Lex::kName:
  case Lex::kRegular:
    if (is_regular(c)) {
      if (token_size_ < kMaxToken)
        token_[token_size_++] = static_cast<char>(c);
      else
        token_long_ = true;
      return;
    }
    end_token();
    break; // the byte that ended it is looked at in the state the token left
  case Lex::kComment:
    if (c == '\r' || c == '\n')
      lex_ = Lex::kSpace;
    return;
  case Lex::kLiteral:
    if (literal_escape_)
      literal_escape_ = false;
    else if (c == '\\')
      literal_escape_ = true;
    else if (c == '(')
      ++literal_depth_;
    else if (c == ')' && --literal_depth_ == 0)
      lex_ = Lex::kSpace;
    return;
  case Lex::kHex:
    if (c == '>')
      lex_ = Lex::kSpace;
    return;
  case Lex::kLess:
    if (c == '<') {
      lex_ = Lex::kSpace;
      sink_.token(Token::kDictOpen, {});
      return;
    }
    sink_.token(Token::kOther, {});
    lex_ = Lex::kHex;
    break;
  case Lex::kGreater:
    lex_ = Lex::kSpace;
    if (c == '>') {
      sink_.token(Token::kDictClose, {});
      return;
    }
    sink_.token(Token::kOther, {});
    break;
  case Lex::kStreamEol:
    if (c == '\r') {
      lex_ = Lex::kStreamCr;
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
    sink_.stream_data(&c, 1);
    if (--skip_ == 0)
      lex_ = Lex::kStreamEnd;
    return;
  case Lex::kStreamEnd: {
    // Data of a stream of unknown length goes on up to "endstream": what may begin it is
    // held back until it turns out to be data, wherever the bytes are cut.
    const bool data = stream_length_ < 0;
    while (end_matched_ > 0 && static_cast<char>(c) != kEndstream[end_matched_]) {
      const size_t kept = endstream_fallback(end_matched_);
      if (data)
        sink_.stream_data(reinterpret_cast<const unsigned char *>(kEndstream.data()), end_matched_ - kept);
      end_matched_ = kept;
    }
    if (static_cast<char>(c) == kEndstream[end_matched_]) {
      if (++end_matched_ == kEndstream.size())
        end_stream();
    } else if (data) {
      sink_.stream_data(&c, 1);
    }
    return;
  }
  }
  step(c);
}

void Lexer::feed(const unsigned char *data, size_t count) {
  const unsigned char *p = data;
  const unsigned char *const end = data + count;
  while (p < end) {
    // Most of a document is stream data: pass over it in one go.
    if (lex_ == Lex::kStreamSkip) {
      const auto left = static_cast<size_t>(end - p);
      if (static_cast<unsigned long long>(skip_) > left) {
        sink_.stream_data(p, left);
        skip_ -= static_cast<long long>(left);
        return;
      }
      sink_.stream_data(p, static_cast<size_t>(skip_));
      p += skip_;
      skip_ = 0;
      lex_ = Lex::kStreamEnd;
      continue;
    }
    // Runs of white space and of a token's characters, without a step per byte.
    if (lex_ == Lex::kSpace) {
      while (p < end && is_white(*p))
        ++p;
      if (p == end)
        return;
    } else if (lex_ == Lex::kName || lex_ == Lex::kRegular) {
      const unsigned char *run = p;
      while (p < end && is_regular(*p))
        ++p;
      append_token(run, p);
      if (p == end)
        return;
      end_token(); // the byte that ended it is looked at in the state the token left
      continue;
    } else if (lex_ == Lex::kComment) {
      while (p < end && *p != '\n' && *p != '\r')
        ++p;
      if (p == end)
        return;
    } else if (lex_ == Lex::kHex) {
      const void *close = std::memchr(p, '>', static_cast<size_t>(end - p));
      if (close == nullptr)
        return;
      p = static_cast<const unsigned char *>(close);
    }
    if (lex_ == Lex::kStreamEnd && end_matched_ == 0) {
      const auto left = static_cast<size_t>(end - p);
      const void *found = memmem(p, left, kEndstream.data(), kEndstream.size());
      if (found == nullptr) {
        // Only the last bytes can begin an "endstream" that the next piece ends.
        const unsigned char *tail = end - (left < kEndstream.size() ? left : kEndstream.size() - 1);
        if (stream_length_ < 0)
          sink_.stream_data(p, static_cast<size_t>(tail - p));
        for (p = tail; p < end;)
          step(*p++);
        return;
      }
      const auto *at = static_cast<const unsigned char *>(found);
      if (stream_length_ < 0)
        sink_.stream_data(p, static_cast<size_t>(at - p));
      p = at + kEndstream.size();
      end_stream();
      continue;
    }
    step(*p++);
  }
}

// What the document has told so far about its page tree.
struct Census {
  using Table = std::vector<std::pair<long long, long long>>;

  long long root = -1;  // the catalog that the last trailer names
  Table catalogs;       // catalog object: its page tree root object
  Table tree_roots;     // page tree node without /Parent: its /Count
  long page_objects = 0;

  // A later definition of an object replaces the earlier one, as an update does.
  static void set(Table &table, long long object, long long value) {
    for (auto &entry : table)
      if (entry.first == object) {
        entry.second = value;
        return;
      }
    if (table.size() < kMaxTracked)
      table.emplace_back(object, value);
  }

  static const long long *find(const Table &table, long long object) {
    for (const auto &entry : table)
      if (entry.first == object)
        return &entry.second;
    return nullptr;
  }

  long pages() const {
    const long long *tree = root >= 0 ? find(catalogs, root) : nullptr;
    const long long *count = tree != nullptr ? find(tree_roots, *tree) : nullptr;
    if (count == nullptr && tree_roots.size() == 1)
      count = &tree_roots.front().second;
    if (count != nullptr && *count <= kMaxPages)
      return static_cast<long>(*count);
    return page_objects;
  }
};

class ObjectStream;

// Reads objects from tokens: the top dictionary's few entries that tell the page tree,
// committed to the census when the object ends.
class ObjectReader final : public TokenSink {
public:
  // `nested`: the objects of an object stream, begun and ended by the stream's offsets;
  // else the document's own, from "N G obj" to "endobj", and its trailers.
  ObjectReader(Census &census, bool nested) : census_(census), nested_(nested) {}
  ~ObjectReader();
  ObjectReader(const ObjectReader &) = delete;
  ObjectReader &operator=(const ObjectReader &) = delete;

  void begin(long long number, bool trailer = false) {
    end();
    fields_ = Fields{};
    fields_.open_ = true;
    fields_.number_ = number;
    fields_.trailer_ = trailer;
  }
  // Commits the object in hand, if any.
  void end();
  // Forgets the object in hand.
  void discard() { fields_.open_ = false; }

  void token(Token kind, std::string_view text) override;
  bool stream_begins(long long &length) override;
  void stream_data(const unsigned char *data, size_t count) override;

private:
  enum class Key { kNone, kType, kCount, kPages, kRoot, kLength, kN, kFirst, kFilter };
  enum class Kind { kOther, kCatalog, kPages, kPage, kXRef, kObjStm };

  // The object in hand.
  struct Fields {
    bool open_ = false;
    bool trailer_ = false;
    long long number_ = -1;
    int dict_depth_ = 0;
    int array_depth_ = 0;
    Key key_ = Key::kNone;
    int value_step_ = 0;
    long long value_number_ = -1;
    Kind kind_ = Kind::kOther;
    bool page_ = false;
    bool parent_ = false;
    bool filter_ = false;
    bool flate_ = false;
    bool decode_parms_ = false;
    long long count_ = -1;
    long long pages_ = -1;
    long long root_ = -1;
    long long length_ = -1;
    long long objects_ = -1;
    long long first_ = -1;
  };

  bool take_value(Token kind, std::string_view text);
  void finish_value();
  bool structure(std::string_view text);

  Census &census_;
  const bool nested_;
  Fields fields_;
  // The last two integers, for "N G obj".
  long long word1_ = -1;
  long long word2_ = -1;
  std::unique_ptr<ObjectStream> stream_;
};

// The objects of a compressed object stream, as its data passes: inflated, its table of
// object numbers and offsets read, and each object read in turn by a reader of its own.
class ObjectStream {
public:
  ObjectStream(Census &census, long long objects, long long first, bool flate)
      : objects_(objects), first_(first), flate_(flate), reader_(census, /*nested*/ true), lexer_(reader_) {
    ok_ = !flate_ || inflateInit(&z_) == Z_OK;
    inflating_ = flate_ && ok_;
  }
  ~ObjectStream() {
    if (inflating_)
      inflateEnd(&z_);
  }
  ObjectStream(const ObjectStream &) = delete;
  ObjectStream &operator=(const ObjectStream &) = delete;

  void feed(const unsigned char *data, size_t count) {
    if (!flate_) {
      take(data, count);
      return;
    }
    while (count > 0 && ok_ && !done_) {
      const size_t piece = count < (1u << 30) ? count : (1u << 30);
      z_.next_in = const_cast<Bytef *>(data);
      z_.avail_in = static_cast<uInt>(piece);
      do {
        std::array<unsigned char, 4096> out;
        z_.next_out = out.data();
        z_.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&z_, Z_NO_FLUSH);
        take(out.data(), out.size() - z_.avail_out);
        if (rc == Z_STREAM_END)
          done_ = true;
        else if (rc != Z_OK && rc != Z_BUF_ERROR)
          ok_ = false;
      } while (ok_ && !done_ && (z_.avail_in > 0 || z_.avail_out == 0));
      data += piece;
      count -= piece;
    }
  }

  // The stream's data has all passed.
  void finish() {
    if (!ok_) {
      reader_.discard();
      return;
    }
    lexer_.cut();
    reader_.end();
  }

private:
  // Inflated bytes.
  void take(const unsigned char *data, size_t count) {
    if (!ok_)
      return;
    at_ += static_cast<long long>(count);
    if (at_ > kMaxInflated) {
      ok_ = false;
      reader_.discard();
      return;
    }
    const long long before = at_ - static_cast<long long>(count);
    long long position = before; // of data[0] in the inflated stream
    while (count > 0 && ok_) {
      if (position < first_) {
        const auto n = static_cast<size_t>(std::min<long long>(first_ - position, static_cast<long long>(count)));
        read_table(data, n);
        position += static_cast<long long>(n);
        data += n;
        count -= n;
        if (position == first_)
          end_table();
        continue;
      }
      const long long offset = position - first_;
      while (next_ < table_.size() && table_[next_].first <= offset) {
        lexer_.cut();
        reader_.begin(table_[next_].second);
        ++next_;
      }
      long long run = static_cast<long long>(count);
      if (next_ < table_.size())
        run = std::min(run, table_[next_].first - offset);
      const auto n = static_cast<size_t>(run);
      if (next_ > 0)
        lexer_.feed(data, n);
      position += run;
      data += n;
      count -= n;
    }
  }

  // The table: pairs of object number and offset, white space between.
  void read_table(const unsigned char *data, size_t count) {
    for (size_t i = 0; i < count && ok_; ++i) {
      const unsigned char c = data[i];
      if (c >= '0' && c <= '9') {
        number_ = (number_ < 0 ? 0 : number_ * 10) + (c - '0');
        if (number_ > (1LL << 40))
          ok_ = false;
      } else if (is_white(c)) {
        end_number();
      } else {
        ok_ = false;
      }
    }
  }

  void end_number() {
    if (number_ < 0)
      return;
    if (numbers_.size() >= static_cast<size_t>(2 * objects_)) {
      ok_ = false;
      return;
    }
    numbers_.push_back(number_);
    number_ = -1;
  }

  void end_table() {
    end_number();
    if (!ok_)
      return;
    for (size_t i = 0; i + 1 < numbers_.size(); i += 2)
      table_.emplace_back(numbers_[i + 1], numbers_[i]); // offset, object
    numbers_ = {};
    std::stable_sort(table_.begin(), table_.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
  }

  const long long objects_;
  const long long first_;
  const bool flate_;
  z_stream z_{};
  bool ok_ = true;
  bool inflating_ = false;
  bool done_ = false;
  long long at_ = 0; // inflated bytes so far
  long long number_ = -1;
  std::vector<long long> numbers_;
  std::vector<std::pair<long long, long long>> table_; // offset, object
  size_t next_ = 0; // the next object to begin
  ObjectReader reader_;
  Lexer lexer_;
};

ObjectReader::~ObjectReader() = default;

// A number given in place ends with the token after it; one given as a reference ("N G R",
// in another object) is not known here.
void ObjectReader::finish_value() {
  Fields &f = fields_;
  if (f.value_step_ >= 1) {
    switch (f.key_) {
    case Key::kLength:
      f.length_ = f.value_number_;
      break;
    case Key::kCount:
      f.count_ = f.value_number_;
      break;
    case Key::kN:
      f.objects_ = f.value_number_;
      break;
    case Key::kFirst:
      f.first_ = f.value_number_;
      break;
    default:
      break;
    }
  }
  f.key_ = Key::kNone;
}

// A value of the key in hand: false when `kind` and `text` are none, and are to be read
// as what follows it.
bool ObjectReader::take_value(Token kind, std::string_view text) {
  Fields &f = fields_;
  const long long number = kind == Token::kWord ? parse_integer(text) : -1;
  switch (f.key_) {
  case Key::kType:
    f.key_ = Key::kNone;
    if (kind != Token::kName)
      return false;
    if (text == "Catalog")
      f.kind_ = Kind::kCatalog;
    else if (text == "Pages")
      f.kind_ = Kind::kPages;
    else if (text == "Page")
      f.page_ = true;
    else if (text == "XRef")
      f.kind_ = Kind::kXRef;
    else if (text == "ObjStm")
      f.kind_ = Kind::kObjStm;
    return true;
  case Key::kFilter:
    // A name, or an array of them: only Flate alone is inflated here.
    f.filter_ = true;
    if (f.value_step_ == 0 && kind == Token::kName) {
      f.flate_ = text == "FlateDecode";
      f.key_ = Key::kNone;
      return true;
    }
    if (f.value_step_ == 0 && kind == Token::kArrayOpen) {
      f.value_step_ = 1;
      return true;
    }
    if (f.value_step_ >= 1 && kind == Token::kName) {
      f.flate_ = f.value_step_++ == 1 && text == "FlateDecode";
      return true;
    }
    f.key_ = Key::kNone;
    if (f.value_step_ >= 1 && kind == Token::kArrayClose)
      return true;
    f.flate_ = false;
    return false;
  case Key::kLength:
  case Key::kCount:
  case Key::kN:
  case Key::kFirst:
  case Key::kPages:
  case Key::kRoot:
    if (f.value_step_ < 2 && number >= 0) {
      if (f.value_step_++ == 0)
        f.value_number_ = number;
      return true;
    }
    if (f.value_step_ == 2 && kind == Token::kWord && text == "R") {
      if (f.key_ == Key::kPages)
        f.pages_ = f.value_number_;
      else if (f.key_ == Key::kRoot)
        f.root_ = f.value_number_;
      f.key_ = Key::kNone;
      return true;
    }
    finish_value();
    return false;
  case Key::kNone:
    return false;
  }
  return false;
}

// The document's own structure: objects and trailers begin and end.
bool ObjectReader::structure(std::string_view text) {
  if (text == "obj") {
    const long long number = word2_ >= 0 && word1_ >= 0 ? word2_ : -1;
    begin(number);
    return true;
  }
  if (text == "endobj" || text == "xref" || text == "startxref") {
    end();
    return true;
  }
  if (text == "trailer") {
    begin(-1, /*trailer*/ true);
    return true;
  }
  return false;
}

void ObjectReader::token(Token kind, std::string_view text) {
  if (kind == Token::kWord) {
    if (!nested_ && structure(text)) {
      word1_ = word2_ = -1;
      return;
    }
    if (stream_ && text == kEndstream) {
      stream_->finish();
      stream_.reset();
    }
    word2_ = word1_;
    word1_ = parse_integer(text);
  } else {
    word1_ = word2_ = -1;
  }
  Fields &f = fields_;
  if (!f.open_)
    return;
  if (f.key_ != Key::kNone && take_value(kind, text))
    return;
  switch (kind) {
  case Token::kName:
    if (f.dict_depth_ != 1 || f.array_depth_ != 0)
      return;
    if (text == "Type")
      f.key_ = Key::kType;
    else if (text == "Count")
      f.key_ = Key::kCount;
    else if (text == "Pages")
      f.key_ = Key::kPages;
    else if (text == "Root")
      f.key_ = Key::kRoot;
    else if (text == "Length")
      f.key_ = Key::kLength;
    else if (text == "N")
      f.key_ = Key::kN;
    else if (text == "First")
      f.key_ = Key::kFirst;
    else if (text == "Filter")
      f.key_ = Key::kFilter;
    else if (text == "Parent")
      f.parent_ = true;
    else if (text == "DecodeParms")
      f.decode_parms_ = true;
    f.value_step_ = 0;
    return;
  case Token::kDictOpen:
    ++f.dict_depth_;
    return;
  case Token::kDictClose:
    if (f.dict_depth_ > 0 && --f.dict_depth_ == 0 && f.trailer_)
      end();
    return;
  case Token::kArrayOpen:
    if (f.dict_depth_ > 0)
      ++f.array_depth_;
    return;
  case Token::kArrayClose:
    if (f.array_depth_ > 0)
      --f.array_depth_;
    return;
  case Token::kWord:
  case Token::kOther:
    return;
  }
}

bool ObjectReader::stream_begins(long long &length) {
  if (nested_)
    return false; // no stream lives in an object stream
  finish_value();
  const Fields &f = fields_;
  length = f.length_;
  stream_.reset();
  if (f.open_ && f.kind_ == Kind::kObjStm && f.objects_ > 0 && f.objects_ <= kMaxStreamObjects && f.first_ >= 0 &&
      (!f.filter_ || f.flate_) && !f.decode_parms_)
    stream_ = std::make_unique<ObjectStream>(census_, f.objects_, f.first_, f.flate_);
  return true;
}

void ObjectReader::stream_data(const unsigned char *data, size_t count) {
  if (stream_)
    stream_->feed(data, count);
}

void ObjectReader::end() {
  if (stream_) {
    stream_->finish();
    stream_.reset();
  }
  if (!fields_.open_)
    return;
  finish_value();
  const Fields &f = fields_;
  if ((f.trailer_ || f.kind_ == Kind::kXRef) && f.root_ >= 0)
    census_.root = f.root_;
  if (f.number_ >= 0 && f.kind_ == Kind::kCatalog && f.pages_ >= 0)
    Census::set(census_.catalogs, f.number_, f.pages_);
  if (f.number_ >= 0 && f.kind_ == Kind::kPages && !f.parent_ && f.count_ >= 0)
    Census::set(census_.tree_roots, f.number_, f.count_);
  if (f.page_)
    ++census_.page_objects;
  fields_.open_ = false;
}

} // namespace

struct PageLog {
  void (*report)(void *data, long page, long copies) = nullptr;
  void *report_data = nullptr;
  long argument_copies = 1;
  long forced_copies = 0; // page_log_set_copies: wins over the header and the argument
  long pages = 0;
  bool ended = false;
  std::string header;
  bool is_pdf = true; // until the header says otherwise

  Census census;
  ObjectReader reader{census, /*nested*/ false};
  Lexer lexer{reader};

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

  void feed(const unsigned char *data, size_t count) {
    if (ended)
      return;
    if (header.size() < kHeaderBytes)
      take_header(data, count);
    if (is_pdf)
      lexer.feed(data, count);
  }

  void end() {
    if (ended)
      return;
    ended = true;
    if (!is_pdf || header.empty())
      return;
    lexer.cut();
    reader.end();
    pages = census.pages();
    const long from_header = header_copies();
    const long copies = forced_copies > 0 ? forced_copies : from_header > 0 ? from_header : argument_copies;
    for (long n = 1; n <= pages; ++n)
      report(report_data, n, copies);
  }
};

namespace {

void print_page(void *messages, long page, long copies) {
  std::fprintf(static_cast<FILE *>(messages), "PAGE: %ld %ld\n", page, copies);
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
    log->forced_copies = copies;
}

void page_log_feed(PageLog *log, const unsigned char *data, size_t count) {
  if (log == nullptr || data == nullptr)
    return;
  try {
    log->feed(data, count);
  } catch (const std::bad_alloc &) {
    log->is_pdf = false; // without its tables the count could not be trusted
  }
}

long page_log_end(PageLog *log) {
  if (log == nullptr)
    return 0;
  try {
    log->end();
  } catch (const std::bad_alloc &) {
    log->pages = 0;
  }
  if (log->report == print_page)
    std::fflush(static_cast<FILE *>(log->report_data));
  return log->pages;
}

long page_log_pages(const PageLog *log) { return log != nullptr ? log->pages : 0; }

void page_log_free(PageLog *log) { std::unique_ptr<PageLog>{log}; }

} // namespace qv
