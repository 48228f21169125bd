// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Capabilities from the PPD. The IPP name of each choice is the one CUPS itself maps onto
// it: candidates are tried through cupsMarkOptions, the call a classic queue's job goes
// through, and the first that marks the choice wins. A choice no candidate reaches keeps
// the first candidate and is logged by the caller through the missing round trip.
#include "ppd_caps.h"

#include <cups/ppd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string_view>
#include <strings.h>

#include "ppd_file.h"

namespace qvapp {
namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using qv::PpdFile;

// The length test comes first because a string_view need not end in a null byte: strncasecmp then
// stays within both views.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// PPD names are CamelCase; IPP keywords lower case with hyphens. CUPS splits at a change
// of case and, for some names, before digits: both spellings are offered.
std::string unppdize(std::string_view name, bool split_digits) {
  // Example: "HighGloss" becomes "high-gloss". "Tray1" becomes "tray-1" with split_digits and
  // "tray1" without. Only a lower-case letter followed by a capital splits, so a run of capitals
  // stays whole: "FooBAR" gives "foo-bar".
  std::string out;
  char prev = 0;
  for (const char c : name) {
    // The <cctype> functions are undefined for negative values, which a plain char can hold for
    // bytes above 127.
    const auto uc = static_cast<unsigned char>(c);
    if (!std::isalnum(uc)) {
      // A run of other characters collapses to one hyphen, and none is put at the front: "Env #10"
      // gives "env-10".
      if (!out.empty() && out.back() != '-')
        out += '-';
    } else {
      const auto up = static_cast<unsigned char>(prev);
      // At the first character prev is 0, neither a letter nor a digit, so no boundary is found
      // there. A digit followed by a letter is no boundary either: "600dpi" stays as it is.
      const bool boundary = (std::islower(up) && std::isupper(uc)) ||
                            (split_digits && std::isalpha(up) && std::isdigit(uc));
      if (boundary && !out.empty() && out.back() != '-')
        out += '-';
      out += static_cast<char>(std::tolower(uc));
    }
    prev = c;
  }
  // A name with no letter or digit comes out empty, and callers that need a name have to check for
  // that.
  while (!out.empty() && out.back() == '-')
    out.pop_back();
  return out;
}

void add_unppdize(std::vector<std::string> &out, std::string_view name) {
  // Order matters, since choices_of takes the first candidate that works and falls back on the
  // first of all: the spelling split at digits goes ahead. A name without digits gives the same
  // text twice and is added once.
  for (const bool split : {true, false}) {
    std::string candidate = unppdize(name, split);
    if (!candidate.empty() && std::find(out.begin(), out.end(), candidate) == out.end())
      out.push_back(std::move(candidate));
  }
}

std::vector<std::string> source_candidates(std::string_view ppd) {
  // The standard keyword goes ahead of the spellings derived from the PPD name. "Tray1" yields
  // "tray-1", then "tray1", as the second "tray-1" is dropped; "AutoSelect" yields "auto", then
  // "auto-select".
  std::vector<std::string> out;
  if (starts_with_ci(ppd, "Auto"))
    out.emplace_back("auto");
  else if (starts_with_ci(ppd, "Manual"))
    out.emplace_back("manual");
  else if (starts_with_ci(ppd, "Tray") && ppd.size() > 4 && std::isdigit(static_cast<unsigned char>(ppd[4])))
    out.push_back("tray-" + std::string(ppd.substr(4)));
  add_unppdize(out, ppd);
  return out;
}

std::vector<std::string> type_candidates(std::string_view ppd) {
  // Matched as prefixes without case, so that "Env" also covers "Envelope" and "Transparen" covers
  // both "Transparency" and "Transparent". Only the first row that matches counts.
  static constexpr std::string_view kKnown[][2] = {
      {"Auto", "auto"},       {"Any", "auto"},
      {"Default", "auto"},    {"Card", "cardstock"},
      {"Env", "envelope"},    {"HighGloss", "photographic-high-gloss"},
      {"Gloss", "photographic-glossy"}, {"Matte", "photographic-matte"},
      {"Plain", "stationery"}, {"Coated", "stationery-coated"},
      {"Inkjet", "stationery-inkjet"}, {"Letterhead", "stationery-letterhead"},
      {"Preprint", "stationery-preprinted"}, {"Recycled", "stationery-recycled"},
      {"Transparen", "transparency"}, {"Thick", "stationery-heavyweight"},
  };
  std::vector<std::string> out;
  for (const auto &known : kKnown)
    if (starts_with_ci(ppd, known[0])) {
      out.emplace_back(known[1]);
      break;
    }
  // The derived spellings follow the table's keyword: "Plain" is tried as "stationery", then as
  // "plain".
  add_unppdize(out, ppd);
  return out;
}

// True when the job option name=value marks `choice` of `option`. Marking starts from
// another choice, so that a value CUPS does not know cannot pass for the default.
bool marks(ppd_file_t *ppd, const char *option, const char *choice, const char *name, const char *value) {
  // The marks live in the ppd itself and are left over from the trial before, so each trial starts
  // again from the defaults.
  ppdMarkDefaults(ppd);
  if (const ppd_option_t *o = ppdFindOption(ppd, option))
    for (int i = 0; i < o->num_choices; ++i)
      if (std::strcmp(o->choices[i].choice, choice) != 0) {
        // One other choice is enough: marking it unmarks the tested one, which can then only be
        // marked again by the job option. With a single choice there is nothing to move to, and
        // the result says nothing about the value.
        ppdMarkOption(ppd, option, o->choices[i].choice);
        break;
      }
  cups_option_t job_option{const_cast<char *>(name), const_cast<char *>(value)};
  // The return value tells of conflicts between options, not whether the value was understood, so
  // the marked choice is read back instead.
  cupsMarkOptions(ppd, 1, &job_option);
  const ppd_choice_t *marked = ppdFindMarkedChoice(ppd, option);
  return marked != nullptr && std::strcmp(marked->choice, choice) == 0;
}

// Every marked choice after the defaults and the job options.
Choices marked_after(ppd_file_t *ppd, std::initializer_list<std::pair<const char *, const char *>> job) {
  // These entries only borrow the caller's strings, which have to live until cupsMarkOptions
  // returns. An empty job gives the plain defaults.
  std::vector<cups_option_t> options;
  for (const auto &[name, value] : job)
    options.push_back({const_cast<char *>(name), const_cast<char *>(value)});
  ppdMarkDefaults(ppd);
  cupsMarkOptions(ppd, static_cast<int>(options.size()), options.data());
  Choices marks;
  for (ppd_option_t *o = ppdFirstOption(ppd); o != nullptr; o = ppdNextOption(ppd))
    if (const ppd_choice_t *c = ppdFindMarkedChoice(ppd, o->keyword))
      marks.emplace_back(o->keyword, c->choice);
  return marks;
}

// The presets a classic queue's scheduler would apply, found once through libcups: a job
// then names the PPD choices themselves, as the scheduler hands them to its filter.
void read_presets(ppd_file_t *ppd, PrinterCaps &caps) {
  // The baseline: a preset keeps only the marks that differ from it, so an option the preset
  // leaves at its default is not recorded.
  const Choices defaults = marked_after(ppd, {});
  for (int mono = 0; mono < 2; ++mono)
    for (int quality = 0; quality < 3; ++quality) {
      // IPP print-quality runs from 3 (draft) over 4 (normal) to 5 (high), so the index is the
      // value less 3: presets[1][2] holds what monochrome at quality 5 changes.
      const std::string q = std::to_string(quality + 3);
      for (const auto &mark : marked_after(ppd, {{"print-color-mode", mono ? "monochrome" : "color"},
                                                 {"print-quality", q.c_str()}}))
        if (std::find(defaults.begin(), defaults.end(), mark) == defaults.end())
          caps.presets[mono][quality].push_back(mark);
    }
}

// Builds the list of PPD choices with their IPP names, in PPD order. The candidates function gives
// the names to try, best first. default_index is left untouched when the option is missing or its
// default choice is not in the list.
template <class Candidates>
std::vector<Choice> choices_of(ppd_file_t *ppd, const char *option, const char *ipp_name,
                               Candidates candidates, size_t &default_index) {
  std::vector<Choice> out;
  const ppd_option_t *o = ppdFindOption(ppd, option);
  if (o == nullptr)
    return out;
  for (int i = 0; i < o->num_choices; ++i) {
    const char *choice = o->choices[i].choice;
    const std::vector<std::string> names = candidates(choice);
    // A choice whose name has no letter or digit can end up without a candidate; it is left out,
    // as it would have no IPP name.
    if (names.empty())
      continue;
    std::string chosen = names.front();
    for (const std::string &name : names)
      if (marks(ppd, option, choice, ipp_name, name.c_str())) {
        chosen = name;
        break;
      }
    // The index counts the entries kept so far, not the PPD's position i, which runs ahead once a
    // choice has been skipped. It has to be taken before the push below.
    if (std::strcmp(choice, o->defchoice) == 0)
      default_index = out.size();
    out.push_back({choice, std::move(chosen)});
  }
  return out;
}

// A point is 1/72 inch and an inch is 2540 hundredths of a millimetre: 612 points give 21590, the
// width of US Letter.
int hundredths_of_mm(float points) { return static_cast<int>(std::lround(points * 2540.0 / 72.0)); }

void read_media(ppd_file_t *ppd, PrinterCaps &caps) {
  const ppd_option_t *page_size = ppdFindOption(ppd, "PageSize");
  for (int i = 0; i < ppd->num_sizes; ++i) {
    const ppd_size_t &size = ppd->sizes[i];
    // Sizes that libcups cannot name in PWG terms are left out, and so is the PPD's custom size,
    // which stands for a range and has no fixed dimensions.
    const pwg_media_t *pwg = pwgMediaForPPD(size.name);
    if (pwg == nullptr || pwg->pwg == nullptr || std::strncmp(size.name, "Custom", 6) == 0)
      continue;
    // Taken before the push, so it indexes caps.media and not ppd->sizes. If the default size was
    // skipped, media_default keeps its initial value.
    if (page_size != nullptr && std::strcmp(size.name, page_size->defchoice) == 0)
      caps.media_default = caps.media.size();
    // The PWG width and length are already in hundredths of a millimetre. The PPD gives all four
    // edges of the printable area from the lower left corner, so left and bottom are margins as
    // they stand, while right and top are subtracted from the sheet: 612 - 594 = 18 points, or
    // 635.
    caps.media.push_back({size.name, pwg->pwg, pwg->width, pwg->length, hundredths_of_mm(size.left),
                          hundredths_of_mm(size.bottom), hundredths_of_mm(size.width - size.right),
                          hundredths_of_mm(size.length - size.top)});
  }
}

void read_sides(ppd_file_t *ppd, PrinterCaps &caps) {
  const ppd_option_t *duplex = ppdFindOption(ppd, "Duplex");
  if (duplex == nullptr) {
    // The empty PPD choice marks an entry with no Duplex option behind it.
    caps.sides.push_back({"", "one-sided"});
    return;
  }
  // The keywords are the outer loop, so the list comes out in this order whatever the PPD's order,
  // with at most one choice for each keyword.
  for (const char *keyword : {"one-sided", "two-sided-long-edge", "two-sided-short-edge"})
    for (int i = 0; i < duplex->num_choices; ++i) {
      const char *choice = duplex->choices[i].choice;
      if (!marks(ppd, "Duplex", choice, "sides", keyword))
        continue;
      if (std::strcmp(choice, duplex->defchoice) == 0)
        caps.sides_default = caps.sides.size();
      caps.sides.push_back({choice, keyword});
      // Leaves only the loop over choices; the next keyword is still tried.
      break;
    }
  // Keeps the list from ever being empty, so that the default index has an entry to point at.
  if (caps.sides.empty())
    caps.sides.push_back({"", "one-sided"});
}

// The options that an IPP attribute, a preset or the scheduler itself sets; PageRegion
// follows PageSize.
constexpr std::string_view kCovered[] = {"PageSize", "PageRegion", "InputSlot", "MediaType", "Duplex",
                                         "OutputBin", "Resolution", "Collate"};
// PAPPL's limit on vendor attributes.
constexpr size_t kMaxVendor = 32;

void read_vendor(ppd_file_t *ppd, PrinterCaps &caps) {
  // Has to run after read_presets: options that a preset changes are taken out here too. The
  // entries are views, so caps.presets must not change while this list is in use.
  std::vector<std::string_view> covered(std::begin(kCovered), std::end(kCovered));
  for (const auto &preset : caps.presets)
    for (const Choices &choices : preset)
      for (const auto &choice : choices)
        covered.push_back(choice.first);
  for (ppd_option_t *o = ppdFirstOption(ppd); o != nullptr; o = ppdNextOption(ppd)) {
    // Besides the covered options, this passes over those that allow several choices at once and
    // those that leave nothing to choose. Once kMaxVendor options are in, the rest are dropped in
    // the order of the walk.
    if (o->ui == PPD_UI_PICKMANY || o->num_choices < 2 || caps.vendor.size() >= kMaxVendor ||
        std::find(covered.begin(), covered.end(), o->keyword) != covered.end())
      continue;
    VendorOption option{o->keyword, unppdize(o->keyword, /*split_digits*/ false), {}, 0, o->text, {}};
    for (int i = 0; i < o->num_choices; ++i) {
      if (std::strcmp(o->choices[i].choice, o->defchoice) == 0)
        option.default_index = option.choices.size();
      // Unlike the names from choices_of, these are not tried through cupsMarkOptions; the PPD
      // choice is kept beside the derived name, and texts runs parallel to choices.
      option.choices.push_back({o->choices[i].choice, unppdize(o->choices[i].choice, /*split_digits*/ false)});
      option.texts.emplace_back(o->choices[i].text);
    }
    caps.vendor.push_back(std::move(option));
  }
}

// The bindings IPP names, and the PPD choice each one selects, as a CUPS scheduler finds
// it: the PPD's *cupsIPPFinishings lines where it has them (cupsMarkOptions reads those),
// else the standard BindEdge option's choices Left, Top, Right and Bottom.
void read_finishings(ppd_file_t *ppd, PrinterCaps &caps) {
  static constexpr std::pair<int, const char *> kBindings[] = {{IPP_FINISHINGS_BIND_LEFT, "Left"},
                                                               {IPP_FINISHINGS_BIND_TOP, "Top"},
                                                               {IPP_FINISHINGS_BIND_RIGHT, "Right"},
                                                               {IPP_FINISHINGS_BIND_BOTTOM, "Bottom"}};
  // Marking moves the cursor of ppdNextOption: the options are listed first. An option of
  // one choice is marked whatever the job asks.
  std::vector<const ppd_option_t *> options;
  for (ppd_option_t *o = ppdFirstOption(ppd); o != nullptr; o = ppdNextOption(ppd))
    if (o->num_choices > 1)
      options.push_back(o);
  // Decides for all four bindings at once: a PPD with this attribute never falls back on BindEdge,
  // even for a binding it does not map.
  const bool mapped = ppdFindAttr(ppd, "cupsIPPFinishings", nullptr) != nullptr;
  ppd_option_t *bind_edge = ppdFindOption(ppd, "BindEdge");
  for (const auto &[value, standard] : kBindings) {
    // The job option carries the enum's number as text, while the keyword is its IPP name: "50"
    // and "bind-left" for the left edge.
    const std::string text = std::to_string(value);
    const char *keyword = ippEnumString("finishings", value);
    bool found = false;
    // The first option and choice that the value marks win; found then keeps the inner loop from
    // running for the options that remain. A default choice counts only if the job brings it back,
    // since marks moves away from it first.
    for (const ppd_option_t *o : options)
      for (int i = 0; mapped && i < o->num_choices && !found; ++i)
        if (marks(ppd, o->keyword, o->choices[i].choice, "finishings", text.c_str())) {
          caps.finishings.push_back({value, keyword, o->keyword, o->choices[i].choice});
          found = true;
        }
    // A standard edge the PPD does not offer is simply not listed.
    if (!mapped && bind_edge != nullptr)
      if (const ppd_choice_t *c = ppdFindChoice(bind_edge, standard))
        caps.finishings.push_back({value, keyword, "BindEdge", c->choice});
  }
}

// A missing attribute and one without a value both give an empty string.
std::string attr_value(ppd_file_t *ppd, const char *name) {
  const ppd_attr_t *attr = ppdFindAttr(ppd, name, nullptr);
  return attr != nullptr && attr->value != nullptr ? attr->value : "";
}

#pragma GCC diagnostic pop

} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// Returns false with the reason in error. If the file cannot be opened, caps is left as it was; if
// it has no usable page size, caps has already been reset and partly filled, so it must not be
// used after a failure.
bool load_caps(const std::string &path, PrinterCaps &caps, std::string &error) {
  const PpdFile ppd(ppdOpenFile(path.c_str()));
  if (!ppd) {
    int line = 0;
    const ppd_status_t status = ppdLastError(&line);
    error = "cannot read the PPD file \"" + path + "\": " + ppdErrorString(status);
    return false;
  }
  // Starts afresh, so that lists are not appended to those of an earlier load and default indexes
  // not found below keep their initial values.
  caps = PrinterCaps{};
  caps.ppd_path = path;
  const std::string manufacturer = ppd->manufacturer ? ppd->manufacturer : "";
  caps.make_and_model = ppd->modelname ? ppd->modelname : (ppd->nickname ? ppd->nickname : "");
  // The maker's name is put in front unless the model already begins with it in any case: "Maker"
  // and "Model 5" give "Maker Model 5", while "MAKER Model 5" stays.
  if (!manufacturer.empty() && !starts_with_ci(caps.make_and_model, manufacturer))
    caps.make_and_model = manufacturer + " " + caps.make_and_model;
  caps.device_id = attr_value(ppd.get(), "1284DeviceID");
  read_media(ppd.get(), caps);
  if (caps.media.empty()) {
    error = "the PPD file \"" + path + "\" has no page size";
    return false;
  }
  // Sources and types are both tried through "media", the one job option in which CUPS looks for
  // size, source and type alike.
  caps.sources = choices_of(ppd.get(), "InputSlot", "media", source_candidates, caps.source_default);
  caps.types = choices_of(ppd.get(), "MediaType", "media", type_candidates, caps.type_default);
  caps.bins = choices_of(
      ppd.get(), "OutputBin", "output-bin",
      [](std::string_view name) {
        std::vector<std::string> out;
        add_unppdize(out, name);
        return out;
      },
      caps.bin_default);
  read_sides(ppd.get(), caps);

  caps.color = ppd->color_device != 0;
  // Must come before read_vendor, which leaves out the options the presets set.
  read_presets(ppd.get(), caps);
  read_vendor(ppd.get(), caps);
  read_finishings(ppd.get(), caps);
  if (const ppd_option_t *collate = ppdFindOption(ppd.get(), "Collate"))
    caps.collate_default = strcasecmp(collate->defchoice, "True") == 0;
  caps.ppm = ppd->throughput > 0 ? ppd->throughput : 0;
  return true;
}
#pragma GCC diagnostic pop

