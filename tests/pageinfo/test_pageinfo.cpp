// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The page information query: the reply decoder on memory, the print module's reply
// through the handle, and the settings a direct-mode handle works out itself.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "pageinfo_parse.h"
#include "qvpklib.h"
#ifdef QV_TEST_MODULES
#include "job_test_util.h"
#endif

namespace {

using Fields = std::array<std::string, 9>;
using Field = char[QVPK_PAGEINFO_FIELD];

// The order here fixes what each index of Fields means, and kKeys and every expected row follow
// it: 0 is page_name, 7 bind_edge_shift, 8 duplex. A field moved here must move in all of them.
constexpr std::array<Field PageInfo::*, 9> kMembers = {
    &PageInfo::page_name,  &PageInfo::page_orient, &PageInfo::resolution,
    &PageInfo::color_mode, &PageInfo::media_type,  &PageInfo::toner_save,
    &PageInfo::bind_edge,  &PageInfo::bind_edge_shift, &PageInfo::duplex,
};

const char *const kKeys[] = {"page_name", "page_orient", "resolution",
                             "color_mode", "media_type", "toner_save",
                             "bind_edge", "bind_edge_shift", "duplex"};

// A record whose every field holds "keep", to show which fields a reply wrote.
PageInfo kept() {
  PageInfo info;
  std::memset(&info, 'z', sizeof info); // bytes past a field's text must be NUL-filled
  for (const auto member : kMembers) {
    std::memset(info.*member, 0, sizeof(Field));
    std::strcpy(info.*member, "keep");
  }
  return info;
}

// Each field as text, after checking that it is NUL-filled to its end.
Fields fields(const PageInfo &info) {
  Fields out;
  for (size_t i = 0; i < kMembers.size(); ++i) {
    const char *field = info.*kMembers[i];
    // The bounded scan keeps a field without a NUL from being read past its end; such a field
    // gives len equal to the field size and fails the check below.
    const size_t len = strnlen(field, sizeof(Field));
    EXPECT_LT(len, sizeof(Field)) << kKeys[i];
    for (size_t j = len; j < sizeof(Field); ++j)
      EXPECT_EQ(field[j], '\0') << kKeys[i] << " byte " << j;
    out[i] = std::string(field, len);
  }
  return out;
}

const Fields kAllKept = {"keep", "keep", "keep", "keep", "keep", "keep", "keep", "keep", "keep"};

struct ReplyCase {
  const char *name;
  std::string reply;
  Fields expected;
};

// Both strings must stay above kReplyCases: its initializer copies them at start-up, and objects
// in one source file are initialized in the order of their definitions.
const std::string k70(70, 'v');
const std::string k63(63, 'v');

// Rows with a NUL inside give their length explicitly, since a std::string built from the bare
// literal would stop at the first NUL. In the first row the key is "page_orient " with its
// trailing blank, so it matches no field. In the fourth, "x;page_name" is read as one key, because
// only "=" ends a key.
const ReplyCase kReplyCases[] = {
    {"blanks before a key are skipped; a key keeps its own blanks; unknown keys are ignored",
     std::string("page_name=A4; page_orient = portrait;bogus=1\0", 46),
     {"A4", "keep", "keep", "keep", "keep", "keep", "keep", "keep", "keep"}},
    {"blanks after '=' are skipped, trailing blanks stay, a value may hold '='",
     "resolution=  600 ;duplex=a=b",
     {"keep", "keep", "600 ", "keep", "keep", "keep", "keep", "keep", "a=b"}},
    {"the later of two entries wins; an empty value empties the field",
     "bind_edge=Left;bind_edge=Top;media_type=;",
     {"keep", "keep", "keep", "keep", "", "keep", "Top", "keep", "keep"}},
    {"keys are whole and case-sensitive; ';' does not end a key",
     "Page_name=A3;page_name_x=B4;x;page_name=A5",
     {"keep", "keep", "keep", "keep", "keep", "keep", "keep", "keep", "keep"}},
    {"a last fragment without '=' is dropped", "toner_save=On;duplex",
     {"keep", "keep", "keep", "keep", "keep", "On", "keep", "keep", "keep"}},
    {"only blanks after the last ';'", "color_mode=color; \t\r\n",
     {"keep", "keep", "keep", "color", "keep", "keep", "keep", "keep", "keep"}},
    {"the text ends at its first NUL", std::string("page_name=A4\0duplex=True", 24),
     {"A4", "keep", "keep", "keep", "keep", "keep", "keep", "keep", "keep"}},
    {"values longer than a field keep their first 63 characters",
     "page_name=" + k70 + ";bind_edge_shift=" + k70 + ";duplex=" + k70,
     {k63, "keep", "keep", "keep", "keep", "keep", "keep", k63, k63}},
    {"an empty reply changes nothing", "", kAllKept},
};

TEST(PageInfoReply, FieldsWhoseKeysOccurAreWrittenOthersKept) {
  for (const ReplyCase &c : kReplyCases) {
    SCOPED_TRACE(c.name);
    PageInfo info = kept();
    qvpk::parse_page_info_reply(c.reply, info);
    EXPECT_EQ(fields(info), c.expected);
  }
}

TEST(PageInfoReply, NothingPastThePayloadIsRead) {
  // Each payload is an exact heap block without a NUL, so that the sanitizer build
  // catches a read past its end.
  const std::string text = "duplex=True;page_name=A4";
  // Every prefix of the text is tried, so the payload ends once at each position: inside a key,
  // right after "=", and inside a value.
  for (size_t len = 0; len <= text.size(); ++len) {
    SCOPED_TRACE(len);
    const std::vector<char> payload(text.begin(), text.begin() + static_cast<long>(len));
    PageInfo info = kept();
    qvpk::parse_page_info_reply(std::string_view(payload.data(), payload.size()), info);
    Fields expected = kAllKept;
    // "duplex=" is 7 characters and its value ends at 11. A length of 7 gives an empty value, 9
    // gives "Tr", and from 11 on it stays "True".
    if (len >= 7)
      expected[8] = text.substr(7, std::min<size_t>(len, 11) - 7);
    // The second "=" is character 22, so lengths 12 to 21 end in a key fragment that is dropped
    // and page_name keeps "keep". Length 22 empties the field and 24 gives "A4".
    if (len >= 22)
      expected[0] = text.substr(22, len - 22);
    EXPECT_EQ(fields(info), expected);
  }
}

#ifdef QV_TEST_MODULES

using jobtest::EnvVar;

class ModulePageInfo : public ::testing::Test {
protected:
  // dir must be declared before transcript, whose initializer asks it for a path; members are
  // initialized in order of declaration.
  jobtest::TempDir dir;
  EnvVar transcript{"QVREF_TRANSCRIPT", dir.file("transcript")};

