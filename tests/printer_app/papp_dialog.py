#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# The Printer Application as print dialogs and browsers meet it: the binding offered the way
# IPP and CUPS name it and chosen through a driverless queue, and web pages that offer a
# visitor only what the visitor may do, on a phone's width too.
#
# Run by CTest, one test case per run: papp_dialog.py DialogEndToEnd.test_binding_through_driverless_queue
# The paths come from the environment that tests/printer_app/CMakeLists.txt sets.
import html.parser
import os
import re
import sys
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import cases  # noqa: E402
import web  # noqa: E402
from browser import Chromium, SocketForwarder, chromium  # noqa: E402
from harness import clear, wait_for  # noqa: E402
from papp import GET_JOBS, JOB_TAG, PRINTER, PrinterApp  # noqa: E402
from pdfgen import make_document  # noqa: E402
from scheduler import PrivateScheduler  # noqa: E402
from transcript import attribute_entries  # noqa: E402

# Where tests leave what a person looks at afterwards (the phone-width screenshots).
TEST_OUTPUT = os.environ.get("QV_TEST_OUTPUT", "")
# The application built with a print module that cannot run (tests/printer_app/CMakeLists.txt).
NOMODULE_APP = os.environ.get("QV_NOMODULE_PRINTER_APP", "")
# A phone's width in CSS pixels.
PHONE = (375, 812)

# The bindings of ppd/qvlaser.ppd's BindEdge: the finishing template, its PPD spelling in a
# driverless queue's cupsFinishingTemplate option, its number, and the PPD's choice.
BINDINGS = (("bind-left", "BindLeft", 50, "Left"), ("bind-top", "BindTop", 51, "Top"),
            ("bind-right", "BindRight", 52, "Right"))


class DialogTestCase(cases.WorkDirTestCase):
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


class _Offers(html.parser.HTMLParser):
    """What a page offers: the paths its links lead to on this server, and the buttons of
    its forms (a form's action, the button's label)."""

    def __init__(self):
        super().__init__()
        self.links, self.buttons, self._form = [], [], None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "a" and a.get("href"):
            url = urllib.parse.urlsplit(a["href"])
            if url.hostname in (None, "localhost", "127.0.0.1") and url.path.startswith("/"):
                self.links.append(url.path)
        elif tag == "form":
            self._form = a.get("action", "")
        elif tag == "input" and a.get("type") == "submit":
            self.buttons.append((self._form, a.get("value", "")))


def offers(page):
    reader = _Offers()
    reader.feed(page)
    return reader.links, reader.buttons


def job_rows(page):
    """The rows of a page's job table: [job id, name, owner]."""
    return [list(m) for m in re.findall(r"<tr><td>(\d+)</td><td>([^<]*)</td><td>([^<]*)</td>", page)]


