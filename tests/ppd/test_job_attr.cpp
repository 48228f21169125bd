// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The job attribute string as make_job_attr assembles it from a PPD file on disk, the
// PPD marking of libcups and the job's options and identity.
#include <gtest/gtest.h>

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "parsePPDOptions.h"
#include "ppd_scan.h"
#include "temp_dir.h"

namespace {

using qvtest::TempDir;

namespace fs = std::filesystem;
using namespace std::string_literals;

// Holds just enough for libcups to open it and mark two options, and no driver keyword; tests
// append those. Duplex stands before PageSize here while kSection2 has PageSize first, so a result
// in file order would be noticed.
constexpr const char kMiniPpd[] =
    "*PPD-Adobe: \"4.3\"\n"
    "*FormatVersion: \"4.3\"\n"
    "*FileVersion: \"1.0\"\n"
    "*LanguageVersion: English\n"
    "*LanguageEncoding: ISOLatin1\n"
    "*PCFileName: \"MINI.PPD\"\n"
    "*Manufacturer: \"QV\"\n"
    "*Product: \"(QV Mini)\"\n"
    "*ModelName: \"QV Mini\"\n"
    "*NickName: \"QV Mini\"\n"
    "*OpenUI *Duplex/2-Sided Printing: PickOne\n"
    "*DefaultDuplex: None\n"
    "*Duplex None/Off: \"\"\n"
    "*Duplex DuplexNoTumble/Long Edge: \"\"\n"
    "*CloseUI: *Duplex\n"
    "*OpenUI *PageSize/Page Size: PickOne\n"
    "*DefaultPageSize: A4\n"
    "*PageSize A4/A4: \"\"\n"
    "*PageSize Letter/US Letter: \"\"\n"
    "*CloseUI: *PageSize\n";
// Kept apart from kMiniPpd so that the failure test can write either one without the other.
constexpr const char kMiniKeyword[] = "*QVMaxCopies: \"999\"\n";
constexpr const char kSection1[] = "QVMaxCopies=999;";
// The defaults of kMiniPpd, expected whenever a job marks no other choice.
constexpr const char kSection2[] = "PageSize=A4;Duplex=None;";
// What the default Identity yields: the user name under four keys, then title and copy count.
// Change it together with Identity.
constexpr const char kIdentity[] =
    "QVUsrName=alice;QVJobUser=alice;QVPDEUserName=alice;QVHomeUser=alice;QVDocName=report;QVCopies=1;";

// The variable "PPD" for the length of a test; unset when `path` is null.
class PpdVariable {
public:
  // job_attr passes no path, so the PPD reaches the builder through this variable. The destructor
  // unsets it instead of restoring an earlier value, which leaves the next test without a PPD.
  explicit PpdVariable(const std::string *path) {
    if (path)
      setenv("PPD", path->c_str(), /*overwrite*/ 1);
    else
      unsetenv("PPD");
  }
  ~PpdVariable() { unsetenv("PPD"); }
  PpdVariable(const PpdVariable &) = delete;
  PpdVariable &operator=(const PpdVariable &) = delete;
};

// Job options in the order given, with values the builder may change in place.
class JobOptions {
public:
  // The list is copied into `store_` first and pointers are taken only afterwards, because growth
  // of the vector would move the strings and invalidate them. Pass the object by reference: a copy
  // would still point into the original's strings.
  JobOptions(std::initializer_list<std::pair<std::string, std::string>> list) : store_(list) {
    // The binding must be a reference; pointers into a copied pair would dangle after each turn of
    // the loop.
    for (auto &[name, value] : store_)
      options_.push_back(cups_option_t{name.data(), value.data()});
  }
  // An empty vector's data() need not be null, so the empty case is spelled out to give the
  // builder a definite null array with a count of 0.
  cups_option_t *data() { return options_.empty() ? nullptr : options_.data(); }
  int count() const { return static_cast<int>(options_.size()); }
  // Reads through the option array, not `store_`, so a test sees what the caller of the builder
  // would see after the call. An index out of range throws.
  std::string value(std::size_t i) const { return options_.at(i).value; }

private:
  std::vector<std::pair<std::string, std::string>> store_;
  std::vector<cups_option_t> options_;
};

// A null member stands for a part the job does not have, which differs from an empty text.
struct Identity {
  const char *user = "alice";
  const char *title = "report";
  const char *copies = "1";
};

// Takes ownership of the returned C string and releases it with free(). A null result becomes
// nullopt, so a failed build cannot be mistaken for an empty string.
std::optional<std::string> job_attr(JobOptions &options, Identity who = {}) {
  const std::unique_ptr<char, decltype(&std::free)> text(
      make_job_attr(options.data(), options.count(), who.user, who.title, who.copies), &std::free);
  if (!text)
    return std::nullopt;
  return std::string(text.get());
}

// The variable lives just as long as the call, so cases in a loop do not see each other's PPD.
std::optional<std::string> job_attr_with_ppd(const std::string &path, JobOptions &options, Identity who = {}) {
  const PpdVariable ppd(&path);
  return job_attr(options, who);
}

// The iterator's own descriptor is counted too. It is there in every call, so compare two results
// with each other and do not read one as an absolute number.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto &entry : fs::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

// Sets the numeric locale for one scope and puts "C" back, the locale a C program starts in, so
// later tests do not inherit a comma as separator.
class LocaleNumeric {
public:
  // setlocale returns null for a locale that is not installed and leaves the current one in force;
  // check ok() before relying on the change.
  explicit LocaleNumeric(const char *name) : ok_(std::setlocale(LC_NUMERIC, name) != nullptr) {}
  ~LocaleNumeric() { std::setlocale(LC_NUMERIC, "C"); }
  LocaleNumeric(const LocaleNumeric &) = delete;
  LocaleNumeric &operator=(const LocaleNumeric &) = delete;
  bool ok() const { return ok_; }

private:
  bool ok_;
};

// The expected string is built from four parts in fixed order: PPD keywords, marked choices, job
// options, identity. Duplex and PageSize are given in reverse, yet come out in table order and are
// not repeated in the third part. Bogus drops out of the array without disturbing its neighbours.
TEST(JobAttr, SectionsFollowPpdTableOptionAndIdentityOrder) {
  TempDir dir;
  const std::string ppd = dir.write("mini.ppd", std::string(kMiniPpd) + kMiniKeyword);
  struct Case {
    const char *what;
    std::initializer_list<std::pair<std::string, std::string>> options;
    std::string section2;
    std::string section3;
  } const cases[] = {
      {"no options: PPD defaults", {}, kSection2, ""},
      {"job options mark choices", {{"Duplex", "DuplexNoTumble"}, {"PageSize", "Letter"}},
       "PageSize=Letter;Duplex=DuplexNoTumble;", ""},
      {"Collate becomes QVCollate", {{"Collate", "true"}}, kSection2, "QVCollate=true;"},
      {"collate in lower case is no Collate", {{"collate", "true"}}, kSection2, ""},
      {"command-line options in array order",
       {{"QVJobNote", "hello world"}, {"Bogus", "1"}, {"QVOffsetNum", "3"}, {"Collate", "false"}, {"number-up", "2"}},
       kSection2, "QVJobNote=hello world;QVOffsetNum=3;QVCollate=false;number-up=2;"},
      {"QVCopies from the options and from the copy count", {{"QVCopies", "2"}}, kSection2, "QVCopies=2;"},
      {"empty value", {{"QVJobNote", ""}}, kSection2, "QVJobNote=;"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    JobOptions options(c.options);
    // QVCopies may occur twice: with the option set to 2, the third part gives QVCopies=2; and the
    // identity still adds QVCopies=1; after it.
    EXPECT_EQ(job_attr_with_ppd(ppd, options), kSection1 + c.section2 + c.section3 + kIdentity);
  }
}

// A null part removes its keys altogether, all four in the case of the user, while an empty text
// keeps each key with nothing after the '='.
TEST(JobAttr, MissingIdentityPartsLeaveTheirKeysOut) {
  TempDir dir;
  const std::string ppd = dir.write("mini.ppd", std::string(kMiniPpd) + kMiniKeyword);
  struct Case {
    const char *what;
    Identity who;
    std::string section4;
  } const cases[] = {
      {"no user", {nullptr, "report", "1"}, "QVDocName=report;QVCopies=1;"},
      {"no title", {"alice", nullptr, "1"},
       "QVUsrName=alice;QVJobUser=alice;QVPDEUserName=alice;QVHomeUser=alice;QVCopies=1;"},
      {"no copies", {"alice", "report", nullptr},
       "QVUsrName=alice;QVJobUser=alice;QVPDEUserName=alice;QVHomeUser=alice;QVDocName=report;"},
      {"nothing", {nullptr, nullptr, nullptr}, ""},
      {"empty texts", {"", "", ""}, "QVUsrName=;QVJobUser=;QVPDEUserName=;QVHomeUser=;QVDocName=;QVCopies=;"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // With no default constructor, the empty braces select the list constructor, giving a null
    // array and a count of 0.
    JobOptions none{};
    EXPECT_EQ(job_attr_with_ppd(ppd, none, c.who), std::string(kSection1) + kSection2 + c.section4);
  }
}

// The count of 3 must not be trusted when the array is null. The builder is called directly
// because JobOptions cannot produce such a mismatched pair.
TEST(JobAttr, NullOptionArrayMeansNoOptions) {
  TempDir dir;
  const std::string ppd = dir.write("mini.ppd", std::string(kMiniPpd) + kMiniKeyword);
  const PpdVariable variable(&ppd);
  const std::unique_ptr<char, decltype(&std::free)> text(
      make_job_attr(nullptr, /*num_options*/ 3, "alice", "report", "1"), &std::free);
  ASSERT_TRUE(text);
  EXPECT_EQ(std::string(text.get()), std::string(kSection1) + kSection2 + kIdentity);
}

// In the shift and trim options used here, the first separator is rewritten to that of the locale
// and later ones stay: under "C", 1,5,3 becomes 1.5,3, and under the German locale 1.5.3 becomes
// 1,5.3. QVOffsetNum and QVJobNote pass unchanged.
TEST(JobAttr, DecimalSeparatorFollowsTheLocaleInForce) {
  TempDir dir;
  const std::string ppd = dir.write("mini.ppd", std::string(kMiniPpd) + kMiniKeyword);
  struct Case {
    const char *locale;
    std::initializer_list<std::pair<std::string, std::string>> options;
    // One value per option, in the same order as `options`.
    std::vector<std::string> values_after;
    std::string section3;
  } const cases[] = {
      {"C",
       {{"QVBindEdgeShift", "1,5"}, {"QVGutterShiftNum", "1,5,3"}, {"QVAdjustTrimNum", "2.5"}, {"QVOffsetNum", "1,5"}},
       {"1.5", "1.5,3", "2.5", "1,5"},
       "QVBindEdgeShift=1.5;QVGutterShiftNum=1.5,3;QVAdjustTrimNum=2.5;QVOffsetNum=1,5;"},
      {"de_DE.UTF-8",
       {{"QVBindEdgeShift", "1.5"}, {"QVShiftFrLongEdge", "1.5.3"}, {"QVShiftBkShortEdge", "2,5"}, {"QVJobNote", "1.5"}},
       {"1,5", "1,5.3", "2,5", "1.5"},
       "QVBindEdgeShift=1,5;QVShiftFrLongEdge=1,5.3;QVShiftBkShortEdge=2,5;QVJobNote=1.5;"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.locale);
    // Must be in force before the builder runs and until the comparison is done; the end of the
    // loop body restores "C" for the next case.
    const LocaleNumeric locale(c.locale);
    ASSERT_TRUE(locale.ok()) << "locale " << c.locale << " is missing (scripts/setup.sh generates it)";
    JobOptions options(c.options);
    EXPECT_EQ(job_attr_with_ppd(ppd, options), kSection1 + std::string(kSection2) + c.section3 + kIdentity);
    // The builder writes the new separator into the caller's own strings, so the array is checked
    // as well as the result.
    for (std::size_t i = 0; i < c.values_after.size(); ++i)
      EXPECT_EQ(options.value(i), c.values_after[i]) << "option " << i << " in the caller's array";
  }
}

// Since ';' ends an entry, one inside a job value would read as the start of another. Each is
// turned into a blank, one for one: "1;;QVUsrName=root" comes out with two blanks. This holds for
// title, user, copies and options alike.
TEST(JobAttr, JobValuesCannotAddOrOverrideEntries) {
  TempDir dir;
  // A keyword whose PPD value contains ';' is added to show that the replacement applies to job
  // values and leaves the PPD's own text as it is.
  const std::string ppd = dir.write("mini.ppd", std::string(kMiniPpd) + kMiniKeyword +
                                                    "*QVTblSubstitute: \"A4;Letter\"\n");
  const std::string section12 = std::string(kSection1) + "QVTblSubstitute=A4;Letter;" + kSection2;
  struct Case {
    const char *what;
    std::initializer_list<std::pair<std::string, std::string>> options;
    Identity who;
    std::string rest;
  } const cases[] = {
      {"title", {}, {"alice", "report;QVUsrName=mallory", "1"},
       "QVUsrName=alice;QVJobUser=alice;QVPDEUserName=alice;QVHomeUser=alice;"
       "QVDocName=report QVUsrName=mallory;QVCopies=1;"},
      {"user", {}, {"bob;QVDocName=x", nullptr, nullptr},
       "QVUsrName=bob QVDocName=x;QVJobUser=bob QVDocName=x;QVPDEUserName=bob QVDocName=x;"
       "QVHomeUser=bob QVDocName=x;"},
      {"copies", {}, {nullptr, nullptr, "1;;QVUsrName=root"}, "QVCopies=1  QVUsrName=root;"},
      {"command-line option", {{"QVJobNote", "a;QVCollate=true;"}}, {nullptr, nullptr, nullptr},
       "QVJobNote=a QVCollate=true ;"},
      {"Collate", {{"Collate", "true;QVUsrName=root"}}, {nullptr, nullptr, nullptr},
       "QVCollate=true QVUsrName=root;"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    JobOptions options(c.options);
    // Copied before the call, because the builder holds writable pointers to these strings. Unlike
    // the decimal separator, the ';' must be replaced in the result only.
    std::vector<std::string> before;
    for (std::size_t i = 0; i < c.options.size(); ++i)
      before.push_back(options.value(i));
    EXPECT_EQ(job_attr_with_ppd(ppd, options, c.who), section12 + c.rest);
    for (std::size_t i = 0; i < before.size(); ++i)
      EXPECT_EQ(options.value(i), before[i]) << "the caller's value stays as it was";
  }
}

// Each case stops the builder at a different point, and each must give null, not a partial string,
// with as many descriptors open afterwards as before.
TEST(JobAttr, FailuresGiveNullAndReleaseEverything) {
  TempDir dir;
  const std::string no_keywords = dir.write("plain.ppd", kMiniPpd);
  // The text scan alone would accept this file, so the null result has to come from libcups
  // refusing it.
  const std::string not_a_ppd = dir.write("text.ppd", kMiniKeyword);
  const std::string empty = dir.write("empty.ppd", "");
  // The line is 15 + 300 + 1 = 316 characters long. The scan would merely cut the value at 255, so
  // here too it is libcups that ends the build.
  const std::string long_line =
      dir.write("long.ppd", kMiniPpd + "*QVMaxDocStr: \""s + std::string(300, 'v') + "\"\n" + kMiniKeyword);
  const std::string missing = dir.path() + "/missing.ppd";
  const std::string directory = dir.path();
  struct Case {
    const char *what;
    // A pointer, so that null can stand for an unset variable.
    const std::string *path;
  } const cases[] = {
      {"PPD unset", nullptr},
      {"file missing", &missing},
      {"path names a directory", &directory},
      {"empty file", &empty},
      {"valid PPD without driver keywords", &no_keywords},
      {"driver keyword in a file libcups cannot open", &not_a_ppd},
      {"line longer than libcups allows", &long_line},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Counted anew in each case, so a leak is reported under the case that caused it.
    const std::size_t descriptors = open_descriptors();
    const PpdVariable variable(c.path);
    JobOptions options{{"Collate", "true"}};
    EXPECT_EQ(job_attr(options), std::nullopt);
    EXPECT_EQ(open_descriptors(), descriptors);
  }
}

// Every case goes through both the file reader and the memory scan, which must agree on the
// entries and on the count of accepted lines. A change to how one of them splits or cuts lines has
// to be made in the other.
TEST(PpdScanFile, ReadsPiecesThroughTheLineBufferLikeTheTextScan) {
  TempDir dir;
  // Two characters plus kMaxPiece - 2 fill the first piece exactly, so whatever follows opens the
  // second. The leading "*%" makes the filler itself a comment.
  const std::string filler = "*%" + std::string(qv::ppd_scan::kMaxPiece - 2, 'x');
  // The contents are std::string, and the NUL case uses the `s` suffix, because a plain literal
  // would end at the NUL. In the 2000-character case the leftover piece starts with 'v' and is
  // skipped, and the next real line is read normally.
  struct Case {
    const char *what;
    std::string content;
    std::string section1;
  } const cases[] = {
      {"last line without newline", "*QVMaxCopies: \"999\"", "QVMaxCopies=999;"},
      {"a long line's second piece is a line of its own", filler + "*QVMaxCopies: \"7\"\n", "QVMaxCopies=7;"},
      {"a value running past the first piece", "*QVMaxDocStr: " + std::string(2000, 'v') + "\n*QVMaxCopies: 1\n",
       "QVMaxDocStr=" + std::string(255, 'v') + ";QVMaxCopies=1;"},
      {"NUL inside a line", "*QVMaxCopies: \"9\0 9\"\n*QVMaxGutter: 3\n"s, "QVMaxCopies=9;QVMaxGutter=3;"},
      {"carriage returns", "*QVMaxCopies: 9  \r\n*%QVUIValue: QVMaxGutter(20 mm\r\n", "QVMaxCopies=9  ;QVMaxGutter=20 mm;"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const auto from_file = qv::ppd_scan::scan_file(dir.write("case.ppd", c.content).c_str());
    const auto from_text = qv::ppd_scan::scan_text(c.content);
    ASSERT_TRUE(from_file);
    EXPECT_EQ(from_file->text, c.section1);
    EXPECT_EQ(from_text.text, c.section1);
    EXPECT_EQ(from_file->accepted, from_text.accepted);
  }
  EXPECT_FALSE(qv::ppd_scan::scan_file((dir.path() + "/missing.ppd").c_str()));
}

// Only a regular file of at most 16 MiB is read, and a cancellation ends the reading
// at the next line, and with it the builder.
TEST(PpdScanFile, RefusesWhatNoPpdIsAndStopsWhenTold) {
  TempDir dir;
  const std::string ppd = dir.write("large.ppd", kMiniKeyword);
  // Growing the file fills it with NUL bytes, which add no entry, so the text still equals
  // kSection1. The limit itself is allowed; one byte more is refused.
  fs::resize_file(ppd, qv::ppd_scan::kMaxFileSize);
  const auto at_limit = qv::ppd_scan::scan_file(ppd.c_str());
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->text, kSection1);
  fs::resize_file(ppd, qv::ppd_scan::kMaxFileSize + 1);
  EXPECT_FALSE(qv::ppd_scan::scan_file(ppd.c_str()));
  // A device reports no useful size and this one never ends, so it has to be turned away for not
  // being a regular file.
  EXPECT_FALSE(qv::ppd_scan::scan_file("/dev/zero"));

  const std::string path = dir.write("mini.ppd", kMiniPpd + std::string(kMiniKeyword));
  // The type a signal handler may write; volatile makes the reader fetch it again at each check.
  volatile sig_atomic_t stop = 0;
  EXPECT_TRUE(qv::ppd_scan::scan_file(path.c_str(), &stop));
  // The same file was read in full a moment ago, so only the flag can explain the refusal that
  // follows.
  stop = 1;
  EXPECT_FALSE(qv::ppd_scan::scan_file(path.c_str(), &stop));
  // This variant takes the path as an argument, so no PPD variable is needed.
  const std::unique_ptr<char, decltype(&std::free)> attr(
      make_job_attr_ppd(path.c_str(), nullptr, 0, "alice", "report", "1", &stop), &std::free);
  EXPECT_EQ(attr, nullptr);
}

// Repeats selected scan cases with the PPD opened by libcups as well, and checks that the choices
// and identity still follow a nearly full first section.
TEST(JobAttr, FirstSectionThroughTheWholeBuilder) {
  TempDir dir;
  // 16 entries of 12 + 230 + 1 = 243 characters fill 3888; the 17th would pass 4094.
  std::string many;
  // Each entry has a letter of its own, 'a' to 'q', so the comparison shows which one was dropped:
  // the 17th would bring 3888 to 4131. The short QVMaxCopies=9; then takes the total to 3902 and
  // fits.
  for (int i = 0; i < 17; ++i)
    many += "*QVTblFormat: \"" + std::string(230, static_cast<char>('a' + i)) + "\"\n";
  std::string kept;
  for (int i = 0; i < 16; ++i)
    kept += "QVTblFormat=" + std::string(230, static_cast<char>('a' + i)) + ";";
  struct Case {
    const char *what;
    std::string tail;
    std::string section1;
  } const cases[] = {
      {"last line without newline", "*QVMaxCopies: \"999\"", "QVMaxCopies=999;"},
      {"keyword and marker lines", "*%QVUIValue: QVMaxGutter(20 mm)\n*QVMaxCopies: 9  \r\n",
       "QVMaxGutter=20 mm;QVMaxCopies=9  ;"},
      {"entry past 4094 dropped, a later short one kept", many + "*QVMaxCopies: 9\n", kept + "QVMaxCopies=9;"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    JobOptions none{};
    // The tail goes last, so a tail without a newline really is the end of the file.
    EXPECT_EQ(job_attr_with_ppd(dir.write("case.ppd", kMiniPpd + c.tail), none), c.section1 + kSection2 + kIdentity);
  }
}

TEST(JobAttr, DriverPpdGivesItsKeywordsAndDefaults) {
  std::ifstream file(QV_DRIVER_PPD, std::ios::binary);
  const std::string content{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // The expected first part is taken from the scan, so the test need not list the PPD's keywords.
  // The two searches below keep it from passing on an empty section, such as a file that failed to
  // open would give.
  const std::string section1 = qv::ppd_scan::scan_text(content).text;
  EXPECT_NE(section1.find("QVMaxCopies=999;"), std::string::npos);
  EXPECT_NE(section1.find("QVMaxGutter=30;"), std::string::npos);

  // QVColorMode is an option of the PPD, so it changes the marked choice in the second part and
  // adds nothing to the third.
  JobOptions options{{"QVColorMode", "Gray"}};
  EXPECT_EQ(job_attr_with_ppd(QV_DRIVER_PPD, options),
            section1 +
                "PageSize=A4;MediaType=Plain;InputSlot=Auto;Duplex=None;BindEdge=Left;OutputBin=FaceDown;"
                "Resolution=600dpi;QVTonerSaving=False;QVColorMode=Gray;" +
                kIdentity);
}

// The converted name QVCollate satisfies neither predicate, so it is not accepted as an option in
// its own right. Comparing with 0 lets any nonzero result count as yes.
TEST(JobAttr, OptionNamePredicates) {
  struct Case {
    const char *name;
    bool chg;
    bool cmd;
  } const cases[] = {
      {"Collate", true, false},   {"collate", false, false},      {"QVCollate", false, false},
      {"QVCopies", false, true},  {"QVPDEUserName", false, true}, {"number-up", false, true},
      {"qvcopies", false, false}, {"PageSize", false, false},     {"", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_chg_opt_name(c.name) != 0, c.chg);
    EXPECT_EQ(is_cmd_opt_name(c.name) != 0, c.cmd);
    // EXPECT_STREQ treats two null pointers as equal and a null and a text as different, so one
    // line covers both outcomes.
    EXPECT_STREQ(convert_chg_opt_name(c.name), c.chg ? "QVCollate" : nullptr);
  }
  EXPECT_EQ(is_chg_opt_name(nullptr), 0);
  EXPECT_EQ(is_cmd_opt_name(nullptr), 0);
  EXPECT_EQ(convert_chg_opt_name(nullptr), nullptr);
}

}  // namespace