  // Runs one query against a freshly started module; returns its result.
  int query(PageInfo &info) {
    PkJob *job = qvpkNew(/*format*/ 3, /*output_fd*/ 1);
    EXPECT_NE(job, nullptr);
    // ASSERT_NE cannot be used in a function that returns a value, so the null case returns by
    // hand. No test expects -100, so it cannot pass for a real result.
    if (job == nullptr)
      return -100;
    EXPECT_EQ(job->mode, 1);
    // The result is held until the job is destroyed, so a failed query still ends its job, and the
    // destroy must return 0 even then.
    const int result = qvpkGetPageInfo(job, &info);
    EXPECT_EQ(qvpkDestroy(job), 0);
    return result;
  }
};

TEST_F(ModulePageInfo, DefaultReplyFillsAllNineFields) {
  PageInfo info = kept();
  EXPECT_EQ(query(info), 0);
  // media_type and toner_save are empty rather than "keep", so the default reply names these keys
  // with empty values.
  EXPECT_EQ(fields(info),
            (Fields{"A4", "portrait", "600", "gray", "", "", "Left", "0", "False"}));
  // The query sends command 17 without a payload, and 240 follows when the job is destroyed;
  // nothing else is sent.
  EXPECT_EQ(jobtest::commands(dir.file("transcript")),
            (std::vector<std::string>{jobtest::cmd_line(17, ""), jobtest::cmd_line(240, "")}));
}

TEST_F(ModulePageInfo, ReplyWithoutItsNulIsReadWithinItsLength) {
  EnvVar text("QVREF_PAGEINFO", "page_name=B5;duplex=True");
  EnvVar nonul("QVREF_PAGEINFO_NONUL", "1");
  PageInfo info = kept();
  EXPECT_EQ(query(info), 0);
  EXPECT_EQ(fields(info), (Fields{"B5", "keep", "keep", "keep", "keep", "keep", "keep", "keep", "True"}));
}

struct FailureCase {
  const char *knob;
  const char *value;
  int expected;
};

TEST_F(ModulePageInfo, FailedOrEmptyReplyLeavesTheRecordUntouched) {
  // A result set by the module comes back unchanged, whether positive or negative, while a wrong
  // echo or a payload cut short gives -1. A reply without a payload is a success that writes
  // nothing.
  const FailureCase cases[] = {
      {"QVREF_RESULT", "17:3", 3},
      {"QVREF_RESULT", "17:-2", -2},
      {"QVREF_WRONG_ECHO", "17", -1},
      {"QVREF_RAW_RESPONSE", "17:110000000000", 0},   // result 0, no payload
      {"QVREF_RAW_RESPONSE", "17:110000000080", 0},   // a negative length: no payload
      {"QVREF_PARTIAL_PAYLOAD", "17:40:10", -1},      // cut short, then the pipe closes
  };
  for (const FailureCase &c : cases) {
    SCOPED_TRACE(std::string(c.knob) + "=" + c.value);
    // The variable has to be set before query() starts the module, which takes its settings from
    // the environment.
    EnvVar knob(c.knob, c.value);
    PageInfo info = kept();
    const PageInfo before = info;
    EXPECT_EQ(query(info), c.expected);
    // Comparing the whole record is stricter than fields(): it also covers bytes outside the text
    // of the nine fields.
    EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);
  }
}