// The pointer leads into caps.finishings and holds only as long as that list is unchanged; null
// when the printer has no such finishing.
const Finishing *finishing(const PrinterCaps &caps, int ipp) {
  for (const Finishing &f : caps.finishings)
    if (f.ipp == ipp)
      return &f;
  return nullptr;
}

const Finishing *finishing_for_template(const PrinterCaps &caps, std::string_view keyword) {
  // Letters and digits only, without case: "bind-right" and "BindRight" are one name.
  auto same = [](std::string_view a, std::string_view b) {
    // Gives the next letter or digit in lower case and moves i past it, or -1 at the end, a value
    // no character can have.
    auto next = [](std::string_view s, size_t &i) {
      while (i < s.size() && !std::isalnum(static_cast<unsigned char>(s[i])))
        ++i;
      return i < s.size() ? std::tolower(static_cast<unsigned char>(s[i++])) : -1;
    };
    size_t i = 0, j = 0;
    for (;;) {
      const int x = next(a, i), y = next(b, j);
      // A name that ends early differs here, as -1 meets a character; once both have ended
      // together, the test below accepts them.
      if (x != y)
        return false;
      if (x < 0)
        return true;
    }
  };
  for (const Finishing &f : caps.finishings)
    if (same(f.keyword, keyword))
      return &f;
  return nullptr;
}

// The way back from an IPP name to the PPD choice. The match is exact, case included; where two
// choices share an IPP name the first is returned. The pointer belongs to the list.
const char *ppd_choice(const std::vector<Choice> &list, const char *ipp) {
  if (ipp == nullptr || *ipp == '\0')
    return nullptr;
  for (const Choice &choice : list)
    if (choice.ipp == ipp)
      return choice.ppd.c_str();
  return nullptr;
}

} // namespace qvapp
