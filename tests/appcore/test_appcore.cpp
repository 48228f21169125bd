// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// What the Printer Application advertises from the PPD, how a job's IPP attributes
// reach the print module's attribute string, and which devices a printer may use.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "device_policy.h"
#include "job_attr.h"
#include "ppd_caps.h"
#include "temp_dir.h"

#ifdef QV_LSAN_SUPPRESSIONS
// libcups 2.4 keeps part of the IPP-to-PPD cache that cupsMarkOptions builds when the PPD
// is closed; the capabilities are read through it. libcups has no frame pointers: only
// the slow unwinder sees that frame.
extern "C" const char *__lsan_default_suppressions() { return QV_LSAN_SUPPRESSIONS; }
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif

namespace {

using qvapp::JobSettings;
using qvapp::PrinterCaps;

PrinterCaps driver_caps() {
  PrinterCaps caps;
  std::string error;
  EXPECT_TRUE(qvapp::load_caps(QV_DRIVER_PPD, caps, error)) << error;
  return caps;
}

std::vector<std::string> ipp_names(const std::vector<qvapp::Choice> &choices) {
  std::vector<std::string> names;
  for (const auto &choice : choices)
    names.push_back(choice.ppd + "=" + choice.ipp);
  return names;
}

// The IPP names are the ones libcups maps back onto the choices, so that a job naming
// them marks the same PPD choice as a classic queue's job would.
TEST(AppCaps, ChoicesCarryTheNamesCupsMapsOntoThem) {
  const PrinterCaps caps = driver_caps();
  EXPECT_EQ(ipp_names(caps.sources),
            (std::vector<std::string>{"Auto=auto", "Tray1=tray-1", "Tray2=tray-2", "Manual=manual"}));
  EXPECT_EQ(ipp_names(caps.types), (std::vector<std::string>{"Plain=stationery", "Recycled=stationery-recycled",
                                                             "Thick=thick", "Transparency=transparency",
                                                             "Envelope=envelope"}));
  EXPECT_EQ(ipp_names(caps.bins), (std::vector<std::string>{"FaceDown=face-down", "FaceUp=face-up"}));
  EXPECT_EQ(ipp_names(caps.sides),
            (std::vector<std::string>{"None=one-sided", "DuplexNoTumble=two-sided-long-edge",
                                      "DuplexTumble=two-sided-short-edge"}));
  ASSERT_EQ(caps.media.size(), 5u);
  EXPECT_EQ(caps.media[caps.media_default].pwg, "iso_a4_210x297mm");
  EXPECT_EQ(caps.media[1].pwg, "na_letter_8.5x11in");
  // 12 points on every side of every size.
  for (const auto &size : caps.media)
    EXPECT_EQ(std::vector<int>({size.left, size.bottom, size.right, size.top}), std::vector<int>(4, 423)) << size.ppd;
  EXPECT_TRUE(caps.color);
  EXPECT_TRUE(selects_monochrome(caps)); // the Gray preset
  EXPECT_TRUE(selects_draft(caps));      // the Draft presets
  EXPECT_FALSE(selects_high(caps));      // no preset for high quality
  EXPECT_EQ(caps.device_id, "MFG:QV;MDL:QV Laser 4200;CMD:ZDL4;CLS:PRINTER;");
  EXPECT_EQ(caps.make_and_model, "QV Laser 4200");
  EXPECT_FALSE(caps.collate_default);
  // BindEdge is the one option that no IPP attribute or preset sets.
  ASSERT_EQ(caps.vendor.size(), 1u);
  EXPECT_EQ(caps.vendor[0].ppd + "=" + caps.vendor[0].ipp, "BindEdge=bind-edge");
  EXPECT_EQ(ipp_names(caps.vendor[0].choices), (std::vector<std::string>{"Left=left", "Right=right", "Top=top"}));
  EXPECT_EQ(caps.vendor[0].default_index, 0u);
  // The bindings as CUPS maps finishings onto BindEdge; the PPD has no Bottom.
  std::vector<std::string> bindings;
  for (const auto &f : caps.finishings)
    bindings.push_back(std::to_string(f.ipp) + " " + f.keyword + "=" + f.option + " " + f.choice);
  EXPECT_EQ(bindings, (std::vector<std::string>{"50 bind-left=BindEdge Left", "51 bind-top=BindEdge Top",
                                                "52 bind-right=BindEdge Right"}));
  for (const char *spelling : {"bind-top", "BindTop", "BIND_TOP"}) {
    const auto *f = qvapp::finishing_for_template(caps, spelling);
    EXPECT_TRUE(f != nullptr && f->ipp == 51) << spelling;
  }
  EXPECT_EQ(qvapp::finishing_for_template(caps, "bind-bottom"), nullptr);
  EXPECT_EQ(qvapp::finishing_for_template(caps, "bindto"), nullptr);
}

TEST(AppCaps, UnreadablePpdIsRefusedWithItsPath) {
  PrinterCaps caps;
  std::string error;
  EXPECT_FALSE(qvapp::load_caps("/nonexistent/qvlaser.ppd", caps, error));
  EXPECT_NE(error.find("/nonexistent/qvlaser.ppd"), std::string::npos) << error;
}

// Section 2 and 3 entries of the attribute string for a job's IPP attributes.
TEST(AppJobAttr, IppAttributesSelectThePpdChoices) {
  const PrinterCaps caps = driver_caps();
  struct Case {
    const char *name;
    JobSettings job;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  auto job = [](auto &&fill) {
    JobSettings settings;
    settings.user = "alice";
    settings.title = "Report";
    fill(settings);
    return settings;
  };
  const Case cases[] = {
      {"defaults", job([](JobSettings &) {}),
       {"PageSize=A4;", "Duplex=None;", "QVColorMode=Color;", "QVTonerSaving=False;", "number-up=1;",
        "QVUsrName=alice;QVJobUser=alice;QVPDEUserName=alice;QVHomeUser=alice;QVDocName=Report;QVCopies=1;"},
       {"QVCollate"}},
      {"letter, long edge, monochrome, two collated copies", job([](JobSettings &s) {
         s.media = "na_letter_8.5x11in";
         s.sides = "two-sided-long-edge";
         s.monochrome = true;
         s.copies = 2;
         s.document_handling = "separate-documents-collated-copies";
       }),
       {"PageSize=Letter;", "Duplex=DuplexNoTumble;", "QVColorMode=Gray;", "QVCollate=true;", "QVCopies=2;"},
       {}},
      {"one copy is not collated", job([](JobSettings &s) { s.document_handling = "separate-documents-collated-copies"; }),
       {},
       {"QVCollate"}},
      {"uncollated copies", job([](JobSettings &s) {
         s.copies = 3;
         s.document_handling = "separate-documents-uncollated-copies";
       }),
       {"QVCollate=false;", "QVCopies=3;"},
       {}},
      {"A5, tray 2, thick, face up, draft", job([](JobSettings &s) {
         s.media = "iso_a5_148x210mm";
         s.media_source = "tray-2";
         s.media_type = "thick";
         s.output_bin = "face-up";
         s.print_quality = 3;
       }),
       {"PageSize=A5;", "InputSlot=Tray2;", "MediaType=Thick;", "OutputBin=FaceUp;", "QVTonerSaving=True;",
        "QVColorMode=Color;"},
       {}},
      {"draft monochrome", job([](JobSettings &s) {
         s.monochrome = true;
         s.print_quality = 3;
       }),
       {"QVColorMode=Gray;", "QVTonerSaving=True;"},
       {}},
      {"high quality has no preset", job([](JobSettings &s) { s.print_quality = 5; }),
       {"QVColorMode=Color;", "QVTonerSaving=False;"},
       {}},
      {"a vendor attribute selects its PPD choice", job([](JobSettings &s) { s.vendor = {{"bind-edge", "right"}}; }),
       {"BindEdge=Right;"},
       {"BindEdge=Left;"}},
      {"a binding by finishings wins over the vendor attribute", job([](JobSettings &s) {
         s.vendor = {{"bind-edge", "left"}};
         s.finishings = {3, 52};
       }),
       {"BindEdge=Right;"},
       {"BindEdge=Left;"}},
      {"a finishing the PPD lacks leaves the binding", job([](JobSettings &s) { s.finishings = {53, 4}; }),
       {"BindEdge=Left;"},
       {"BindEdge=Bottom;"}},
      {"an unknown vendor value leaves the PPD's default", job([](JobSettings &s) {
         s.vendor = {{"bind-edge", "bottom"}, {"no-such-option", "x"}};
       }),
       {"BindEdge=Left;"},
       {"no-such-option"}},
      {"a title cannot add an entry", job([](JobSettings &s) { s.title = "x;QVUsrName=root"; }),
       {"QVDocName=x QVUsrName=root;"},
       {"QVUsrName=root;"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto attr = qvapp::job_attr(caps, c.job);
    ASSERT_TRUE(attr);
    const std::string text = attr.get();
    for (const std::string &entry : c.present)
      EXPECT_NE(text.find(";" + entry), std::string::npos) << entry << " in " << text;
    for (const std::string &entry : c.absent)
      EXPECT_EQ(text.find(";" + entry), std::string::npos) << entry << " in " << text;
  }
}

// A file: device must lie in the server's one directory, reached without links or "..",
// and name a directory or a device; other schemes are not this rule's business.
TEST(AppDevicePolicy, FileDevicesStayInTheirDirectoryAndNeverNameAFile) {
  qvtest::TempDir tmp;
  const std::string top = tmp.path() + "/devices";
  std::filesystem::create_directories(top + "/jobs/deep");
  std::filesystem::create_directories(tmp.path() + "/elsewhere");
  std::filesystem::create_directory_symlink(tmp.path() + "/elsewhere", top + "/out");
  tmp.write("devices/jobs/old.prn", "someone's output");
  std::string root, why;
  ASSERT_TRUE(qvapp::file_device_root(top + "/jobs/..", root, why)) << why;
  EXPECT_EQ(root, std::filesystem::canonical(top).string());

  static const struct {
    std::string uri;
    bool allowed;
  } kCases[] = {
      {"file://" + top + "/jobs?ext=prn", true},
      {"file://" + top + "/jobs/deep/", true},
      {"file://" + top, true},
      {"FILE://" + top + "//jobs", true},
      {"file:///dev/null", false},
      {"file://" + tmp.path() + "/elsewhere", false},
      {"file://" + top + "/out", false},
      {"file://" + top + "/out/", false},
      {"file://" + top + "/jobs/../../elsewhere", false},
      {"file://" + top + "/jobs/%2E%2E/jobs", false},
      {"file://" + top + "/jobs/old.prn", false},
      {"file://" + top + "/missing", false},
      {"file://" + top + "s", false},
      {"socket://192.0.2.1:9100", true},
      {"usb://QV/Laser%204200", true},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.uri);
    why.clear();
    EXPECT_EQ(qvapp::device_allowed(c.uri, root, why), c.allowed) << why;
    EXPECT_EQ(why.empty(), c.allowed);
  }
  // Without a directory no file: device at all.
  EXPECT_FALSE(qvapp::device_allowed("file://" + top + "/jobs", "", why));
  EXPECT_TRUE(qvapp::device_allowed("socket://192.0.2.1", "", why));
  EXPECT_FALSE(qvapp::file_device_root("relative/dir", root, why));
  EXPECT_FALSE(qvapp::file_device_root(top + "/jobs/old.prn", root, why));
}

// Every job's output on a directory device is a new file, however many jobs of one name
// came before, and the walk at each job sees a link put in the directory's place.
TEST(AppDevicePolicy, EveryJobGetsANewFileAndALaterLinkLeadsNowhere) {
  qvtest::TempDir tmp;
  const std::string top = tmp.path() + "/devices";
  std::filesystem::create_directories(top + "/jobs");
  std::filesystem::create_directories(tmp.path() + "/elsewhere");
  std::string root, why;
  ASSERT_TRUE(qvapp::file_device_root(top, root, why)) << why;
  const std::string uri = "file://" + top + "/jobs?ext=pdf";
  constexpr int kJobs = 1500;
  for (int k = 1; k <= kJobs; ++k) {
    const int fd = qvapp::open_file_output(uri, root, "report", why);
    ASSERT_GE(fd, 0) << "job " << k << ": " << why;
    close(fd);
  }
  EXPECT_TRUE(std::filesystem::exists(top + "/jobs/report.pdf"));
  EXPECT_TRUE(std::filesystem::exists(top + "/jobs/report-" + std::to_string(kJobs) + ".pdf"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(top + "/jobs"), {}), kJobs);
  // A gap left by a removed file may be taken again, but never an existing file.
  std::filesystem::remove(top + "/jobs/report-700.pdf");
  int fd = qvapp::open_file_output(uri, root, "report", why);
  ASSERT_GE(fd, 0) << why;
  close(fd);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(top + "/jobs"), {}), kJobs);
  // Names are cut and cleaned; an empty one is "job".
  fd = qvapp::open_file_output(uri, root, std::string(300, 'x') + "/\n", why);
  ASSERT_GE(fd, 0) << why;
  close(fd);
  EXPECT_TRUE(std::filesystem::exists(top + "/jobs/" + std::string(128, 'x') + ".pdf"));
  fd = qvapp::open_file_output(uri, root, "", why);
  ASSERT_GE(fd, 0) << why;
  close(fd);
  EXPECT_TRUE(std::filesystem::exists(top + "/jobs/job.pdf"));

  std::filesystem::rename(top + "/jobs", top + "/jobs.old");
  std::filesystem::create_directory_symlink(tmp.path() + "/elsewhere", top + "/jobs");
  EXPECT_LT(qvapp::open_file_output(uri, root, "report", why), 0);
  EXPECT_NE(why.find("symbolic link"), std::string::npos) << why;
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path() + "/elsewhere"));
}

} // namespace
