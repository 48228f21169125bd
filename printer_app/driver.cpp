// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The one driver, qvlaser: its capabilities come from the PPD read at start, its
// documents go through the print and raster modules.
#include <cstring>
#include <string>
#include <vector>

#include "app.h"
#include "cups_options.h"
#include "device_policy.h"
#include "qv_icons.h"

namespace qvapp {
namespace {

// Ties one App and the PrinterCaps in it to PAPPL's printer and job callbacks. At printer creation
// driver_callback checks the driver name and the device, fills PAPPL's driver data from the caps
// and leaves the App in its extension field. When a job runs, app_of takes the App back out of
// that field, and settings_of flattens PAPPL's options and the job's IPP attributes into the
// JobSettings that job_options reads. The driver data holds pointers into the caps' strings, not
// copies, so the App must outlive its printers and its caps must not change once a printer exists.
pappl_sides_t sides_bit(const std::string &keyword) {
  if (keyword == "two-sided-long-edge")
    return PAPPL_SIDES_TWO_SIDED_LONG_EDGE;
  if (keyword == "two-sided-short-edge")
    return PAPPL_SIDES_TWO_SIDED_SHORT_EDGE;
  // Any other keyword counts as one-sided, so the result is a valid single bit even for a text
  // PAPPL does not know.
  return PAPPL_SIDES_ONE_SIDED;
}

// The way back from sides_bit, for one bit at a time.
const char *sides_keyword(pappl_sides_t sides) {
  switch (sides) {
  case PAPPL_SIDES_TWO_SIDED_LONG_EDGE:
    return "two-sided-long-edge";
  case PAPPL_SIDES_TWO_SIDED_SHORT_EDGE:
    return "two-sided-short-edge";
  case PAPPL_SIDES_ONE_SIDED:
    return "one-sided";
  // A value that is no single known bit gives an empty text, which JobSettings reads as "not
  // given".
  default:
    return "";
  }
}

// Sizes and margins are copied unconverted, so MediaSize must already hold PAPPL's hundredths of a
// millimetre: A4 is 21000 by 29700. The fields not set here stay zero.
pappl_media_col_t media_col(const MediaSize &size, const char *source, const char *type) {
  pappl_media_col_t col{};
  col.size_width = size.width;
  col.size_length = size.length;
  col.left_margin = size.left;
  col.right_margin = size.right;
  col.top_margin = size.top;
  col.bottom_margin = size.bottom;
  papplCopyString(col.size_name, size.pwg.c_str(), sizeof col.size_name);
  papplCopyString(col.source, source, sizeof col.source);
  papplCopyString(col.type, type, sizeof col.type);
  return col;
}

// PAPPL lists "auto" among the sources itself.
template <size_t N>
int fill_names(const std::vector<Choice> &choices, const char *(&names)[N], bool skip_auto = false) {
  // The names point into `choices`, which must stay alive and unmoved as long as the array is
  // used. Choices beyond N are dropped. A skipped "auto" shifts what follows: auto, tray-1, tray-2
  // gives tray-1 at index 0 and a count of 2, so an index into `choices` no longer fits `names`.
  int count = 0;
  for (const Choice &choice : choices)
    if (static_cast<size_t>(count) < N && !(skip_auto && choice.ipp == "auto"))
      names[count++] = choice.ipp.c_str();
  return count;
}

// Identifying leaves a line in the log and sends nothing to the device.
void identify(pappl_printer_t *printer, pappl_identify_actions_t actions, const char *message) {
  papplLogPrinter(printer, PAPPL_LOGLEVEL_INFO, "Identify-Printer (actions 0x%x): %s", actions,
                  message != nullptr ? message : "");
}

// No module reports levels: every toner reads "unknown" (-2), which IPP clients show as
// such rather than as empty.
void set_supplies(pappl_printer_t *printer, bool color) {
  pappl_supply_t supplies[4] = {
      {PAPPL_SUPPLY_COLOR_BLACK, "Black Toner", true, -2, PAPPL_SUPPLY_TYPE_TONER},
      {PAPPL_SUPPLY_COLOR_CYAN, "Cyan Toner", true, -2, PAPPL_SUPPLY_TYPE_TONER},
      {PAPPL_SUPPLY_COLOR_MAGENTA, "Magenta Toner", true, -2, PAPPL_SUPPLY_TYPE_TONER},
      {PAPPL_SUPPLY_COLOR_YELLOW, "Yellow Toner", true, -2, PAPPL_SUPPLY_TYPE_TONER},
  };
  // Black must stay first in the array: a monochrome printer passes a count of 1 and so gets the
  // first entry alone.
  papplPrinterSetSupplies(printer, color ? 4 : 1, supplies);
}

bool status(pappl_printer_t *printer) {
  pappl_supply_t supply[1];
  // Room for one supply is enough to learn whether there are any. A list that is already there is
  // left alone.
  if (papplPrinterGetSupplies(printer, 1, supply) == 0) {
    pappl_pr_driver_data_t data;
    papplPrinterGetDriverData(printer, &data);
    // The colour bit is the one driver_callback set from caps.color, so no App is needed here.
    set_supplies(printer, (data.color_supported & PAPPL_COLOR_MODE_COLOR) != 0);
  }
  return true;
}

// The bindings as IPP names them, in both of its forms: the "finishings" enums, and the
// finishing templates that CUPS turns into a driverless queue's cupsFinishingTemplate
// option (what print dialogs show). The default is none: the PPD's default binding is the
// vendor attribute's default.
void add_finishings(ipp_t *attrs, const PrinterCaps &caps) {
  // Without bindings none of the finishing attributes is added, not even "none".
  if (caps.finishings.empty())
    return;
  // Values and templates run in parallel with "none" first, so one binding gives two entries in
  // each, and two collections in the database.
  std::vector<int> values{IPP_FINISHINGS_NONE};
  std::vector<const char *> templates{"none"};
  for (const Finishing &f : caps.finishings) {
    values.push_back(f.ipp);
    templates.push_back(f.keyword.c_str());
  }
  std::vector<ipp_t *> database;
  for (const char *keyword : templates) {
    database.push_back(ippNew());
    ippAddString(database.back(), IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "finishing-template", nullptr, keyword);
  }
  ippAddIntegers(attrs, IPP_TAG_PRINTER, IPP_TAG_ENUM, "finishings-supported", static_cast<int>(values.size()),
                 values.data());
  ippAddInteger(attrs, IPP_TAG_PRINTER, IPP_TAG_ENUM, "finishings-default", IPP_FINISHINGS_NONE);
  ippAddStrings(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "finishing-template-supported",
                static_cast<int>(templates.size()), nullptr, templates.data());
  ippAddCollections(attrs, IPP_TAG_PRINTER, "finishings-col-database", static_cast<int>(database.size()),
                    const_cast<const ipp_t **>(database.data()));
  // The front collection is the "none" template, matching finishings-default.
  ippAddCollection(attrs, IPP_TAG_PRINTER, "finishings-col-default", database.front());
  ippAddString(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "finishings-col-supported", nullptr, "finishing-template");
  // Adding a collection to an attribute takes a reference to it, so this drops just the local one
  // and the collections live on inside `attrs`.
  for (ipp_t *col : database)
    ippDelete(col);
}

// The caller owns the returned set; driver_callback hands it on to PAPPL through its `attrs`
// argument.
ipp_t *driver_attributes(const PrinterCaps &caps) {
  ipp_t *attrs = ippNew();
  ippAddBoolean(attrs, IPP_TAG_PRINTER, "preferred-attributes-supported", 0);
  ippAddString(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-rendering-intent-default", nullptr, "auto");
  ippAddString(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-rendering-intent-supported", nullptr, "auto");
  // Copies stack as the PPD's Collate default says when a job does not say otherwise.
  ippAddString(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "multiple-document-handling-default", nullptr,
               caps.collate_default ? "separate-documents-collated-copies" : "separate-documents-uncollated-copies");
  // Only the qualities that select different PPD choices.
  int qualities[3];
  // Normal is listed whatever the PPD says, so the list is never empty. With selects_high true and
  // selects_draft false it is 4, 5.
  int num_qualities = 0;
  if (selects_draft(caps))
    qualities[num_qualities++] = IPP_QUALITY_DRAFT;
  qualities[num_qualities++] = IPP_QUALITY_NORMAL;
  if (selects_high(caps))
    qualities[num_qualities++] = IPP_QUALITY_HIGH;
  ippAddIntegers(attrs, IPP_TAG_PRINTER, IPP_TAG_ENUM, "print-quality-supported", num_qualities, qualities);
  add_finishings(attrs, caps);
  for (const VendorOption &option : caps.vendor) {
    std::vector<const char *> keywords;
    for (const Choice &choice : option.choices)
      keywords.push_back(choice.ipp.c_str());
    const std::string name = option.ipp;
    ippAddStrings(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, (name + "-supported").c_str(),
                  static_cast<int>(keywords.size()), nullptr, keywords.data());
    // default_index must be a valid index into the choices, so a vendor option needs at least one
    // choice.
    ippAddString(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, (name + "-default").c_str(), nullptr,
                 option.choices[option.default_index].ipp.c_str());
  }
  return attrs;
}

// Whether the job's media-col names a source (media= never does).
bool names_source(pappl_job_t *job) {
  // Looks at the job's own attribute, since the options PAPPL prepares carry a source whether or
  // not the client named one.
  ipp_attribute_t *col = papplJobGetAttribute(job, "media-col");
  return col != nullptr && ippGetValueTag(col) == IPP_TAG_BEGIN_COLLECTION &&
         ippFindAttribute(ippGetCollection(col, 0), "media-source", IPP_TAG_ZERO) != nullptr;
}

// The finishings a job asks for: the "finishings" enums, or the templates of its
// finishings-col values (what CUPS's ipp backend sends for a driverless queue's
// cupsFinishingTemplate choice, in the PPD's spelling).
std::vector<int> job_finishings(pappl_job_t *job, const PrinterCaps &caps) {
  // The enums win: finishings-col is read only when the job has no "finishings" of enum type.
  // Enums go out unchecked, and job_options passes over those without a binding; a template that
  // matches no binding is dropped here.
  std::vector<int> out;
  if (ipp_attribute_t *attr = papplJobGetAttribute(job, "finishings");
      attr != nullptr && ippGetValueTag(attr) == IPP_TAG_ENUM) {
    for (int i = 0; i < ippGetCount(attr); ++i)
      out.push_back(ippGetInteger(attr, i));
  } else if (ipp_attribute_t *cols = papplJobGetAttribute(job, "finishings-col");
             cols != nullptr && ippGetValueTag(cols) == IPP_TAG_BEGIN_COLLECTION) {
    for (int i = 0; i < ippGetCount(cols); ++i) {
      ipp_attribute_t *name = ippFindAttribute(ippGetCollection(cols, i), "finishing-template", IPP_TAG_ZERO);
      if (const char *keyword = name != nullptr ? ippGetString(name, 0, nullptr) : nullptr)
        if (const Finishing *f = finishing_for_template(caps, keyword))
          out.push_back(f->ipp);
    }
  }
  return out;
}

} // namespace

// Works only for printers set up by driver_callback, which stores the App. settings_of uses the
// result without a null test.
App *app_of(pappl_job_t *job) {
  pappl_pr_driver_data_t data;
  papplPrinterGetDriverData(papplJobGetPrinter(job), &data);
  return static_cast<App *>(data.extension);
}

JobSettings settings_of(pappl_job_t *job, const pappl_pr_options_t *options) {
  JobSettings settings;
  settings.media = options->media.size_name;
  settings.media_source = options->media.source;
  settings.media_type = options->media.type;
  settings.output_bin = options->output_bin;
  settings.sides = sides_keyword(options->sides);
  // Plain "auto" is not among these modes, so such a job takes the colour presets,
  // caps.presets[0]; the four listed here take caps.presets[1].
  settings.monochrome = (options->print_color_mode & (PAPPL_COLOR_MODE_MONOCHROME | PAPPL_COLOR_MODE_AUTO_MONOCHROME |
                                                      PAPPL_COLOR_MODE_BI_LEVEL |
                                                      PAPPL_COLOR_MODE_PROCESS_MONOCHROME)) != 0;
  // The IPP enum passes as its number, 3 to 5, from which job_options subtracts 3 to index the
  // presets.
  settings.print_quality = static_cast<int>(options->print_quality);
  settings.copies = options->copies > 0 ? options->copies : 1;
  // When the job lacks the attribute the field stays empty, and collate_for then adds no Collate
  // option, even for several copies.
  if (ipp_attribute_t *handling = papplJobGetAttribute(job, "multiple-document-handling"))
    if (const char *value = ippGetString(handling, 0, nullptr))
      settings.document_handling = value;
  for (int i = 0; i < options->num_vendor; ++i)
    settings.vendor.emplace_back(options->vendor[i].name, options->vendor[i].value);
  settings.finishings = job_finishings(job, app_of(job)->caps);
  // A job that names no source goes to the printer's default one, whatever its size (PAPPL
  // would take the first tray holding that size).
  if (!names_source(job)) {
    // Replaces the source taken from the options above, so this must come after that assignment.
    pappl_pr_driver_data_t data;
    papplPrinterGetDriverData(papplJobGetPrinter(job), &data);
    settings.media_source = data.media_default.source;
  }
  if (const char *user = papplJobGetUsername(job))
    settings.user = user;
  if (const char *title = papplJobGetName(job))
    settings.title = title;
  return settings;
}

// The result is always false, so a callback can log, report and fail in one return statement. The
// message goes through "%s" because it may itself contain percent signs.
bool fail_job(pappl_job_t *job, const std::string &message) {
  papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s", message.c_str());
  papplJobSetMessage(job, "%s", message.c_str());
  papplJobSetReasons(job, PAPPL_JREASON_ABORTED_BY_SYSTEM | PAPPL_JREASON_JOB_COMPLETED_WITH_ERRORS,
                     PAPPL_JREASON_NONE);
  return false;
}

// Returning false keeps the printer from being made. Both refusals come before anything is written
// to `data` or `attrs`.
bool driver_callback(pappl_system_t *system, const char *driver_name, const char *device_uri, const char *,
                     pappl_pr_driver_data_t *data, ipp_t **attrs, void *cb_data) {
  auto *app = static_cast<App *>(cb_data);
  if (driver_name == nullptr || std::strcmp(driver_name, kDriverName) != 0) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "No driver named '%s'.", driver_name ? driver_name : "");
    return false;
  }
  // Every printer comes through here, added or loaded from the saved state: one whose
  // device may not be used is never made.
  if (std::string why; !device_allowed(device_uri != nullptr ? device_uri : "", app->file_device_root, why)) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Device refused: %s.", why.c_str());
    return false;
  }
  const PrinterCaps &caps = app->caps;
  data->extension = app;
  data->identify_cb = identify;
  data->status_cb = status;
  // PDF, the format declared below, goes to print_pdf as a whole file; the raster callbacks take a
  // job as start, then pages of lines, then end.
  data->printfile_cb = print_pdf;
  data->rstartjob_cb = raster_start_job;
  data->rstartpage_cb = raster_start_page;
  data->rwriteline_cb = raster_write_line;
  data->rendpage_cb = raster_end_page;
  data->rendjob_cb = raster_end_job;
  data->format = "application/pdf";

