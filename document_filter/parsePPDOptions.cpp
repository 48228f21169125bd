// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// parsePPDOptions: the job attribute builder. It scans the printer's PPD file as text
// for the driver keywords, then has libcups mark the PPD defaults and the job's options
// and writes the job attribute string.
//
// What the text scan reads. The file arrives in pieces of at most 1023 characters, each
// ending after a newline or where the 1024-byte line buffer filled up; a piece is read
// as a line of its own and ends at its first NUL. Below, "end" is a newline, a carriage
// return or the end of the piece, and a blank is a space or a tab.
//
//   line    = '*' "%QVUIValue:" marker | '*' keyword | anything else (skipped)
//   marker  = [blank] name '(' value [')' ...]
//             name: every character up to '(', ':' included. A single '*' in front
//             of a name character and a single blank after one are dropped; a second
//             in a row is a name character. An end before '(', or a 256th name
//             character, voids the line.
//             value: up to ')' or end.
//   keyword = name separators value
//             name: from the second character up to end, blank or ':'; a single '*'
//             in front of a name character is dropped; it stops after 255 characters.
//             separators, counted from index 1 + (length of name): a run of blanks,
//             a run of ':', a run of blanks, a run of '"'.
//             value: up to '"' or end; trailing blanks stay.
//
// Values are cut at 255 characters. A line adds the entry "name=value;" only when both
// are non-empty and the name is one of drv_tbl_name, and only while all entries
// together stay within 4094 characters; a line that matched counts as accepted even
// when its entry did not fit.
#include "parsePPDOptions.h"

#include <cups/ppd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>

#include "ppd_file.h"
#include "ppd_scan.h"
#include "free_deleter.h"
#include "unique_fd.h"

const char *const drv_tbl_name[] = {
  "QVTblFormat", "QVTblInputSlot", "QVTblDuplex", "QVTblOutputBin", "QVTblSubstitute",
  "QVTblMediaType", "QVModelMethod", "QVMaxBoxNum", "QVMaxDocStr",
  "QVTblOutputPartition", "QVMaxCopies", "QVMaxGutter", "QVRegistSocket",
  "QVUIOffsetMax", "QVShiftStartPrintPosType", "QVShiftPositionMin",
  "QVShiftPositionMax", "QVMINGutterShiftNum", "QVMAXGutterShiftNum",
  "QVDefaultGutterShiftNum", "QVUITrimValMin", "QVUITrimValMax",
  "QVUIAdjustTrimNumDefault", "QV_Prot_InputTray", "QV_Prot_MediaType",
  "QV_Prot_MediaType_1", "QV_Prot_MediaType_2", "QV_Prot_MediaType_3",
  "QV_Prot_MediaType_4", "QV_Prot_OutputBin_None_None_None", "QV_Prot_CommonFlag",
  "QV_Prot_JobScriptFlag", "QV_Prot_BinderScriptFlag", "QV_Prot_DocumentScriptFlag",
  "QV_Prot_ZTXScriptFlag", "QVDriverRootPath", "QV_PdlWrapper_ProtocolPath",
  "QV_PdlWrapper_PdlPath", "QVPDLType", "QV_PdlWrapper_DebugMode",
  "QV_Filter_DebugMode",
};

