// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// What the printer can do, read from the driver's PPD file once when the server starts, so
// that the Printer Application advertises the choices the filters' PPD offers, under the
// IPP names that CUPS gives those choices.
#ifndef QV_PPD_CAPS_H
#define QV_PPD_CAPS_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvapp {

// A PPD choice and the IPP keyword CUPS maps onto it.
struct Choice {
  std::string ppd;
  std::string ipp;
};

// A page size with its margins, all in hundredths of millimetres.
struct MediaSize {
  std::string ppd;
  std::string pwg;
  int width = 0;
  int length = 0;
  int left = 0;
  int bottom = 0;
  int right = 0;
  int top = 0;
};

// PPD options and the choices to mark for them.
using Choices = std::vector<std::pair<std::string, std::string>>;

// A PPD option that no IPP attribute reaches, offered as a vendor attribute of that
// name (the option's name in IPP spelling) with its choices as keywords.
struct VendorOption {
  std::string ppd;
  std::string ipp;
  std::vector<Choice> choices;
  size_t default_index = 0;
  std::string text;               // the PPD's label of the option
  std::vector<std::string> texts; // and of each choice
};

// A finishing that IPP names ("finishings" enum, "finishing-template" keyword) and the PPD
// choice that CUPS marks for it.
struct Finishing {
  int ipp = 0;         // 50 bind-left, 51 bind-top, 52 bind-right, 53 bind-bottom
  std::string keyword; // its finishing-template
  std::string option;  // the PPD option and choice
  std::string choice;
};

struct PrinterCaps {
  std::string ppd_path;
  std::string make_and_model;
  std::string device_id;
  std::vector<MediaSize> media;
  std::vector<Choice> sources; // InputSlot
  std::vector<Choice> types;   // MediaType
  std::vector<Choice> bins;    // OutputBin
  std::vector<Choice> sides;   // Duplex, by "sides" keyword
  // Indexes of the PPD's defaults in the lists above (0 when a list is empty).
  size_t media_default = 0;
  size_t source_default = 0;
  size_t type_default = 0;
  size_t bin_default = 0;
  size_t sides_default = 0;
  std::vector<VendorOption> vendor; // every PickOne or Boolean option nothing else sets
  std::vector<Finishing> finishings; // the bindings, as CUPS maps "finishings" onto the PPD
  bool color = false;           // a colour device
  bool collate_default = false; // the PPD's default Collate choice is True
  int ppm = 0;
  // What print-color-mode (colour 0, monochrome 1) and print-quality (draft, normal,
  // high) select through the PPD's presets: the choices that differ from the defaults.
  Choices presets[2][3];
};

// Whether print-color-mode=monochrome selects other choices than colour (or the device
// has no colour), and whether print-quality=draft or high selects other choices than
// normal.
inline bool selects_monochrome(const PrinterCaps &caps) {
  return !caps.color || caps.presets[1][1] != caps.presets[0][1];
}
inline bool selects_draft(const PrinterCaps &caps) {
  return caps.presets[0][0] != caps.presets[0][1] || caps.presets[1][0] != caps.presets[1][1];
}
inline bool selects_high(const PrinterCaps &caps) {
  return caps.presets[0][2] != caps.presets[0][1] || caps.presets[1][2] != caps.presets[1][1];
}

// The capabilities of the PPD at `path`, or false with `error` saying why.
bool load_caps(const std::string &path, PrinterCaps &caps, std::string &error);

// The finishing of `caps` with that enum value, or nullptr.
const Finishing *finishing(const PrinterCaps &caps, int ipp);

// The finishing of `caps` named by a finishing template: its IPP keyword ("bind-right"),
// or the PPD spelling of it ("BindRight") that CUPS 2.4's ipp backend sends for the
// cupsFinishingTemplate choice of a driverless queue. nullptr when none is.
const Finishing *finishing_for_template(const PrinterCaps &caps, std::string_view keyword);

// The PPD choice behind an IPP keyword of `list`, or nullptr.
const char *ppd_choice(const std::vector<Choice> &list, const char *ipp);

} // namespace qvapp

#endif