  papplCopyString(data->make_and_model, caps.make_and_model.c_str(), sizeof data->make_and_model);
  // A PPD without a speed counts as 1 page a minute. A monochrome printer at 30 gets ppm 30 and
  // ppm_color 0.
  data->ppm = caps.ppm > 0 ? caps.ppm : 1;
  data->ppm_color = caps.color ? data->ppm : 0;
  data->kind = PAPPL_KIND_DOCUMENT;
  data->has_supplies = true;
  data->orient_default = IPP_ORIENT_PORTRAIT;
  // status() later reads the colour bit from here to choose between one toner and four.
  data->color_supported = PAPPL_COLOR_MODE_AUTO | PAPPL_COLOR_MODE_MONOCHROME;
  if (caps.color)
    data->color_supported |= PAPPL_COLOR_MODE_COLOR | PAPPL_COLOR_MODE_AUTO_MONOCHROME;
  data->color_default = caps.color ? PAPPL_COLOR_MODE_COLOR : PAPPL_COLOR_MODE_MONOCHROME;
  data->raster_types = PAPPL_PWG_RASTER_TYPE_SGRAY_8 | (caps.color ? PAPPL_PWG_RASTER_TYPE_SRGB_8 : 0);
  data->quality_default = IPP_QUALITY_NORMAL;
  data->content_default = PAPPL_CONTENT_AUTO;
  data->scaling_default = PAPPL_SCALING_AUTO;
  data->num_resolution = 1;
  data->x_resolution[0] = data->y_resolution[0] = 600;
  data->x_default = data->y_default = 600;
  data->icons[0] = {"", kIcon_sm, sizeof kIcon_sm};
  data->icons[1] = {"", kIcon_md, sizeof kIcon_md};
  data->icons[2] = {"", kIcon_lg, sizeof kIcon_lg};
  data->identify_supported = PAPPL_IDENTIFY_ACTIONS_DISPLAY | PAPPL_IDENTIFY_ACTIONS_SOUND;
  data->identify_default = PAPPL_IDENTIFY_ACTIONS_SOUND;

