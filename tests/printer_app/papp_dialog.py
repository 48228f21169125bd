#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# The Printer Application as print dialogs and browsers meet it: the binding offered the way
# IPP and CUPS name it and chosen through a driverless queue, and web pages that offer a
# visitor only what the visitor may do, on a phone's width too.
#
# Run by CTest, one test case per run: papp_dialog.py DialogEndToEnd.test_binding_through_driverless_queue
# The paths come from the environment that tests/printer_app/CMakeLists.txt sets.
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "cups"))
import cups_e2e
from cups_e2e import attribute_entries, clear, make_document
from papp import GET_JOBS, JOB_TAG, PRINTER, PrinterApp
from scheduler import PrivateScheduler, wait_for

# The bindings of ppd/qvlaser.ppd's BindEdge: the finishing template, its PPD spelling in a
# driverless queue's cupsFinishingTemplate option, its number, and the PPD's choice.
BINDINGS = (("bind-left", "BindLeft", 50, "Left"), ("bind-top", "BindTop", 51, "Top"),
            ("bind-right", "BindRight", 52, "Right"))


class DialogTestCase(cups_e2e.WorkDirTestCase):
    WORK_PREFIX = "qv-papp-dialog-"


class DialogEndToEnd(DialogTestCase):

    # The application offers the PPD's bindings as finishings, by number and as templates;
    # none is the default, and a job's own choice is read.
    def test_binding_advertised(self):
        with PrinterApp() as app:
            attrs = app.printer_attributes("finishings-supported", "finishings-default",
                                           "finishing-template-supported", "finishings-col-database",
                                           "finishings-col-default", "job-creation-attributes-supported")
            self.assertEqual(attrs["finishings-supported"], [3, 50, 51, 52])
            self.assertEqual(attrs["finishings-default"], [3])
            self.assertEqual(attrs["finishing-template-supported"], ["none", "bind-left", "bind-top", "bind-right"])
            self.assertEqual([c["finishing-template"][0] for c in attrs["finishings-col-database"]],
                             ["none", "bind-left", "bind-top", "bind-right"])
            self.assertEqual([c["finishing-template"][0] for c in attrs["finishings-col-default"]], ["none"])
            self.assertTrue({"finishings", "finishings-col", "bind-edge"} <=
                            set(attrs["job-creation-attributes-supported"]), attrs)

    # A CUPS driverless queue in front of the application offers the bindings in the PPD
    # it makes, and the choice a dialog sends (that option by name), or finishings=N as lp
    # takes it, reaches the module as the matching BindEdge. Without a binding the
    # printer's default holds.
    def test_binding_through_driverless_queue(self):
        pdf, _ = make_document(self.work, pages=1)
        with PrinterApp({"QVREF_TRANSCRIPT": "{out}/print.tr"}) as app, PrivateScheduler({}) as s:
            s.client("lpadmin", "-p", "qvapp", "-E", "-v", app.printer_uri(), "-m", "everywhere")
            ppd_path = os.path.join(s.dir, "root", "ppd", "qvapp.ppd")
            wait_for("the driverless queue's PPD", lambda: os.path.exists(ppd_path), 30)
            with open(ppd_path) as f:
                ppd = f.read()
            offered = re.findall(r"^\*cupsFinishingTemplate ([\w-]+)", ppd, re.M)
            self.assertEqual(offered, ["none", *(b[1] for b in BINDINGS)], ppd)
            cases = [((), "Left")]
            for _, ppd_name, number, choice in BINDINGS:
                cases.append((("-o", f"cupsFinishingTemplate={ppd_name}"), choice))
                cases.append((("-o", f"finishings={number}"), choice))
            for options, want in cases:
                with self.subTest(options=" ".join(options)):
                    clear(app.path("print.tr"))
                    job = s.submit("qvapp", pdf, *options)
                    s.wait_job(job)
                    wait_for("the module's transcript", lambda: os.path.exists(app.path("print.tr")), 30)
                    app.wait_job(app_last_job(app))
                    entries = dict(attribute_entries(app.path("print.tr")))
                    self.assertEqual(entries.get("BindEdge"), want, app.log_tail())

    # IPP's form wins over the printer's default binding, and finishings-col's template
    # is read as its number.
    def test_binding_forms_over_ipp(self):
        pdf, _ = make_document(self.work, pages=1)
        cases = (
            ([("enum", "finishings", 52)], "Right"),
            ([("collection", "finishings-col", [{"finishing-template": ("keyword", "bind-top")}])], "Top"),
            ([("keyword", "bind-edge", "top")], "Top"),
            ([("enum", "finishings", 3)], "Left"),
        )
        with PrinterApp({"QVREF_TRANSCRIPT": "{out}/print.tr"}) as app:
            for job_attrs, want in cases:
                with self.subTest(attrs=repr(job_attrs)):
                    clear(app.path("print.tr"))
                    job = app.print_file(pdf, "application/pdf", job_attrs)
                    app.wait_job(job)
                    self.assertEqual(dict(attribute_entries(app.path("print.tr"))).get("BindEdge"), want,
                                     app.log_tail())


def app_last_job(app):
    """The id of the application's newest job."""
    _, groups = app.ipp(GET_JOBS, f"/ipp/print/{PRINTER}", [
        ("keyword", "which-jobs", "all"), ("keyword", "requested-attributes", ["job-id"])], local=True)
    return max(g["job-id"][0] for t, g in groups if t == JOB_TAG)


if __name__ == "__main__":
    cups_e2e.main()  # root, and a checkout the scheduler's filter user can reach