const char *const ppd_opt_name[] = {
  "PageSize", "MediaType", "InputSlot", "QVInserter", "Duplex", "BookLet", "BindEdge",
  "StapleLocation", "QVPunch", "QVPunchLocation", "QVOutputPartition",
  "QVPureBlackProcess", "QVJobExecMode", "QVSaddleStitch", "QVZfolding", "QVTrimming",
  "QVTrimmingValue", "QVRotatePrint", "QVShiftPrint", "OutputBin", "Resolution",
  "QVTonerSaving", "QVColorMode", "QVBlackSubstitute", "QVColorMatchingMode",
  "QVOutputFace", "QVCopySetNumbering", "QVInterleafSheet", "QVInterleafMediaType",
  "QVInterleafPrint", "QVImageRefinement", "QVGradationSmoothing", "QVLineRefinement",
  "QVRGBPureBlackProcess", "QVPureBlackText", "QVBlackOverprint", "QVRGBMatchingMethod",
  "QVRGBSourceProfile", "QVCMYKSimulationProfile", "QVUseGrayScaleProfile",
  "QVOutputProfile", "QVSetFrontSheet", "QVFrontPrintOn", "QVFrontPaperSrc",
  "QVSetBackSheet", "QVBackPrintOn", "QVBackPaperSrc", "QVAdvancedSmoothing",
  "QVOHPPrintMode", "QVSpotColorMatching", "QVFinisher", "QVShiftStartPrintPosition",
  "QVSharpness", "QVImageCompression", "QVCreep", "QVDisplacementCorrection",
  "QVAdjustTrim", "QVCfolding", "QVCfoldSetting", "QVTrustPrint", "QVLineControl",
  "QVTonerVolumeAdjustment", "QVHalftone", "QVBackPaperPrint", "QVColorHalftone",
  "QVImageSpecialProcess", "QVDraftMode", "QVSpecialPrintMode", "QVSmallSizeCurl",
  "QVSpecialPrintAdjustmentA", "QVSpecialPrintAdjustmentB", "QVSpecialSmooth",
  "QVGlossyPlainPaperProc", "QVMultiPunch", "QVHalfFolding", "QVAccordionZfolding",
  "QVDoubleParallelFolding", "QVHalfFoldSetting", "QVAccordionZfoldSetting",
  "QVDoubleParallelFoldSetting", "QVVfolding", "QVTonerDensity", "QVCTonerDensity",
  "QVMTonerDensity", "QVYTonerDensity", "QVPlainPaperCurlCorrect", "QVMonitorProfile",
  "QVMatchingMethod", "QVOutputAdjustment", "QVSpecialPrintAdjustment",
  "QVNumberOfColors", "QVColorToUseWithBlack", "QVBarCodeMode", "QVFeedAFiveVertically",
  "QVHyperSharpness", "QVUseCSModeJobAccount", "QVUseCSModeSecured",
  "QVWidthAdjustment", "QVOptimizeImageComp", "QVColorTonerVolumeAdjustment",
  "QVImprovePrintSpeed", "QVSpecialPrintAdjustmentC", "QVSpecifyNumOfCopiesStack",
  "QVTimingOfAutoEjectStacker", "QVSaddleFolding", "QVSaddleFoldSetting",
  "QVSaddleFoldSheetsNum", "QV_PdlWrapper_DebugMode", "QVEncodeType", "QVKeepGray",
  "QVGutter", "QVTonerDensityAdjustment", "QVStaple", "QVUseRotation", "QVUseShift",
  "QVUseStaple", "QVUseEcoStaple", "QVUseColorantDensity", "QVColorantDensity",
  "QVPrioritizeLineText",
};

const char *const cmd_opt_name[] = {
  "QVCopies", "QVBindEdgeShift", "QVJobAccount", "QVSecuredPrint", "QVHoldPrint",
  "QVMailBox", "QVBookletShift", "QVDocName", "QVUsrName", "QVProofPrint", "number-up",
  "QVStartingNumber", "QVDisableJobAccountingBW", "QVUserAuthentication", "QVOffsetNum",
  "QVShiftFrShortEdge", "QVShiftFrLongEdge", "QVShiftBkShortEdge", "QVShiftBkLongEdge",
  "QVJobNote", "QVJobDetails", "QVGutterShiftNum", "QVAdjustTrimNum", "QVPDEUserName",
};

const char *const chg_opt_name[] = {"Collate", "QVCollate"};

const char *const comma_chg_opt_name[] = {
  "QVBindEdgeShift", "QVShiftFrShortEdge", "QVShiftFrLongEdge", "QVShiftBkShortEdge",
  "QVShiftBkLongEdge", "QVGutterShiftNum", "QVAdjustTrimNum",
};