  data->sides_supported = 0;
  for (const Choice &side : caps.sides)
    data->sides_supported |= sides_bit(side.ipp);
  // Indexed without an emptiness test, so the caps must hold at least one side; the same goes for
  // caps.media below.
  data->sides_default = sides_bit(caps.sides[caps.sides_default].ipp);
  // Any bit left after removing one-sided means a duplexer: one-sided plus long-edge leaves
  // long-edge, hence normal duplex.
  data->duplex = (data->sides_supported & ~PAPPL_SIDES_ONE_SIDED) != 0 ? PAPPL_DUPLEX_NORMAL : PAPPL_DUPLEX_NONE;

  // PAPPL keeps one pair of margins per printer: the smallest of the PPD's sizes.
  data->num_media = 0;
  // -1 marks "no size seen yet", because 0 is a real margin. Margins of 423 and then 0 take the
  // value from -1 to 423 to 0.
  data->left_right = data->bottom_top = -1;
  for (const MediaSize &size : caps.media) {
    // Sizes beyond PAPPL's limit are not listed, but their margins still count in the minimum.
    if (data->num_media < PAPPL_MAX_MEDIA)
      data->media[data->num_media++] = size.pwg.c_str();
    const int left_right = std::min(size.left, size.right);
    const int bottom_top = std::min(size.bottom, size.top);
    if (data->left_right < 0 || left_right < data->left_right)
      data->left_right = left_right;
    if (data->bottom_top < 0 || bottom_top < data->bottom_top)
      data->bottom_top = bottom_top;
  }
  data->num_source = fill_names(caps.sources, data->source, /*skip_auto*/ true);
  data->num_type = fill_names(caps.types, data->type);
  data->num_bin = fill_names(caps.bins, data->bin);
  // The caps' index fits data->bin because the bins are copied in order with none skipped.
  data->bin_default = static_cast<int>(caps.bin_default);
  data->num_vendor = 0;
  for (const VendorOption &option : caps.vendor)
    if (data->num_vendor < PAPPL_MAX_VENDOR)
      data->vendor[data->num_vendor++] = option.ipp.c_str();