struct DirectCase {
  const char *attributes;
  Fields expected;
};

// Method 1 reports the media type only when InputSlot is manual or auto in any tested case, and
// never toner saving; 2 reports toner saving alone, 3 both, and "abc" neither. The shift is
// clamped to 0..30, or to QVMaxGutter if given, so 45 becomes 30 but stays 45 under a limit of 50.
// A value in range keeps its text, as "12mm" shows. Duplex is True for anything but the exact
// "None" or "False", and a given colour mode is color unless it is exactly "mono". Attribute names
// ignore case.
const DirectCase kDirectCases[] = {
    {"", {"A4", "portrait", "600", "gray", "", "", "Left", "0", "False"}},
    {"PageSize=Letter;Orientation=landscape;Resolution=1200;BindEdge=Top;",
     {"Letter", "landscape", "1200", "gray", "", "", "Top", "0", "False"}},
    {"QVModelMethod=1;MediaType=plain;InputSlot=manual;QVTonerSaving=On;",
     {"A4", "portrait", "600", "gray", "plain", "", "Left", "0", "False"}},
    {"QVModelMethod=1;MediaType=plain;InputSlot=AUTO;",
     {"A4", "portrait", "600", "gray", "plain", "", "Left", "0", "False"}},
    {"QVModelMethod=1;MediaType=plain;InputSlot=Cassette1;",
     {"A4", "portrait", "600", "gray", "", "", "Left", "0", "False"}},
    {"QVModelMethod=1;MediaType=plain;", {"A4", "portrait", "600", "gray", "", "", "Left", "0", "False"}},
    {"QVModelMethod=2;QVTonerSaving=On;MediaType=plain;InputSlot=Auto;",
     {"A4", "portrait", "600", "gray", "", "On", "Left", "0", "False"}},
    {"QVModelMethod=3;QVTonerSaving=On;MediaType=thick;InputSlot=Auto;",
     {"A4", "portrait", "600", "gray", "thick", "On", "Left", "0", "False"}},
    {"QVModelMethod=abc;QVTonerSaving=On;", {"A4", "portrait", "600", "gray", "", "", "Left", "0", "False"}},
    {"QVBindEdgeShift=45;", {"A4", "portrait", "600", "gray", "", "", "Left", "30", "False"}},
    {"QVBindEdgeShift=-3;", {"A4", "portrait", "600", "gray", "", "", "Left", "0", "False"}},
    {"QVBindEdgeShift=30;", {"A4", "portrait", "600", "gray", "", "", "Left", "30", "False"}},
    {"QVBindEdgeShift=12mm;", {"A4", "portrait", "600", "gray", "", "", "Left", "12mm", "False"}},
    {"QVMaxGutter=50;QVBindEdgeShift=45;", {"A4", "portrait", "600", "gray", "", "", "Left", "45", "False"}},
    // Numbers beyond 32 bits are clamped, not wrapped: 2^32 + 5 is not 5.
    {"QVBindEdgeShift=4294967301;", {"A4", "portrait", "600", "gray", "", "", "Left", "30", "False"}},
    {"QVBindEdgeShift=-99999999999999999999;", {"A4", "portrait", "600", "gray", "", "", "Left", "0", "False"}},
    {"QVMaxGutter=99999999999;QVBindEdgeShift=45;", {"A4", "portrait", "600", "gray", "", "", "Left", "45", "False"}},
    {"Duplex=DuplexNoTumble;", {"A4", "portrait", "600", "gray", "", "", "Left", "0", "True"}},
    {"Duplex=none;", {"A4", "portrait", "600", "gray", "", "", "Left", "0", "True"}},
    {"Duplex=None;", {"A4", "portrait", "600", "gray", "", "", "Left", "0", "False"}},
    {"Duplex=False;", {"A4", "portrait", "600", "gray", "", "", "Left", "0", "False"}},
    {"QVColorMode=color;", {"A4", "portrait", "600", "color", "", "", "Left", "0", "False"}},
    {"QVColorMode=Mono;", {"A4", "portrait", "600", "color", "", "", "Left", "0", "False"}},
    {"QVColorMode=mono;", {"A4", "portrait", "600", "gray", "", "", "Left", "0", "False"}},
    {"pagesize=B5;", {"B5", "portrait", "600", "gray", "", "", "Left", "0", "False"}},
};

TEST(DirectPageInfo, SettingsComeFromTheAttributesWithDefaults) {
  jobtest::TempDir dir;
  // With this answer to its probe the module is not used and qvpkNew returns a mode 0 handle, so
  // it must be set before the first job is made.
  EnvVar probe("QVREF_PROBE_EXIT", "44");
  for (const DirectCase &c : kDirectCases) {
    SCOPED_TRACE(c.attributes);
    PkJob *job = qvpkNew(/*format*/ 3, /*output_fd*/ 1);
    ASSERT_NE(job, nullptr);
    ASSERT_EQ(job->mode, 0);
    ASSERT_EQ(qvpkSetJobAttr(job, c.attributes), 0);
    // No expected row holds "keep": unlike a module reply, a direct-mode query writes all nine
    // fields, using defaults for absent attributes.
    PageInfo info = kept();
    EXPECT_EQ(qvpkGetPageInfo(job, &info), 0);
    EXPECT_EQ(fields(info), c.expected);
    // A null record is refused with -1 even on a handle that has just answered, and the handle can
    // still be destroyed normally.
    EXPECT_EQ(qvpkGetPageInfo(job, nullptr), -1);
    EXPECT_EQ(qvpkDestroy(job), 0);
  }
}

#endif

} // namespace
