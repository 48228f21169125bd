#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# The Printer Application against hostile clients: text that becomes structure in the state
# file, web passwords, other users' subscriptions, password users of the admin group, jobs
# sent with a password, and forms posted from another site. The server runs as root, as the
# README starts it; the other side runs as unprivileged users (setpriv). Password users come
# from files in the build folder that a private mount namespace lays over /etc for the
# server alone.
#
# Run by CTest, one test case per run: papp_hostile.py HostileClients.test_wrong_password_never_logs_in
import base64
import grp
import hashlib
import http.client
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from papp import APP, PRINTER, PrinterApp  # noqa: E402
from pdfgen import write_pdf  # noqa: E402
from harness import (CANCEL_JOB, GET_JOB_ATTRIBUTES, GET_PRINTER_ATTRIBUTES, GET_SYSTEM_ATTRIBUTES,  # noqa: E402
                     JOB_TAG,
                     OPERATION_TAG, PRINT_JOB, PRINTER_TAG, SET_PRINTER_ATTRIBUTES, TAGS, UnixHTTPConnection,
                     ipp_parse, merged)

NOBODY = 65534
# IPP operations and group tags beyond the harness's.
PAUSE_PRINTER = 0x0010
CREATE_PRINTER_SUBSCRIPTIONS, CREATE_JOB_SUBSCRIPTIONS = 0x0016, 0x0017
GET_SUBSCRIPTION_ATTRIBUTES, GET_SUBSCRIPTIONS, RENEW_SUBSCRIPTION = 0x0018, 0x0019, 0x001A
CANCEL_SUBSCRIPTION, GET_NOTIFICATIONS = 0x001B, 0x001C
SUBSCRIPTION_TAG, EVENT_TAG, SYSTEM_TAG = 0x06, 0x07, 0x0A
BAD_VALUES = 0x040B  # client-error-attributes-or-values-not-supported
HELD = [("keyword", "job-hold-until", "indefinite")]
# Lines of a state file that only the server itself may write.
STRUCTURE = re.compile(r"^(Password|AdminGroup|DefaultPrintGroup|Location|Organization|</?Printer)\b")