class WebEndToEnd(DialogTestCase):

    # A visitor on TCP, where nobody can log in (no auth service, no web password), is
    # offered no page and no button that refuses: every link from the home page on leads
    # to a page served, and no page has a button. The administrator (root on the domain
    # socket) is offered the same pages' administration, and sees whose job is whose.
    def test_visitor_offered_only_what_they_may(self):
        pdf, _ = make_document(self.work, pages=1)
        with PrinterApp() as app:
            app.wait_job(app.print_file(pdf, "application/pdf", user="alice", job_name="Alice's report"))
            seen, todo, refused, buttons = set(), ["/"], [], []
            while todo and len(seen) < 40:
                path = todo.pop(0)
                if path in seen or path.endswith((".png", ".txt", ".css")):
                    continue
                seen.add(path)
                status, page = web.get(app.port, path)
                if status != 200:
                    refused.append((path, status))
                    continue
                links, forms = offers(page)
                todo += links
                buttons += [(path, label) for _, label in forms]
            self.assertEqual(refused, [])
            self.assertEqual(buttons, [])
            self.assertIn(f"/{PRINTER}/supplies", seen)
            _, printer_page = web.get(app.port, f"/{PRINTER}/")
            self.assertEqual(job_rows(printer_page), [["1", "", ""]])  # someone else's job

            for path in ("/", f"/{PRINTER}/", f"/{PRINTER}/jobs"):
                with self.subTest(administrator=path):
                    status, page = web.get(app.socket_path, path)
                    self.assertEqual(status, 200)
                    links, forms = offers(page)
                    self.assertEqual(job_rows(page) if path != "/" else [], [] if path == "/" else
                                     [["1", "Alice's report", "alice"]])
                    if path == f"/{PRINTER}/":
                        self.assertTrue({f"/{PRINTER}/printing", f"/{PRINTER}/media", f"/{PRINTER}/jobs",
                                         f"/{PRINTER}/config"} <= set(links), links)
                        self.assertIn("Identify Printer", [label for _, label in forms])
                    if path == "/":
                        self.assertTrue({"/config", "/addprinter", "/logs"} <= set(links), links)

    # Every page fits a phone's width, the visitor's and the administrator's (through a
    # port forwarded to the domain socket); the screenshots stay in the build tree's test
    # output (output/web-phone/).
    def test_pages_fit_phone_width(self):
        self.assertTrue(chromium(), "chromium is not installed (scripts/setup.sh installs it)")
        out = os.path.join(TEST_OUTPUT or self.work, "web-phone")
        os.makedirs(out, exist_ok=True)
        pdf, _ = make_document(self.work, pages=1)
        with PrinterApp() as app, SocketForwarder(app.socket_path) as admin, Chromium(*PHONE) as browser:
            app.wait_job(app.print_file(pdf, "application/pdf", user="alice",
                                        job_name="A quarterly report with a long name, as people give them.pdf"))
            pages = (("home", app.port, "/"), ("printer", app.port, f"/{PRINTER}/"),
                     ("supplies", app.port, f"/{PRINTER}/supplies"), ("admin-home", admin.port, "/"),
                     ("admin-printer", admin.port, f"/{PRINTER}/"),
                     ("printing-defaults", admin.port, f"/{PRINTER}/printing"),
                     ("media", admin.port, f"/{PRINTER}/media"), ("jobs", admin.port, f"/{PRINTER}/jobs"),
                     ("configuration", admin.port, f"/{PRINTER}/config"))
            for name, port, path in pages:
                with self.subTest(page=name):
                    browser.open(f"http://localhost:{port}{path}")
                    self.assertIn("QV Laser", browser.evaluate("document.title"))
                    shot = os.path.join(out, f"{name}.png")
                    browser.screenshot(shot)
                    self.assertLessEqual(browser.width(), PHONE[0], f"{path} is wider than the phone ({shot})")
                    self.assertGreater(web.png_colours(shot), 8, f"{shot} is blank")
            self.assertEqual(browser.evaluate("document.querySelector('meta[name=viewport]').content"),
                             "width=device-width, initial-scale=1.0")

    # The manual feed's paper is set on the Media page like a tray's and kept when the page
    # is saved again; media-ready then lists each size once, and the supplies are numbered
    # from 1 with their class and unit.
    def test_media_and_supplies_as_clients_read_them(self):
        with PrinterApp() as app:
            attrs = app.printer_attributes("media-ready", "printer-supply")
            self.assertEqual(attrs["media-ready"], ["iso_a4_210x297mm"])
            supplies = [bytes(v, "latin-1").decode() if isinstance(v, str) else v for v in attrs["printer-supply"]]
            self.assertEqual([re.match(r"index=(\d+);class=([^;]+);type=toner;unit=percent;", v).groups()
                              for v in supplies],
                             [(str(i), "supplyThatIsConsumed") for i in range(1, 5)], supplies)

            status, page = web.get(app.socket_path, f"/{PRINTER}/media")
            self.assertEqual(status, 200)
            labelled = re.search(r"<th>Manual[^<]*</th><td><select name=\"(ready\d+-size)\"", page)
            self.assertTrue(labelled, "the Media page offers no manual feed")
            manual = labelled.group(1)
            _, _, options = web.read_form(page)
            self.assertIn("na_letter_8.5x11in", options[manual])
            self.assertIn("Changes saved.", web.submit_page(app.socket_path, f"/{PRINTER}/media",
                                                            {manual: "na_letter_8.5x11in"}))
            self.assertIn("Changes saved.", web.submit_page(app.socket_path, f"/{PRINTER}/media"))
            ready = app.printer_attributes("media-col-ready", "media-ready")
            sources = {c["media-source"][0]: c["media-size-name"][0] for c in ready["media-col-ready"]
                       if "media-size-name" in c}
            self.assertEqual(sources.get("manual"), "na_letter_8.5x11in", ready)
            self.assertEqual(ready["media-ready"], ["iso_a4_210x297mm", "na_letter_8.5x11in"])


class DirectModeEndToEnd(DialogTestCase):

    # Without a print module that can run, the document goes to the device as it is, which
    # holds no copy count: a job of two copies is printed, and counted, once.
    def test_unchanged_document_counts_one_copy(self):
        pdf, _ = make_document(self.work, pages=2)
        with PrinterApp(app=NOMODULE_APP) as app:
            job = app.print_file(pdf, "application/pdf", [("integer", "copies", 2)])
            attrs = app.wait_job(job)
            self.assertIn("job-completed-with-warnings", attrs["job-state-reasons"], attrs)
            self.assertEqual(attrs.get("job-impressions-completed"), [2], attrs)
            self.assertEqual(len(app.device_files()), 1)


def app_last_job(app):
    """The id of the application's newest job."""
    _, groups = app.ipp(GET_JOBS, f"/ipp/print/{PRINTER}", [
        ("keyword", "which-jobs", "all"), ("keyword", "requested-attributes", ["job-id"])], local=True)
    return max(g["job-id"][0] for t, g in groups if t == JOB_TAG)


if __name__ == "__main__":
    cases.main()  # root, and a checkout the scheduler's filter user can reach