namespace qv::ppd_scan {
namespace {

constexpr std::string_view kMarker = "*%QVUIValue:";

bool is_end(char c) { return c == '\n' || c == '\r' || c == '\0'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Characters of the piece, with NUL standing for everything past its end.
class Piece {
public:
  explicit Piece(std::string_view text) : text_(text) {}
  char operator[](std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }
  // Up to kMaxValue characters from `start` to the first end or `stop`.
  std::string_view value_from(std::size_t start, char stop) const {
    std::size_t end = start;
    while (!is_end((*this)[end]) && (*this)[end] != stop)
      ++end;
    return text_.substr(start, std::min(end - start, kMaxValue));
  }

private:
  std::string_view text_;
};

LineFields read_marker(Piece line) {
  LineFields fields;
  std::size_t i = kMarker.size();
  if (is_end(line[i]))
    return {};
  if (is_blank(line[i]))
    ++i;
  for (;;) {
    if (line[i] == '*')
      ++i;
    if (is_end(line[i]))
      return {};
    if (line[i] == '(')
      break;
    if (fields.keyword.size() == kMaxKeyword)
      return {};
    fields.keyword += line[i++];
    if (is_end(line[i]))
      return {};
    if (is_blank(line[i]))
      ++i;
  }
  fields.value = line.value_from(i + 1, /*stop*/ ')');
  return fields;
}

LineFields read_keyword(Piece line) {
  LineFields fields;
  for (std::size_t i = 1; fields.keyword.size() < kMaxKeyword;) {
    if (line[i] == '*')
      ++i;
    const char c = line[i];
    if (is_end(c) || is_blank(c) || c == ':')
      break;
    fields.keyword += c;
    ++i;
  }
  if (fields.keyword.empty())
    return fields;
  // Counted from the name's length, not from where it ended: a '*' inside the name
  // shifts the start of the separators back.
  std::size_t i = 1 + fields.keyword.size();
  while (is_blank(line[i]))
    ++i;
  while (line[i] == ':')
    ++i;
  while (is_blank(line[i]))
    ++i;
  while (line[i] == '"')
    ++i;
  fields.value = line.value_from(i, /*stop*/ '"');
  return fields;
}

struct FileCloser {
  void operator()(std::FILE *file) const noexcept { std::fclose(file); }
};

bool is_driver_keyword(std::string_view keyword) {
  return std::ranges::any_of(drv_tbl_name, [keyword](const char *name) { return keyword == name; });
}

}  // namespace

LineFields read_line(std::string_view piece) {
  piece = piece.substr(0, piece.find('\0'));
  if (!piece.starts_with('*'))
    return {};
  return piece.starts_with(kMarker) ? read_marker(Piece(piece)) : read_keyword(Piece(piece));
}

void scan_piece(std::string_view piece, Section &section) {
  const LineFields fields = read_line(piece);
  if (fields.keyword.empty() || fields.value.empty() || !is_driver_keyword(fields.keyword))
    return;
  ++section.accepted;
  if (section.text.size() + fields.keyword.size() + fields.value.size() + 2 > kMaxSection)
    return;
  section.text.append(fields.keyword).append("=").append(fields.value).append(";");
}

std::optional<Section> scan_file(const char *path, const volatile std::sig_atomic_t *stop) {
  // Opened without waiting, so that a pipe with no writer is refused rather than waited on.
  qv::UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxFileSize)
    return std::nullopt;
  const std::unique_ptr<std::FILE, FileCloser> file(fdopen(fd.get(), "r"));
  if (!file)
    return std::nullopt;
  fd.release();
  Section section;
  char line[kMaxPiece + 1];
  while (std::fgets(line, sizeof line, file.get())) {
    if (stop != nullptr && *stop != 0)
      return std::nullopt;
    scan_piece(line, section);
  }
  return section;
}

Section scan_text(std::string_view text) {
  Section section;
  while (!text.empty()) {
    const std::size_t newline = text.substr(0, kMaxPiece).find('\n');
    const std::size_t length =
        newline == std::string_view::npos ? std::min(text.size(), kMaxPiece) : newline + 1;
    scan_piece(text.substr(0, length), section);
    text.remove_prefix(length);
  }
  return section;
}

}  // namespace qv::ppd_scan