def one_page_pdf():
    """A one-page PDF, small enough to send hundreds of times."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "page.pdf")
        write_pdf(path, pages=1)
        with open(path, "rb") as f:
            return f.read()


PDF = one_page_pdf()


# IPP messages whose values may be any bytes (str is sent as UTF-8), in any group.
def _attr(tag, name, values):
    out = b""
    for i, value in enumerate(values if isinstance(values, list) else [values]):
        key = (name if i == 0 else "").encode()
        if isinstance(value, bool):
            data = bytes([value])
        elif isinstance(value, int):
            data = struct.pack(">i", value)
        else:
            data = value if isinstance(value, bytes) else value.encode()
        out += struct.pack(">BH", TAGS[tag], len(key)) + key + struct.pack(">H", len(data)) + data
    return out


def message(operation, target, operation_attrs=(), groups=(), user="root"):
    """target: (name, URI); groups: [(group tag, [(tag, name, value)])]; user None: no
    requesting-user-name."""
    body = struct.pack(">BBHI", 2, 0, operation, 1) + bytes([OPERATION_TAG])
    body += _attr("charset", "attributes-charset", "utf-8")
    body += _attr("naturalLanguage", "attributes-natural-language", "en")
    body += _attr("uri", *target)
    if user is not None:
        body += _attr("name", "requesting-user-name", user)
    for attr in operation_attrs:
        body += _attr(*attr)
    for tag, attrs in groups:
        body += bytes([tag]) + b"".join(_attr(*attr) for attr in attrs)
    return body + b"\x03"


def basic(user, password):
    return {"Authorization": "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()}


# A small browser run as another user: a list of HTTP steps on one server, with the cookies
# the server set sent on, and a form's "session" token taken from the page before it.
def browse(app, steps, uid=NOBODY, gid=NOBODY, groups=(), local=False):
    """steps: dicts with method, path, headers, and body (bytes) or form (a dict). Returns
    one (HTTP status, Set-Cookie values, body bytes) per step; status None: no connection."""
    plan = {"socket": app.socket_path if local else None, "port": app.port,
            "steps": [dict(s, body=base64.b64encode(s.get("body", b"")).decode()) for s in steps]}
    if uid == 0:
        out = _browse(plan)
    else:
        group_arg = f"--groups={','.join(map(str, groups))}" if groups else "--clear-groups"
        proc = subprocess.run(["setpriv", f"--reuid={uid}", f"--regid={gid}", group_arg, sys.executable,
                               os.path.abspath(__file__), "--browse"], input=json.dumps(plan), capture_output=True,
                              text=True, timeout=120,
                              env={"PATH": os.environ.get("PATH", ""), "PYTHONDONTWRITEBYTECODE": "1"})
        if proc.returncode != 0:
            raise AssertionError(f"the client as uid {uid} failed: {proc.stderr}")
        out = json.loads(proc.stdout)
    return [(s, c, base64.b64decode(b)) for s, c, b in out]


def _browse(plan):
    cookies, token, out = {}, "", []
    for step in plan["steps"]:
        conn = (UnixHTTPConnection(plan["socket"], 60) if plan["socket"]
                else http.client.HTTPConnection("localhost", plan["port"], timeout=60))
        headers = dict(step.get("headers", {}))
        body = base64.b64decode(step["body"])
        if step.get("form") is not None:
            body = urllib.parse.urlencode(dict(step["form"], **({} if "session" in step["form"]
                                                               else {"session": token}))).encode()
            headers.setdefault("Content-Type", "application/x-www-form-urlencoded")
        if cookies:
            headers["Cookie"] = "; ".join(f"{k}={v}" for k, v in cookies.items())
        try:
            conn.request(step["method"], step["path"], body or None, headers)
            response = conn.getresponse()
            data = response.read()
        except OSError:
            out.append((None, [], ""))
            continue
        finally:
            conn.close()
        set_cookies = response.msg.get_all("Set-Cookie") or []
        for header in set_cookies:
            name, _, value = header.split(";")[0].strip().partition("=")
            if name in ("sid", "auth"):
                cookies[name] = value
        if found := re.search(rb'name="session" value="([^"]*)"', data):
            token = found.group(1).decode()
        out.append((response.status, set_cookies, base64.b64encode(data).decode()))
    return out


def ipp_step(body, headers=None, path=f"/ipp/print/{PRINTER}"):
    return {"method": "POST", "path": path, "headers": dict(headers or {}, **{"Content-Type": "application/ipp"}),
            "body": body}


def ipp_as(app, body, path=f"/ipp/print/{PRINTER}", headers=None, **who):
    """One IPP request as another user (TCP unless local): (IPP status, groups), or
    (HTTP status, None) when HTTP refused it."""
    status, _, data = browse(app, [ipp_step(body, headers, path)], **who)[0]
    if status != 200:
        return status, None
    return ipp_parse(data)


def printer_target(app):
    return ("printer-uri", f"ipp://localhost:{app.port}/ipp/print/{PRINTER}")


def system_target(app):
    return ("system-uri", f"ipp://localhost:{app.port}/ipp/system")


def root_ipp(app, body, path=f"/ipp/print/{PRINTER}"):
    """A request from root over the domain socket: an administrator."""
    return ipp_as(app, body, path, uid=0, local=True)


def print_held(app, job_name, user, headers=None, **who):
    """A held one-page job; returns (IPP status, job id or None)."""
    status, groups = ipp_as(app, message(PRINT_JOB, printer_target(app), [
        ("mimeMediaType", "document-format", "application/pdf"), ("name", "job-name", job_name)],
        [(JOB_TAG, HELD)], user=user) + PDF, headers=headers, **who)
    return status, (merged(groups, JOB_TAG).get("job-id", [None])[0] if groups else None)


def job_attrs(app, job_id):
    status, groups = root_ipp(app, message(GET_JOB_ATTRIBUTES, printer_target(app), [
        ("integer", "job-id", job_id), ("keyword", "requested-attributes", "all")]))
    return merged(groups, JOB_TAG) if status < 0x100 else {}


def cancel_jobs(app, jobs):
    """Cancels the held jobs as root: a server with held jobs takes its time to stop."""
    for job in jobs:
        root_ipp(app, message(CANCEL_JOB, printer_target(app), [("integer", "job-id", job)]))


def ok(status):
    return status is not None and status < 0x100


def state_structure(app):
    """The state file's lines that make its structure, in order."""
    with open(app.state) as f:
        return [line.rstrip("\n") for line in f if STRUCTURE.match(line)]


