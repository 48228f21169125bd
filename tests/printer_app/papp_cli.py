#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# The Printer Application's sub-commands and server answer the truth in their exit status and
# words: unknown printers, a taken port, refused connections, formats and values the printer
# does not take, listing without a server, raster pages that never reach the module, and a
# printer added at run time that is advertised at once.
#
# Run by CTest, one test case per run: papp_cli.py Cli.test_status_of_unknown_printer
# The paths come from the environment that tests/printer_app/CMakeLists.txt sets.
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from harness import (CREATE_JOB, GET_JOBS, JOB_ABORTED, JOB_COMPLETED, JOB_TAG, OPERATION_TAG, PRINT_JOB,  # noqa: E402
                     SEND_DOCUMENT, merged, read_text, wait_for)
from papp import PRINTER, PrinterApp, free_port  # noqa: E402

AVAHI_ROOT = os.environ.get("QV_AVAHI_ROOT", "/var/cache/qvfilters/avahi")
DOCUMENT_FORMAT_NOT_SUPPORTED = 0x040A
SKIP = 77  # what CTest takes for a skipped test


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL, **kw)


def gs(*args):
    run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", *args], check=True)


class Cli(unittest.TestCase):
    def setUp(self):
        # Every file of the test lives under the build folder that CTest runs it in.
        self.work = tempfile.mkdtemp(prefix="qv-cli-", dir=os.getcwd())
        os.chmod(self.work, 0o755)

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def app(self, **env):
        return PrinterApp(env=dict({"QVREF_PRINT_DIR": "{out}", "QVREF_RASTER_DIR": "{out}",
                                    "QVREF_RASTER_IMAGES": "0"}, **env))

    def file(self, name, text):
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)
        return path

    def blank_pdf(self, size=(595, 842)):
        path = os.path.join(self.work, f"blank-{size[0]}x{size[1]}.pdf")
        if not os.path.exists(path):
            gs("-sDEVICE=pdfwrite", f"-sOutputFile={path}", "-c",
               f"<</PageSize[{size[0]} {size[1]}]>>setpagedevice showpage")
            os.chmod(path, 0o644)
        return path

    def job_ids(self, app):
        status, groups = app.ipp(GET_JOBS, f"/ipp/print/{PRINTER}", [("keyword", "which-jobs", "all")], local=True)
        return [g["job-id"][0] for tag, g in groups if tag == JOB_TAG and "job-id" in g]

    # status -d of a printer that does not exist: no state made of missing attributes.
    def test_status_of_unknown_printer(self):
        with self.app() as app:
            proc = app.command("status", "-d", "nosuch", check=False)
            self.assertNotEqual(proc.returncode, 0, proc.stdout)
            self.assertNotIn("Running", proc.stdout)
            self.assertIn("nosuch", proc.stderr)
            self.assertIn("not found", proc.stderr)
            known = app.command("status", "-d", PRINTER)
            self.assertRegex(known.stdout, r"^Running, idle since .* 20\d\d ")
        # A server whose state never changed has been in it since it started.
        with PrinterApp(printer=False) as app:
            self.assertRegex(app.command("status").stdout, r"^Running, idle since .* 20\d\d ")

    # A second server on the port or the domain socket of a running one refuses to start,
    # says why, and leaves the first alone; a client aimed at a port where nothing listens
    # says the connection was refused.
    def test_taken_port_and_refused_connection(self):
        with self.app() as app:
            before = sorted(app.listening_addresses())
            socket_before = os.stat(app.socket_path).st_ino
            # The server's own domain socket, or a folder of its own for it.
            rows = (("the port", ("-o", f"server-port={app.port}", "-o", "listen-hostname=localhost"), "other",
                     f"cannot listen on localhost:{app.port}: the port is in use"),
                    ("the domain socket", (), None, f"Another server is already running on '{app.socket_path}'."))
            for name, options, own_dir, message in rows:
                with self.subTest(taken=name):
                    other = os.path.join(self.work, name.replace(" ", "-"))
                    os.makedirs(other)
                    argv = [app.app, "server", *options, "-o", "private-server=true", "-o", f"state-file={other}/state",
                            "-o", f"spool-directory={other}/spool", "-o", "log-file=-"]
                    env = dict(app.environment(), SNAP_COMMON=other if own_dir else app.dir)
                    second = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                              env=env, start_new_session=True)
                    try:
                        output, _ = second.communicate(timeout=20)
                    except subprocess.TimeoutExpired:
                        os.killpg(second.pid, signal.SIGKILL)
                        second.communicate()
                        self.fail(f"a second server on a taken {name} kept running")
                    self.assertNotEqual(second.returncode, 0)
                    self.assertIn(message, output)
                    self.assertEqual(sorted(app.listening_addresses()), before)
                    self.assertEqual(os.stat(app.socket_path).st_ino, socket_before)
                    self.assertEqual(app.command("status").returncode, 0)

            nobody = free_port()
            proc = app.command("status", "-u", f"ipp://localhost:{nobody}/ipp/print/{PRINTER}", check=False)
            self.assertNotEqual(proc.returncode, 0)
            self.assertIn(f"Unable to connect to printer at 'localhost:{nobody}': Connection refused", proc.stderr)
            self.assertNotIn("Host is down", proc.stderr)

    # A format the printer does not list is refused at Print-Job and Send-Document, named in the
    # answer, also when the client leaves the typing to the printer; no job is made.
    def test_unsupported_format_refused(self):
        ps = self.file("page.ps", "%!PS\n/Helvetica findfont 12 scalefont setfont 72 72 moveto (x) show showpage\n")
        text = self.file("page.txt", "plain text\n")
        rows = (("PostScript", ps, "application/postscript", "application/postscript"),
                ("PostScript typed by the printer", ps, "application/octet-stream", "application/postscript"),
                ("text", text, "text/plain", "text/plain"))
        with self.app() as app:
            self.assertEqual(app.printer_attributes("document-format-preferred")["document-format-preferred"],
                             ["application/pdf"])
            for name, path, fmt, named in rows:
                with self.subTest(row=name):
                    status, groups = app.ipp(PRINT_JOB, f"/ipp/print/{PRINTER}",
                                             [("mimeMediaType", "document-format", fmt)], (), path)
                    self.assertEqual(status, DOCUMENT_FORMAT_NOT_SUPPORTED, merged(groups, OPERATION_TAG))
                    self.assertIn(named, merged(groups, OPERATION_TAG)["status-message"][0])
            status, groups = app.ipp(CREATE_JOB, f"/ipp/print/{PRINTER}")
            job_id = merged(groups, JOB_TAG)["job-id"][0]
            status, groups = app.ipp(SEND_DOCUMENT, f"/ipp/print/{PRINTER}", [
                ("integer", "job-id", job_id), ("boolean", "last-document", True),
                ("mimeMediaType", "document-format", "application/postscript")], document=ps)
            self.assertEqual(status, DOCUMENT_FORMAT_NOT_SUPPORTED)
            app.cancel(job_id)
            self.assertEqual(self.job_ids(app), [job_id])
            proc = app.command("submit", "-d", PRINTER, ps, check=False)
            self.assertNotEqual(proc.returncode, 0)
            self.assertIn("Document format 'application/postscript' is not supported.", proc.stderr)
            self.assertEqual(self.job_ids(app), [job_id])

    # submit -o: a value the printer does not support is refused with the reason, not replaced.
    def test_submit_refuses_unsupported_values(self):
        pdf = self.blank_pdf()
        with self.app() as app:
            qualities = app.printer_attributes("print-quality-supported")["print-quality-supported"]
            rows = [("media=bogus", "media")]
            rows += [(f"print-quality={name}", "print-quality")
                     for value, name in ((3, "draft"), (5, "high")) if value not in qualities]
            self.assertGreater(len(rows), 1, f"the printer offers every quality: {qualities}")
            for option, attribute in rows:
                with self.subTest(option=option):
                    proc = app.command("submit", "-d", PRINTER, "-o", option, pdf, check=False)
                    self.assertNotEqual(proc.returncode, 0, proc.stdout)
                    self.assertIn(f"Unsupported {attribute} ", proc.stderr)
                    self.assertEqual(self.job_ids(app), [])
            proc = app.command("submit", "-d", PRINTER, "-o", "media=iso_a5_148x210mm", pdf)
            self.assertRegex(proc.stdout, rf"^{PRINTER}-\d+$")
            self.assertEqual(app.wait_job(self.job_ids(app)[0])["job-state"], [JOB_COMPLETED])

    # drivers lists the driver from the PPD alone: it binds no port, listens nowhere and makes
    # no directory (root's would be the system's spool).
    def test_drivers_binds_nothing(self):
        strace = shutil.which("strace")
        if not strace:
            self.skipTest("strace is not installed")
        trace = os.path.join(self.work, "trace")
        home = os.path.join(self.work, "home")
        os.makedirs(home)
        proc = run([strace, "-f", "-qq", "-e", "trace=bind,listen,mkdir,mkdirat", "-o", trace,
                    os.environ["QV_PRINTER_APP"], "drivers"], env=dict(os.environ, HOME=home))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertRegex(proc.stdout, r'^qvlaser "QV Laser 4200" "MFG:QV;MDL:QV Laser 4200;[^"]*"\n$')
        self.assertEqual(proc.stderr, "")
        calls = [line for line in read_text(trace).splitlines() if "+++" not in line and "---" not in line]
        self.assertEqual(calls, [])
        self.assertEqual(os.listdir(home), [])

    # Raster pages that PAPPL or the application refuses end the job with a reason, and count as
    # no impression: none of them reached the module.
    def test_raster_refusals_have_reasons_and_no_impressions(self):
        pdf = self.blank_pdf(size=(144, 144))  # small pages: 2 inches square
        rows = (("srgb_16", 19, 16, "page 1 is raster that the printer does not take"),
                ("black_1", 3, 1, "fewer than 8 bits per pixel"),
                ("sgray_8", 18, 8, None))
        with self.app() as app:
            for name, space, bits, message in rows:
                with self.subTest(type=name):
                    raster = os.path.join(self.work, f"{name}.pwg")
                    gs("-sDEVICE=pwgraster", "-r600", f"-dcupsColorSpace={space}", f"-dcupsBitsPerColor={bits}",
                       f"-sOutputFile={raster}", pdf)
                    os.chmod(raster, 0o644)
                    transcript = app.path("transcript.txt")
                    if os.path.exists(transcript):
                        os.unlink(transcript)
                    attrs = app.wait_job(app.print_file(raster, "image/pwg-raster"))
                    bands = [line for line in read_text(transcript).splitlines() if line.startswith("CMD 2 ")]
                    if message is None:
                        self.assertEqual(attrs["job-state"], [JOB_COMPLETED])
                        self.assertEqual(attrs["job-impressions-completed"], [1])
                        self.assertTrue(bands)
                        continue
                    self.assertEqual(attrs["job-state"], [JOB_ABORTED])
                    self.assertIn(message, attrs["job-state-message"][0])
                    self.assertIn("document-format-error", attrs["job-state-reasons"])
                    self.assertEqual(attrs["job-impressions-completed"], [0])
                    self.assertEqual(bands, [])

    # A printer added while the server runs is advertised on DNS-SD at once (a private server's
    # never). The test runs its own
    # D-Bus bus and Avahi daemon in network and mount namespaces of its own (loopback and a pair
    # of virtual interfaces joined to each other alone, a private /run), where ippfind must find the printer.
    def test_printer_added_at_run_time_is_advertised(self):
        tools = {name: shutil.which(name) for name in ("dbus-daemon", "dbus-send", "ippfind", "unshare", "ip")}
        # Avahi's daemon as scripts/setup.sh unpacks it (not installed), else an installed one.
        unpacked = os.path.join(AVAHI_ROOT, "usr", "sbin", "avahi-daemon")
        tools["avahi-daemon"] = unpacked if os.access(unpacked, os.X_OK) else shutil.which("avahi-daemon")
        missing = [name for name, path in tools.items() if not path]
        if missing:
            self.skipTest(f"DNS-SD in namespaces of the test's own needs {', '.join(missing)} "
                          f"(scripts/setup.sh unpacks Avahi's daemon into {AVAHI_ROOT})")
        env = dict(os.environ)
        if tools["avahi-daemon"] == unpacked:
            env["QV_AVAHI_LIBS"] = ":".join(glob.glob(os.path.join(AVAHI_ROOT, "usr", "lib", "*-linux-*")))
        script = os.path.join(HERE, "dnssd_namespace.sh")
        proc = subprocess.run(["timeout", "120", tools["unshare"], "--net", "--mount", "--propagation", "private",
                               "sh", script, self.work, tools["dbus-daemon"], tools["avahi-daemon"]],
                              capture_output=True, text=True, timeout=150, stdin=subprocess.DEVNULL, env=env)
        if proc.returncode == SKIP:
            self.skipTest(proc.stdout.strip().splitlines()[-1] if proc.stdout.strip() else "no namespace here")
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        # The namespaces end with the script: the case that runs inside them did the checking.
        self.assertIn("advertised: qv-added", proc.stdout)

    def test_printer_added_at_run_time_is_advertised_inside(self):
        """The part of the DNS-SD row that runs inside the namespaces (started by
        dnssd_namespace.sh once the bus and the daemon run): a private server and a public one,
        a printer added to each while it runs, and ippfind, which must see the public one's
        only."""
        if os.environ.get("QV_DNSSD_INSIDE") != "1":
            self.skipTest("runs only inside dnssd_namespace.sh")

        def advertised():
            proc = run(["ippfind", "-T", "2", "_ipp._tcp", "--print-name"])
            return proc.stdout.split()
        with PrinterApp(env={"QVREF_PRINT_DIR": "{out}"}, printer=False, private=True) as private:
            private.add_printer("qv-private")
            with PrinterApp(env={"QVREF_PRINT_DIR": "{out}"}, printer=False, private=False) as app:
                app.add_printer("qv-added")
                wait_for("the added printer on DNS-SD", lambda: "qv-added" in advertised(), 30, interval=0.5)
                self.assertNotIn("qv-private", advertised())
                print("advertised: qv-added")


def main():
    if os.geteuid() != 0:
        print("skipped: the Printer Application's tests run as root, as the scheduler's do")
        sys.exit(SKIP)
    # A SIGTERM (CTest's timeout, the script's) ends the servers as the end of a case does.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    result = unittest.main(exit=False, verbosity=2).result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun and len(result.skipped) == result.testsRun:
        sys.exit(SKIP)


if __name__ == "__main__":
    main()