  const MediaSize &size = caps.media[caps.media_default];
  const char *type = caps.types.empty() ? "" : caps.types[caps.type_default].ipp.c_str();
  // Taken from the caps rather than data->source, so the default may be "auto", which that list
  // leaves out.
  const char *source = caps.sources.empty() ? "" : caps.sources[caps.source_default].ipp.c_str();
  data->media_default = media_col(size, source, type);
  // Each listed source starts out loaded with the default size and type.
  for (int i = 0; i < data->num_source; ++i)
    data->media_ready[i] = media_col(size, data->source[i], type);

  *attrs = driver_attributes(caps);
  return true;
}

void create_callback(pappl_printer_t *printer, void *cb_data) {
  const App *app = static_cast<App *>(cb_data);
  // A new printer gets its toners at once; status() fills them in for one that has none.
  set_supplies(printer, app->caps.color);
  // PAPPL advertises every printer that has a DNS-SD name, whether its system is advertised
  // or not: a private server's printers have none.
  if (app->private_server)
    papplPrinterSetDNSSDName(printer, nullptr);
}

// Offers the driver for a found device when its manufacturer and model equal those of the PPD's
// device ID. Null means no driver fits.
const char *autoadd_callback(const char *, const char *, const char *device_id, void *cb_data) {
  const App *app = static_cast<App *>(cb_data);
  if (device_id == nullptr || app == nullptr)
    return nullptr;
  qv::CupsOptions wanted, seen;
  wanted.count = papplDeviceParseID(app->caps.device_id.c_str(), &wanted.options);
  seen.count = papplDeviceParseID(device_id, &seen.options);
  // Starts false when the PPD's own ID has no fields, so an empty ID matches nothing.
  bool match = wanted.count > 0;
  for (const char *key : {"MFG", "MDL"}) {
    const char *a = cupsGetOption(key, wanted.count, wanted.options);
    const char *b = cupsGetOption(key, seen.count, seen.options);
    // Case is ignored, so "LASER 10" equals "Laser 10". A key absent from either ID rules the
    // device out, and other keys, such as a serial number, are not compared.
    if (a == nullptr || b == nullptr || strcasecmp(a, b) != 0)
      match = false;
  }
  return match ? kDriverName : nullptr;
}

} // namespace qvapp