def admin_group():
    for name in ("lpadmin", "adm", "staff", "users"):
        try:
            return grp.getgrnam(name).gr_name
        except KeyError:
            pass
    raise unittest.SkipTest("no group to make the admin group")


# Users with known passwords for the server alone: copies of /etc/passwd, /etc/group and
# /etc/shadow with the test's users added, and of /etc/pam.d with a service of the test's
# own, laid over /etc in a mount namespace that only the server (and its sub-commands) use.
PAM_SERVICE = "qvlaser-hostile"
USERS = {  # name: (uid, password, supplementary groups)
    "qvadmin": (61001, "right horse battery", ["qvlpadmin"]),
    "qvuser": (61003, "user's own password", []),
}
ADMIN_GROUP, ADMIN_GID = "qvlpadmin", 61002


def password_world(base):
    """Writes the files under base and a program that starts the application over them;
    returns the program's path (named as the application, whose socket is named after it)."""
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("openssl"):
        raise unittest.SkipTest("needs root, unshare and openssl")
    etc = os.path.join(base, "etc")
    os.makedirs(etc)
    shutil.copytree("/etc/pam.d", os.path.join(etc, "pam.d"), symlinks=True)
    with open(os.path.join(etc, "pam.d", PAM_SERVICE), "w") as f:
        f.write("auth required pam_unix.so\naccount required pam_unix.so\n")
    passwd, group, shadow = (open(p).read() for p in ("/etc/passwd", "/etc/group", "/etc/shadow"))
    members = {ADMIN_GROUP: []}
    for name, (uid, password, extra) in USERS.items():
        digest = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password, capture_output=True,
                                text=True, check=True).stdout.strip()
        passwd += f"{name}:x:{uid}:{uid}::/nonexistent:/usr/sbin/nologin\n"
        group += f"{name}:x:{uid}:\n"
        shadow += f"{name}:{digest}:19000:0:99999:7:::\n"
        for g in extra:
            members[g].append(name)
    group += f"{ADMIN_GROUP}:x:{ADMIN_GID}:{','.join(members[ADMIN_GROUP])}\n"
    for name, text, mode in (("passwd", passwd, 0o644), ("group", group, 0o644), ("shadow", shadow, 0o600)):
        path = os.path.join(etc, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
    bindir = os.path.join(base, "bin")
    os.makedirs(bindir)
    program = os.path.join(bindir, os.path.basename(APP))
    mounts = " && ".join(f'mount --bind "$0/{n}" /etc/{n}' for n in ("passwd", "group", "shadow", "pam.d"))
    with open(program, "w") as f:
        f.write("#!/bin/sh\n# The application, seeing the test's users and PAM service.\n"
                f"exec unshare --mount --propagation private sh -c '{mounts} && exec \"$@\"' '{etc}' '{APP}' \"$@\"\n")
    os.chmod(program, 0o755)
    return program


class HostileClients(unittest.TestCase):

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="qv-hostile-")
        os.chmod(self.work, 0o755)

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def password_app(self, *options):
        program = password_world(self.work)
        return PrinterApp(app=program, options=[f"auth-service={PAM_SERVICE}", f"admin-group={ADMIN_GROUP}",
                                                *options])

    # One anonymous job whose names hold a state file's lines is refused; what gets past
    # the request (an administrator's web form may carry any text) is saved as text: after
    # a restart the values are what was sent and no setting changed.
    def test_injected_names_stay_text(self):
        group = admin_group()
        injected = ("x\n</Printer>\nLocation injected\nOrganization injected\nPassword 0123~abcd\n"
                    "AdminGroup nogroup\nDefaultPrintGroup nogroup\nx")
        with PrinterApp(options=[f"admin-group={group}"]) as app:
            before = state_structure(app)
            for job_name, user in ((injected, "nobody"), ("report", injected), (injected.replace("\n", "\r"), "x"),
                                   ("tab\there", "nobody")):
                with self.subTest(job_name=job_name, user=user):
                    self.assertEqual(print_held(app, job_name, user)[0], BAD_VALUES)
            status, _ = ipp_as(app, message(SET_PRINTER_ATTRIBUTES, printer_target(app), groups=[
                (PRINTER_TAG, [("text", "printer-location", injected)])]), uid=0, local=True)
            self.assertEqual(status, BAD_VALUES)
            # The system's settings page, as root: the location goes as it was typed.
            steps = [{"method": "GET", "path": "/config"},
                     {"method": "POST", "path": "/config", "form": {
                         "location": injected, "organization": 'quote " back\\slash <b>',
                         "organizational_unit": "", "contact_name": "",
                         "contact_email": "", "contact_telephone": "", "dns_sd_name": "QV"}}]
            results = browse(app, steps, uid=0, local=True)
            self.assertEqual([r[0] for r in results], [200, 200], results[-1][2][-2000:])
            app.restart()
            status, groups = root_ipp(app, message(GET_SYSTEM_ATTRIBUTES, system_target(app), [
                ("keyword", "requested-attributes", ["system-location", "system-organization"])]), "/ipp/system")
            system = merged(groups, SYSTEM_TAG)
            self.assertEqual(system.get("system-location"), [injected], system)
            self.assertEqual(system.get("system-organization"), ['quote " back\\slash <b>'], system)
            settings = ("Location", "Organization")
            self.assertEqual([line for line in state_structure(app) if not line.startswith(settings)],
                             [line for line in before if not line.startswith(settings)])
            # No web password, no other admin group: nogroup's members administer nothing.
            self.assertEqual(browse(app, [{"method": "GET", "path": "/logfile.txt"}])[0][0], 403)
            status, _ = ipp_as(app, message(PAUSE_PRINTER, printer_target(app), user="nobody"),
                               groups=[grp.getgrnam("nogroup").gr_gid], local=True)
            self.assertNotEqual(status, 0, "a nogroup member paused the printer")
            self.assertEqual(app.printer_attributes("printer-state")["printer-state"], [3])

    # Stopping and starting a queue is administration, whoever names themselves root.
    def test_disable_enable_printer_need_an_administrator(self):
        with PrinterApp() as app:
            for operation in (0x0022, 0x0023):  # Disable-Printer, Enable-Printer
                for local in (False, True):
                    with self.subTest(operation=operation, local=local):
                        status, _ = ipp_as(app, message(operation, printer_target(app), user="root"), local=local)
                        self.assertFalse(ok(status))
                        self.assertTrue(ok(root_ipp(app, message(operation, printer_target(app)))[0]))

    # A web password is checked whole: a wrong one never logs in, the right one does.
    def test_wrong_password_never_logs_in(self):
        nonce, password = "4d2e8a01f00dcafe", "the right one"
        digest = hashlib.sha256(f"{nonce}:{password}".encode()).hexdigest()
        with PrinterApp() as app:
            app.stop(remove=False)
            with open(app.state, "a") as f:
                f.write(f"Password {nonce}~{digest}\n")
            app.start()
            for attempt in ("definitely-wrong", "", password[:-1], password + "x", f"{nonce}~{digest}", digest):
                with self.subTest(attempt=attempt):
                    login = browse(app, [{"method": "GET", "path": "/config"},
                                         {"method": "POST", "path": "/config", "form": {"password": attempt}},
                                         {"method": "GET", "path": "/logfile.txt"}])
                    self.assertFalse(any(c.startswith("auth=") for c in login[1][1]), login[1][1])
                    self.assertIn(b"Password incorrect.", login[1][2])
                    self.assertNotIn(b"Loading system state", login[2][2])  # the log page is a login form
            login = browse(app, [{"method": "GET", "path": "/config"},
                                 {"method": "POST", "path": "/config", "form": {"password": password}},
                                 {"method": "GET", "path": "/logfile.txt"}])
            self.assertTrue(any(c.startswith("auth=") for c in login[1][1]), login[1][1])
            self.assertIn(b"Loading system state", login[2][2])

    # Subscriptions belong to their owners: another user's cannot be read, renewed or
    # cancelled, nor someone's job subscribed to, and a printer subscription's events do
    # not say who sent other users' jobs.
    def test_subscriptions_belong_to_their_owners(self):
        secret = "root-quarterly-salaries"
        with PrinterApp() as app:
            target = printer_target(app)
            job_events = [(SUBSCRIPTION_TAG, [("keyword", "notify-pull-method", "ippget"),
                                              ("keyword", "notify-events", ["job-created", "job-state-changed"])])]
            status, groups = ipp_as(app, message(CREATE_PRINTER_SUBSCRIPTIONS, target, groups=job_events,
                                                 user="nobody"))
            self.assertTrue(ok(status), groups)
            theirs = merged(groups, SUBSCRIPTION_TAG)["notify-subscription-id"][0]
            status, groups = root_ipp(app, message(CREATE_PRINTER_SUBSCRIPTIONS, target, groups=job_events))
            roots = merged(groups, SUBSCRIPTION_TAG)["notify-subscription-id"][0]
            _, job = print_held(app, secret, "root", uid=0, local=True)
            self.assertIsNotNone(job)
            # nobody's own subscription: events of root's job, without its name or user.
            status, groups = ipp_as(app, message(GET_NOTIFICATIONS, target, [
                ("integer", "notify-subscription-ids", theirs)], user="nobody"))
            self.assertTrue(ok(status), groups)
            events = [attrs for tag, attrs in groups if tag == EVENT_TAG]
            self.assertIn(job, [e.get("notify-job-id", [None])[0] for e in events])
            self.assertNotIn(secret, json.dumps(groups))
            for event in events:
                self.assertNotIn("root", event.get("job-originating-user-name", []), event)
            # root's own shows them.
            status, groups = root_ipp(app, message(GET_NOTIFICATIONS, target, [
                ("integer", "notify-subscription-ids", roots)]))
            self.assertIn([secret], [a.get("job-name") for t, a in groups if t == EVENT_TAG])
            # Root's subscription, whatever name the anonymous client gives.
            for user in ("nobody", "root", None):
                for operation, attrs in ((GET_SUBSCRIPTION_ATTRIBUTES, [("integer", "notify-subscription-id", roots)]),
                                         (RENEW_SUBSCRIPTION, [("integer", "notify-subscription-id", roots)]),
                                         (CANCEL_SUBSCRIPTION, [("integer", "notify-subscription-id", roots)]),
                                         (GET_NOTIFICATIONS, [("integer", "notify-subscription-ids", roots)]),
                                         (CREATE_JOB_SUBSCRIPTIONS, [("integer", "notify-job-id", job)])):
                    with self.subTest(user=user, operation=operation):
                        status, groups = ipp_as(app, message(operation, target, attrs, user=user,
                                                             groups=job_events[:1] if operation ==
                                                             CREATE_JOB_SUBSCRIPTIONS else ()))
                        self.assertFalse(ok(status), groups)
                        if groups:
                            self.assertNotIn([secret], [a.get("job-name") for t, a in groups])
                status, groups = ipp_as(app, message(GET_SUBSCRIPTIONS, target, user=user))
                ids = [a.get("notify-subscription-id", [None])[0] for t, a in groups or () if t == SUBSCRIPTION_TAG]
                self.assertNotIn(roots, ids)
            # Root's subscription is still there, unrenewed and uncancelled.
            status, groups = root_ipp(app, message(GET_SUBSCRIPTION_ATTRIBUTES, target, [
                ("integer", "notify-subscription-id", roots)]))
            self.assertTrue(ok(status), groups)
            cancel_jobs(app, [job])

    # A member of the admin group through a supplementary group (adduser NAME lpadmin)
    # administers over the web with the right password; not with a wrong one, and a user
    # outside the group not at all.
    def test_supplementary_admin_group_member_administers(self):
        with self.password_app() as app:
            admin = USERS["qvadmin"][1]
            for who, password, expected in (("qvadmin", "wrong", 401), ("qvuser", USERS["qvuser"][1], 403)):
                with self.subTest(who=who):
                    self.assertEqual(browse(app, [{"method": "GET", "path": "/config",
                                                   "headers": basic(who, password)}])[0][0], expected)
            credentials = basic("qvadmin", admin)
            results = browse(app, [{"method": "GET", "path": "/config", "headers": credentials},
                                   {"method": "POST", "path": "/config", "headers": credentials, "form": {
                                       "location": "Room 4", "organization": "", "geo_location": "",
                                       "organizational_unit": "", "contact_name": "", "contact_email": "",
                                       "contact_telephone": "", "dns_sd_name": "QV"}}])
            self.assertEqual([r[0] for r in results], [200, 200], results[-1][2][-1500:])
            status, groups = root_ipp(app, message(GET_SYSTEM_ATTRIBUTES, system_target(app), [
                ("keyword", "requested-attributes", "system-location")]), "/ipp/system")
            self.assertEqual(merged(groups, SYSTEM_TAG).get("system-location"), ["Room 4"])

    # A job sent with a password is its user's, whatever requesting-user-name says: an
    # anonymous client naming that user neither reads nor cancels it; the user does.
    def test_password_job_refused_to_anonymous_owner_name(self):
        with self.password_app() as app:
            credentials = basic("qvuser", USERS["qvuser"][1])
            status, job = print_held(app, "payslips", "someone-else", headers=credentials)
            self.assertTrue(ok(status) and job, status)
            self.assertEqual(job_attrs(app, job)["job-originating-user-name"], ["qvuser"])
            which = [("integer", "job-id", job)]
            for user in ("qvuser", "someone-else"):
                for operation in (GET_JOB_ATTRIBUTES, CANCEL_JOB):
                    with self.subTest(user=user, operation=operation):
                        status, _ = ipp_as(app, message(operation, printer_target(app), which, user=user))
                        self.assertFalse(ok(status))
            self.assertEqual(job_attrs(app, job)["job-state"], [4])  # held, not cancelled
            status, groups = ipp_as(app, message(GET_JOB_ATTRIBUTES, printer_target(app), which, user="qvuser"),
                                    headers=credentials)
            self.assertTrue(ok(status))
            self.assertEqual(merged(groups, JOB_TAG).get("job-name"), ["payslips"])
            # A wrong password proves nothing and prints nothing.
            status, _ = print_held(app, "x", "qvuser", headers=basic("qvuser", "guess"))
            self.assertFalse(ok(status))
            cancel_jobs(app, [job])

    # A form posted from another site's page changes nothing, even with an administrator's
    # credentials and a valid token; a token from another session is no token.
    def test_cross_origin_post_changes_nothing(self):
        with self.password_app() as app:
            credentials = basic("qvadmin", USERS["qvadmin"][1])
            config = {"location": "evil", "organization": "", "organizational_unit": "",
                      "contact_name": "", "contact_email": "", "contact_telephone": "", "dns_sd_name": "QV"}
            (_, first, page), (_, again, _) = browse(app, [{"method": "GET", "path": f"/{PRINTER}"}] * 2)
            foreign_token = re.search(rb'name="session" value="([^"]*)"', page).group(1).decode()
            # The session cookie is the page's own: not for scripts nor for other sites' pages,
            # and not sent back (stripped of that) when the browser brings it.
            self.assertEqual(len(first), 1, first)
            self.assertRegex(first[0], r"^sid=[0-9a-f]{32}; path=/; httponly; samesite=strict;")
            self.assertEqual(again, [])
            for origin in ({"Origin": "http://evil.example"}, {"Referer": "http://evil.example/page"},
                           {"Origin": "null"}, {"Origin": f"http://localhost:{app.port + 1}"}, {"token": True}):
                with self.subTest(origin=origin):
                    self.assertTrue(ok(root_ipp(app, message(PAUSE_PRINTER, printer_target(app)))[0]))
                    foreign = origin.pop("token", False)
                    headers = dict(credentials, **origin)
                    extra = {"session": foreign_token} if foreign else {}
                    browse(app, [{"method": "GET", "path": "/config", "headers": credentials},
                                 {"method": "POST", "path": "/config", "headers": headers,
                                  "form": dict(config, **extra)},
                                 {"method": "GET", "path": f"/{PRINTER}", "headers": credentials},
                                 {"method": "POST", "path": f"/{PRINTER}", "headers": headers,
                                  "form": dict({"action": "resume-printer"}, **extra)}])
                    self.assertEqual(app.printer_attributes("printer-state")["printer-state"], [5])
                    status, groups = root_ipp(app, message(GET_SYSTEM_ATTRIBUTES, system_target(app), [
                        ("keyword", "requested-attributes", "system-location")]), "/ipp/system")
                    self.assertNotEqual(merged(groups, SYSTEM_TAG).get("system-location"), ["evil"])
            # The same post from the server's own page does it.
            same = dict(credentials, Origin=f"http://localhost:{app.port}")
            browse(app, [{"method": "GET", "path": f"/{PRINTER}", "headers": credentials},
                         {"method": "POST", "path": f"/{PRINTER}", "headers": same,
                          "form": {"action": "resume-printer"}}])
            self.assertEqual(app.printer_attributes("printer-state")["printer-state"], [3])

    # Any saved text a client sends goes through a save and a load unchanged, or is refused
    # at the request, and adds nothing else to the state: random names and locations of
    # control characters, quotes, backslashes, angle brackets, UTF-8 (and not UTF-8), spaces
    # and state file words, some of 32 KiB.
    def test_saved_text_round_trips(self):
        seed = int(os.environ.get("QV_HOSTILE_SEED", "20270103"))
        rng = random.Random(seed)
        # No NUL: libcups reads a value only up to it, so the server never sees the rest.
        pieces = ["\n", "\r", "\t", "\x01", "\x1b", "\x7f", '"', "\\", "'", "<", ">", "</Printer>", "<Printer x>",
                  "Password 0123~abcd", "AdminGroup nogroup", "Location here", " ", "  ", "=", "é", "漢字", "😀",
                  "\\012", "\\\\", '\\"', "%0A", "a", "Job id=1", "{", "}"]
        raw = [b"\xff", b"\xc0\xaf", b"\xed\xa0\x80", b"\xe2\x82"]  # not UTF-8

        clean = [p for p in pieces if not any(ord(c) < 0x20 or c == "\x7f" for c in p)]

        def text():  # half of them with no control character, so that many get through
            choices = clean if rng.random() < 0.5 else pieces
            if rng.random() < 0.05:  # 32 KiB, whole characters
                return (rng.choice(choices) * 32768).encode()[:32768].decode(errors="ignore").encode()
            return b"".join(rng.choice(raw) if rng.random() < 0.02 else rng.choice(choices).encode()
                            for _ in range(rng.randint(1, 24)))

        def cut(name):  # PAPPL keeps 255 octets of a job-name, cut between characters
            if len(name) <= 255:
                return name
            end = 255
            while end > 0 and (name[end] & 0xC0) == 0x80:
                end -= 1
            return name[:end]

        with PrinterApp() as app:
            before = state_structure(app)
            jobs, location, refused = {}, None, 0
            for _ in range(300):
                name, user = text(), text()
                status, job = print_held(app, name, user, uid=0)  # TCP: anonymous whoever sends it
                if status == BAD_VALUES:
                    refused += 1
                    continue
                self.assertTrue(ok(status) and job, (name, user, hex(status)))
                jobs[job] = (cut(name), user)
            for _ in range(40):
                value = text()
                status, _ = root_ipp(app, message(SET_PRINTER_ATTRIBUTES, printer_target(app), groups=[
                    (PRINTER_TAG, [("text", "printer-location", value), ("text", "printer-organization", value)])]))
                if ok(status):
                    location = value
                else:
                    self.assertEqual(status, BAD_VALUES, value)
            self.assertTrue(jobs and refused and location, (len(jobs), refused, location))
            cancel_jobs(app, jobs)  # kept in the history, names and all
            app.restart()
            for job, (name, user) in jobs.items():
                attrs = job_attrs(app, job)
                with self.subTest(seed=seed, job=job):
                    self.assertEqual([v.encode() for v in attrs.get("job-name", [])], [name])
                    self.assertEqual([v.encode() for v in attrs.get("job-originating-user-name", [])], [user])
            status, groups = root_ipp(app, message(GET_PRINTER_ATTRIBUTES, printer_target(app), [
                ("keyword", "requested-attributes", ["printer-location", "printer-organization"])]))
            printer = merged(groups, PRINTER_TAG)
            self.assertEqual([v.encode() for v in printer.get("printer-location", [])], [location])
            self.assertEqual([v.encode() for v in printer.get("printer-organization", [])], [location])
            after = state_structure(app)
            self.assertEqual([line for line in after if not line.startswith(("Location", "Organization"))], before)
            with open(app.state) as f:
                self.assertEqual(sum(line.startswith("Job ") for line in f), len(jobs))


if __name__ == "__main__":
    if sys.argv[1:] == ["--browse"]:
        json.dump(_browse(json.load(sys.stdin)), sys.stdout)
    else:
        unittest.main()