namespace {

using qv::ppd_scan::Section;

using qv::FreeDeleter;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
using qv::PpdFile;

PpdFile open_marked_ppd(const char *path, int num_options, cups_option_t *options) {
  PpdFile ppd(ppdOpenFile(path));
  if (ppd) {
    ppdMarkDefaults(ppd.get());
    cupsMarkOptions(ppd.get(), num_options, options);
  }
  return ppd;
}

const char *marked_choice(ppd_file_t *ppd, const char *option) {
  const ppd_choice_t *choice = ppdFindMarkedChoice(ppd, option);
  return choice ? choice->choice : nullptr;
}
#pragma GCC diagnostic pop

enum class Separator { kNone, kPoint, kComma };

// The decimal separator that numbers are written with in the locale in force; the
// distance options are made to use it.
Separator probe_separator() {
  char scratch[8];
  std::snprintf(scratch, sizeof scratch, "%.2f", 0.11);
  if (std::strchr(scratch, ','))
    return Separator::kComma;
  if (std::strchr(scratch, '.'))
    return Separator::kPoint;
  return Separator::kNone;
}

bool in_table(std::span<const char *const> table, const char *name) {
  return name && std::ranges::any_of(table, [name](const char *entry) { return std::strcmp(entry, name) == 0; });
}

void adjust_separator(cups_option_t &option, Separator separator) {
  if (separator == Separator::kNone || !in_table(comma_chg_opt_name, option.name))
    return;
  const char from = separator == Separator::kComma ? '.' : ',';
  if (char *at = std::strchr(option.value, from))
    *at = separator == Separator::kComma ? ',' : '.';
}

// Values that come with the job rather than from the printer's administration.
enum class Origin { kPrinter, kJob };

struct JobInputs {
  cups_option_t *options;
  int num_options;
  const char *user;
  const char *title;
  const char *copies;
  const volatile sig_atomic_t *stop;
};

// Sections 2 to 4, entry by entry, so that sizing and writing walk the same path.
template <class Sink>
void emit_sections(ppd_file_t *ppd, const JobInputs &job, Separator separator, Sink &sink) {
  for (const char *option : ppd_opt_name)
    if (const char *choice = marked_choice(ppd, option))
      sink.entry(option, choice, Origin::kPrinter);
  for (int i = 0; i < job.num_options; ++i) {
    cups_option_t &option = job.options[i];
    if (!option.name || !option.value)
      continue;
    adjust_separator(option, separator);
    if (is_chg_opt_name(option.name))
      sink.entry(chg_opt_name[1], option.value, Origin::kJob);
    if (is_cmd_opt_name(option.name))
      sink.entry(option.name, option.value, Origin::kJob);
  }
  if (job.user)
    for (const char *key : {"QVUsrName", "QVJobUser", "QVPDEUserName", "QVHomeUser"})
      sink.entry(key, job.user, Origin::kJob);
  if (job.title)
    sink.entry("QVDocName", job.title, Origin::kJob);
  if (job.copies)
    sink.entry("QVCopies", job.copies, Origin::kJob);
}

struct SizeSink {
  std::size_t size = 0;
  void entry(std::string_view key, std::string_view value, Origin) {
    size += key.size() + value.size() + 2;
  }
};

// The string has no quoting, so a ';' in a job's value would start an entry of the
// job's own making (a title "x;QVUsrName=root"); it becomes a blank, keeping the length.
struct TextSink {
  char *out;
  void entry(std::string_view key, std::string_view value, Origin origin) {
    out = std::ranges::copy(key, out).out;
    *out++ = '=';
    if (origin == Origin::kJob)
      out = std::ranges::replace_copy(value, out, ';', ' ').out;
    else
      out = std::ranges::copy(value, out).out;
    *out++ = ';';
  }
};

char *build_job_attr(const char *path, const JobInputs &job) {
  if (!path)
    return nullptr;
  const std::optional<Section> section = qv::ppd_scan::scan_file(path, job.stop);
  if (!section || section->accepted == 0)
    return nullptr;

  const PpdFile ppd = open_marked_ppd(path, job.num_options, job.options);
  if (!ppd)
    return nullptr;
  SizeSink sizing;
  emit_sections(ppd.get(), job, Separator::kNone, sizing);
  std::unique_ptr<char, FreeDeleter> text(
      static_cast<char *>(std::calloc(section->text.size() + sizing.size + 4, 1)));
  if (!text)
    return nullptr;
  TextSink writer{std::ranges::copy(section->text, text.get()).out};
  emit_sections(ppd.get(), job, probe_separator(), writer);
  return text.release();
}

}  // namespace

extern "C" char *make_job_attr_ppd(const char *ppd_path, cups_option_t *options, int num_options,
                                   const char *user, const char *title, const char *copies,
                                   const volatile sig_atomic_t *stop) {
  if (!options || num_options < 0)
    num_options = 0;
  try {
    return build_job_attr(ppd_path, JobInputs{options, num_options, user, title, copies, stop});
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

extern "C" char *make_job_attr(cups_option_t *options, int num_options, const char *user,
                               const char *title, const char *copies) {
  return make_job_attr_ppd(std::getenv("PPD"), options, num_options, user, title, copies, nullptr);
}

extern "C" int is_chg_opt_name(const char *name) {
  return name && std::strcmp(name, chg_opt_name[0]) == 0;
}

extern "C" const char *convert_chg_opt_name(const char *name) {
  return is_chg_opt_name(name) ? chg_opt_name[1] : nullptr;
}

extern "C" int is_cmd_opt_name(const char *name) { return in_table(cmd_opt_name, name); }
