"""The web administration in a real browser: headless Chromium, driven by
Selenium, against the mail server with the page set and the URL mapper
"qlmail".  An administrator logs in, changes settings, manages a mailbox
and its messages, watches a log and runs the self-test; the safety checks
try scripts, template functions and line breaks in form fields, a foreign
browser address and a form from another site.  Screenshots of every page
are kept in <build>/test-artefacts/web/."""

import base64
import glob
import http.client
import http.server
import os
import poplib
import shutil
import smtplib
import socket
import sys
import threading
import time
import unittest
import urllib.parse

from harness import BIN, Suite, free_port, wait_for

try:
    import selenium  # noqa: F401
except ImportError:
    # Debian's python3-selenium, when the tests run on another interpreter.
    sys.path.append("/usr/lib/python3/dist-packages")

try:
    from selenium import webdriver
    from selenium.common.exceptions import NoAlertPresentException
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:
    webdriver = None

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
ARTEFACTS = os.path.join(os.path.dirname(os.path.abspath(BIN)), "test-artefacts", "web")
NO_SESSION = "This administration session is no longer valid. You will need to log in again."
ADMIN_PASSWORD = "Adm1n-pw"
IMAP_TYPE = "IMAP: Internet Message Access Protocol"
POP3_TYPE = "POP3: Post Office Protocol"
DIGEST_PASSWORD = "D1gest-pw"
MAILBOX_PASSWORD = "Car0l-pw!"
SCRIPT = "<script>alert(1)</script>"
TEMPLATE = "$inline(qlmail/logout)"
STREAMING = ("records",)   # markers of pages that never end


def message(subject, body="Hello.\r\n"):
    return ("From: Sender <sender@example.org>\r\nTo: carol\r\nSubject: %s\r\n\r\n%s"
            % (subject, body)).encode()


@unittest.skipUnless(webdriver and CHROMIUM and DRIVER, "chromium, chromium-driver or python3-selenium missing")
class WebAdminTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARTEFACTS, exist_ok=True)
        cls.pop3 = free_port()
        # New mailboxes and user names reach the delivery index within a second.
        cls.suite = Suite({"Pop3InboundPort": cls.pop3, "WorkPollInterval": 1,
                           "ConfigurationPollInterval": 1})
        s = cls.suite
        # A fully qualified name, so that the self-test's host check passes.
        s.set_registry({"Hostname": "mx", "Domain": "example.test"})
        s.install_web()
        s.make_mailbox("Admin", users=["admin"], password="Clear: " + ADMIN_PASSWORD,
                       attributes={"Privileges": "Administration"})
        s.make_mailbox("Digest", users=["digest"], password="MD5: " + DIGEST_PASSWORD,
                       attributes={"Privileges": "Administration"})
        s.make_mailbox("Eve", users=["eve"])
        s.make_mailbox("Frank", users=["frank"])
        # The IMAP server's client type, as it leaves it when it starts.
        with open(s.path("_ClientTypes.dat"), "wb") as f:
            f.write(IMAP_TYPE.encode() + b"\r\n")
        s.start(wait_port="nwd-mbadmin-h")
        s.wait_port("smtp")
        s.ports["pop3-setting"] = cls.pop3
        s.wait_port("pop3-setting")
        cls.base = "http://127.0.0.1:%d" % s.port("nwd-mbadmin-h")
        options = Options()
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                  "--window-size=1280,1000", "--disable-background-networking"):
            options.add_argument(a)
        options.binary_location = CHROMIUM
        # The log page streams without end: waits are explicit.
        options.page_load_strategy = "none"
        cls.driver = webdriver.Chrome(service=Service(DRIVER), options=options)
        cls.sources = []

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.suite.close()

    # -- browsing -----------------------------------------------------------
    def wait(self, condition, timeout=60, what="the page"):
        return WebDriverWait(self.driver, timeout).until(lambda d: condition(d), "waiting for " + what)

    def loaded(self, marker="nav-logout"):
        """Waits for a page to end (a streaming page: for its marker) and keeps its source."""
        d = self.driver
        if marker:
            self.wait(lambda d: d.find_elements(By.ID, marker), what=marker)
        if marker not in STREAMING:
            self.wait(lambda d: d.execute_script("return document.readyState") == "complete")
        self.sources.append(d.page_source)
        self.assertNoAlert()

    def assertNoAlert(self):
        try:
            text = self.driver.switch_to.alert.text
        except NoAlertPresentException:
            return
        self.fail("the page raised an alert: %r" % text)

    def click(self, element_id, marker="nav-logout"):
        d = self.driver
        old = d.find_element(By.TAG_NAME, "html")
        d.find_element(By.ID, element_id).click()
        self.wait(lambda d: not self.alive(old), what="the next page")
        if marker is not None:
            self.loaded(marker)

    @staticmethod
    def alive(element):
        try:
            element.tag_name
            return True
        except Exception:
            return False

    def text(self, element_id):
        return self.driver.find_element(By.ID, element_id).text

    def error(self):
        found = self.driver.find_elements(By.ID, "error")
        return found[0].text if found else ""

    def notice(self):
        found = self.driver.find_elements(By.ID, "notice")
        return found[0].text if found else ""

    def labels(self, css):
        return [e.text for e in self.driver.find_elements(By.CSS_SELECTOR, css)]

    def fill(self, element_id, value):
        e = self.driver.find_element(By.ID, element_id)
        e.clear()
        e.send_keys(value)

    def shot(self, name):
        """Keeps a picture of the whole page, not just of the window."""
        d = self.driver
        metrics = d.execute_cdp_cmd("Page.getLayoutMetrics", {})
        size = metrics.get("cssContentSize") or metrics["contentSize"]
        clip = {"x": 0, "y": 0, "width": size["width"], "height": min(size["height"], 6000), "scale": 1}
        data = d.execute_cdp_cmd("Page.captureScreenshot",
                                 {"format": "png", "captureBeyondViewport": True, "clip": clip})
        with open(os.path.join(ARTEFACTS, name + ".png"), "wb") as f:
            f.write(base64.b64decode(data["data"]))

    def login(self, user="admin", password=ADMIN_PASSWORD, method="Clear", marker="nav-logout"):
        d = self.driver
        d.get(self.base + "/index.htm")
        self.loaded("login")
        self.fill("Username", user)
        self.fill("Password", password)
        Select(d.find_element(By.ID, "Method")).select_by_visible_text(method)
        self.click("login", marker)

    def sid(self):
        return self.driver.find_element(By.NAME, "Sid").get_attribute("value")

    def post(self, page, fields):
        """Submits a form of our own making from the current page."""
        script = ("var f = document.createElement('form'); f.method = 'post'; f.action = arguments[0];"
                  "for (var k in arguments[1]) { var i = document.createElement('input');"
                  " i.type = 'hidden'; i.name = k; i.value = arguments[1][k]; f.appendChild(i); }"
                  "document.body.appendChild(f); f.submit();")
        old = self.driver.find_element(By.TAG_NAME, "html")
        self.driver.execute_script(script, page, fields)
        self.wait(lambda d: not self.alive(old), what="the form's page")
        self.loaded(None)

    def open_mailbox(self, name):
        self.click("nav-mailbox")
        self.fill("mailbox-name", name)
        self.click("open-mailbox")
        self.assertEqual(self.text("title"), "Mailbox " + name)

    # -- the workspace ------------------------------------------------------
    def operations(self):
        return self.suite.log_records("AdministrationOperations")

    def all_log_text(self):
        text = b""
        for path in glob.glob(self.suite.path("Logs", "*", "*")):
            with open(path, "rb") as f:
                text += f.read()
        return text

    def read(self, *parts):
        with open(self.suite.path(*parts), "rb") as f:
            return f.read()

    def config(self, *mailbox):
        path = self.suite.path("Mailboxes", *reversed(mailbox), "_Configuration.dat") if mailbox \
            else self.suite.path("_Configuration.dat")
        with open(path, "rb") as f:
            return f.read().decode(errors="replace")

    def deliver(self, subject, rcpt="carol"):
        with smtplib.SMTP("127.0.0.1", self.suite.port("smtp"), timeout=30) as smtp:
            smtp.sendmail("sender@example.org", [rcpt], message(subject))

    def pop3_login(self, user, password):
        pop = poplib.POP3("127.0.0.1", self.pop3, timeout=30)
        try:
            pop.user(user)
            return pop.pass_(password).startswith(b"+OK")
        except poplib.error_proto:
            return False
        finally:
            pop.quit()

    def message_files(self, *mailbox):
        return self.suite.files("Mailboxes", *reversed(mailbox))

    # -- the tests ----------------------------------------------------------
    def test_1_administrator_walkthrough(self):
        d = self.driver
        d.get(self.base + "/index.htm")
        self.loaded("login")
        self.shot("login")
        self.login()
        self.assertEqual(self.text("who"), "Admin")
        self.shot("main")

        # A server setting: the page says it is saved.
        self.click("nav-server")
        self.assertEqual(self.notice(), "")
        self.fill("edit-MailServerHost", "relay.example.test")
        self.click("set-MailServerHost")
        self.assertEqual(self.error(), "")
        self.assertEqual(self.notice(), "Saved.")
        self.assertEqual(self.text("values-MailServerHost"), "relay.example.test")
        self.assertIn("MailServerHost: relay.example.test", self.config())
        self.shot("server")

        # A domain attribute.
        self.click("nav-domain")
        self.fill("domain-name", "example.test")
        self.click("open-domain")
        self.fill("new-name", "Note")
        self.fill("new-values", "first")
        self.click("add-attribute")
        self.assertEqual(self.error(), "")
        self.assertEqual(self.notice(), "Added.")
        self.assertEqual(self.text("values-Note"), "first")
        self.fill("edit-Note", "second")
        self.click("set-Note")
        self.assertEqual(self.text("values-Note"), "second")
        self.shot("domain")

        # A new mailbox of a client type chosen from the server's list,
        # with a password that works for POP3.
        self.click("nav-mailbox")
        types = Select(d.find_element(By.ID, "new-client-type"))
        self.assertEqual([o.text for o in types.options],
                         ["None", IMAP_TYPE, "List: manually maintained mailing list", POP3_TYPE])
        self.assertEqual(types.first_selected_option.text, "None")
        self.fill("new-mailbox", "Carol")
        self.fill("new-usernames", "carol")
        types.select_by_visible_text(POP3_TYPE)
        self.fill("new-password", MAILBOX_PASSWORD)
        self.fill("new-confirm", MAILBOX_PASSWORD)
        self.click("create-mailbox")
        self.assertEqual(self.error(), "")
        self.assertEqual(self.notice(), "Mailbox created.")
        self.assertIn("ClientType: " + POP3_TYPE + "\r\n", self.config("Carol"))
        self.assertNotIn("ConfirmPassword", self.config("Carol"))
        wait_for(lambda: self.pop3_login("carol", MAILBOX_PASSWORD), 30, what="a POP3 login")
        # An IMAP mailbox in one step; without a choice none is set.
        Select(d.find_element(By.ID, "new-client-type")).select_by_visible_text(IMAP_TYPE)
        self.fill("new-mailbox", "Ivy")
        self.click("create-mailbox")
        self.assertEqual(self.error(), "")
        self.assertIn("ClientType: " + IMAP_TYPE + "\r\n", self.config("Ivy"))
        self.fill("new-mailbox", "bob")
        self.click("create-mailbox")
        self.assertEqual(self.error(), "")
        self.assertFalse(os.path.exists(self.suite.path("Mailboxes", "bob", "_Configuration.dat")))
        # The list is sorted ignoring case.
        listed = self.labels("#mailboxes button")
        self.assertEqual(listed, sorted(listed, key=str.lower))
        self.assertEqual(len(listed), len(set(listed)))
        self.assertTrue({"Admin", "bob", "Carol", "Digest", "Eve", "Ivy"} <= set(listed), listed)
        self.click("nav-mailbox")
        self.shot("mailboxes")

        # Its user names, each set whole in one change.
        self.open_mailbox("Carol")
        before = len(self.operations())
        self.fill("edit-Usernames", "carol\ncarol.c")
        self.click("set-Usernames")
        self.assertEqual(self.notice(), "Saved.")
        self.fill("edit-Usernames", "carol.c\ncaroline")
        self.click("set-Usernames")
        self.assertEqual(self.error(), "")
        self.assertEqual(self.text("values-Usernames").split("\n"), ["carol.c", "caroline"])
        changes = [dict(r) for r in self.operations()[before:]
                   if dict(r).get("Attribute name") == "Usernames"]
        self.assertEqual([(c["Operation"], c["Attribute value"]) for c in changes],
                         [("SET", "carol"), ("SET", "carol.c"), ("SET", "carol.c"), ("SET", "caroline")])
        self.assertEqual(self.read("Mailboxes", "Carol", "_Usernames.dat"), b"carol.c\r\ncaroline\r\n")

        # A new password: the page says so, and it works.
        self.fill("set-password", "N3w-" + MAILBOX_PASSWORD)
        self.fill("set-confirm", "N3w-" + MAILBOX_PASSWORD)
        self.click("change-password")
        self.assertEqual(self.error(), "")
        self.assertEqual(self.notice(), "Password changed.")
        self.assertTrue(self.pop3_login("caroline", "N3w-" + MAILBOX_PASSWORD))
        self.fill("set-password", MAILBOX_PASSWORD)
        self.fill("set-confirm", MAILBOX_PASSWORD)
        self.click("change-password")
        self.assertEqual(self.notice(), "Password changed.")

        # A subordinate mailbox shows its superior.
        self.fill("new-mailbox", "Sub")
        self.fill("new-superior", "Carol")
        self.click("create-mailbox")
        self.assertEqual(self.error(), "")
        self.open_mailbox("Sub@Carol")
        self.assertEqual(self.text("superior"), "Carol")

        # Messages delivered over SMTP are listed by sender and subject,
        # oldest first: viewed, delivered again, deleted.
        wait_for(lambda: self.pop3_login("caroline", MAILBOX_PASSWORD), 30, what="the new user name")
        self.deliver("Quarterly figures", rcpt="caroline")
        wait_for(lambda: len(self.message_files("Carol")) == 1, 30, what="the delivered message")
        os.utime(self.message_files("Carol")[0], (time.time() - 3600,) * 2)
        self.deliver("Later news", rcpt="caroline")
        wait_for(lambda: len(self.message_files("Carol")) == 2, 30, what="the second message")
        self.open_mailbox("Carol")
        rows = d.find_elements(By.CSS_SELECTOR, "#messages tr.message")
        self.assertEqual([r.find_element(By.CSS_SELECTOR, "pre.summary").text for r in rows],
                         ["From: Sender <sender@example.org>\nSubject: Quarterly figures",
                          "From: Sender <sender@example.org>\nSubject: Later news"])
        self.shot("mailbox")
        self.click(rows[0].find_element(By.TAG_NAME, "button").get_attribute("id"))
        self.assertEqual(self.text("from"), "From: Sender <sender@example.org>")
        self.assertEqual(self.text("subject"), "Subject: Quarterly figures")
        self.assertIn("Subject: Quarterly figures", self.text("header"))
        self.assertIn("Hello.", self.text("body"))
        self.shot("message")
        self.click("reset-message")
        self.assertEqual(self.error(), "")
        self.assertEqual(self.notice(), "Message sent for delivery again.")
        wait_for(lambda: len(self.message_files("Carol")) == 2, 30, what="the message delivered again")
        for _ in range(2):
            self.open_mailbox("Carol")
            self.click(d.find_element(By.CSS_SELECTOR, "#messages button").get_attribute("id"))
            self.click("delete-message")
            self.assertEqual(self.error(), "")
            self.assertEqual(self.notice(), "Message deleted.")
        self.assertEqual(self.message_files("Carol"), [])
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "#messages button"), [])

        # A log page shows a new record while it is open; the logs are
        # listed sorted.
        self.click("nav-log")
        listed = self.labels("#logs button")
        self.assertEqual(listed, sorted(listed, key=str.lower))
        self.assertTrue({"AdministrationOperations", "Errors", "Security"} <= set(listed), listed)
        self.fill("log-name", "Security")
        self.click("open-log", marker="records")
        self.admin_login_failure("nobody-here")
        self.wait(lambda d: "nobody-here" in d.find_element(By.ID, "records").text, 60,
                  "the new record on the log page")
        self.shot("log")

        # The self-test: the failing steps (no IMAP server listens here, so
        # its test fails), then every step.
        self.driver.get(self.base + "/index.htm")   # leaves the streaming page
        self.loaded("login")
        self.login()
        self.click("nav-test")
        self.click("run-test", marker="done")
        self.assertEqual(self.text("verdict"), "At least one test failed:")
        failing = self.text("report").splitlines()
        self.assertTrue(failing[0].startswith("Checking Quillon Mail"), failing)
        self.assertIn("    Checking Quillon Mail IMAP service", failing)
        self.assertNotIn("PASS", [line.strip() for line in failing])
        self.assertNotIn("    Checking Quillon Mail administration service", failing)
        self.assertEqual(failing[-1], "    FAIL")
        self.shot("test")
        d.find_element(By.ID, "verbose").click()
        self.click("run-test", marker="done")
        self.assertTrue(d.find_element(By.ID, "verbose").is_selected())
        every = self.text("report").splitlines()
        self.assertIn("    Checking Quillon Mail administration service", every)
        self.assertIn("PASS", [line.strip() for line in every])
        self.assertGreater(len(every), len(failing))
        self.assertEqual(self.text("verdict"), "At least one test failed:")
        self.shot("test-every-step")
        # With the IMAP service disabled every test passes: nothing to show.
        out = self.suite.qlmsc("create", "QLM-IMAP", "/bin/true", "--start", "disabled")
        self.assertEqual(out.returncode, 0, out.stderr)
        d.find_element(By.ID, "verbose").click()
        self.click("run-test", marker="done")
        self.assertEqual(self.text("verdict"), "All tests passed.")
        self.assertFalse(d.find_element(By.ID, "report").is_displayed())
        self.shot("test-passed")

        # Deleting the mailboxes.
        for name in ("Sub@Carol", "Carol", "Ivy", "bob"):
            self.open_mailbox(name)
            self.click("delete-mailbox")
            self.assertEqual(self.error(), "")
            self.assertEqual(self.notice(), "Mailbox deleted.")
        self.assertFalse(os.path.exists(self.suite.path("Mailboxes", "Carol")))

        # Logging out says so; the next form finds no session.
        sid = self.sid()
        self.click("nav-logout", marker="login")
        self.assertEqual(self.notice(), "You have logged out.")
        self.shot("logout")
        self.post("/server.htm", {"Action": "qlmail/set/server", "Sid": sid,
                                  "attributes": "MailServerHost", "MailServerHost": "late.example"})
        self.assertEqual(self.error(), NO_SESSION)
        self.assertNotIn("late.example", self.config())

        # No password reached a page or a log.
        for text in self.sources:
            for secret in (ADMIN_PASSWORD, MAILBOX_PASSWORD):
                self.assertNotIn(secret, text)
        logs = self.all_log_text()
        for secret in (ADMIN_PASSWORD, MAILBOX_PASSWORD):
            self.assertNotIn(secret.encode(), logs)

    def test_2_digest_login(self):
        self.login("digest", DIGEST_PASSWORD, "MD5")
        self.assertEqual(self.text("who"), "Digest")
        self.click("nav-logout", marker="login")
        self.login("digest", "wrong", "MD5", marker=None)
        self.assertTrue(self.error().startswith("-NoSubscription"), self.error())

    def test_3_hostile_texts_show_as_text(self):
        self.login()
        self.open_mailbox("Eve")
        for value in (SCRIPT, TEMPLATE):
            self.fill("new-name", "Note")
            self.fill("new-values", value)
            self.click("add-attribute")
            self.assertEqual(self.error(), "")
        self.assertEqual(sorted(self.text("values-Note").split("\n")), sorted([SCRIPT, TEMPLATE]))
        self.deliver(SCRIPT + " " + TEMPLATE, rcpt="eve")
        wait_for(lambda: self.message_files("Eve"), 30, what="the delivered message")
        self.open_mailbox("Eve")
        self.click(self.driver.find_element(By.CSS_SELECTOR, "#messages button").get_attribute("id"))
        self.assertIn("Subject: " + SCRIPT + " " + TEMPLATE, self.text("header"))
        # The session is still there.
        self.click("nav-main")
        self.assertEqual(self.text("who"), "Admin")

        self.driver.get(self.base + "/index.htm?ErrorMessage=" + urllib.parse.quote("<b>x</b>"))
        self.loaded("login")
        self.assertEqual(self.error(), "<b>x</b>")
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#error b"), [])

    def test_4_refused_forms_change_nothing(self):
        self.login()
        self.click("nav-mailbox")
        before = len(self.operations())
        sid = self.sid()
        self.post("/mailbox.htm", {"Action": "qlmail/create/mailbox", "Sid": sid,
                                   "Mailbox": "x\r\ndelete mailbox Admin", "attributes": "Usernames"})
        self.assertEqual(self.error(), "Invalid character in form field")
        self.fill("new-mailbox", "Mallory")
        self.fill("new-password", "one-Pw")
        self.fill("new-confirm", "other-Pw")
        self.click("create-mailbox")
        self.assertEqual(self.error(), "Password and confirmation does not match.")
        self.assertEqual(len(self.operations()), before)
        self.assertFalse(os.path.exists(self.suite.path("Mailboxes", "Mallory")))
        self.assertTrue(os.path.exists(self.suite.path("Mailboxes", "Admin")))

        # A matching confirmation is compared here and goes nowhere.
        self.fill("new-mailbox", "Trent")
        self.fill("new-password", "Tr3nt-pw")
        self.fill("new-confirm", "Tr3nt-pw")
        self.click("create-mailbox")
        self.assertEqual(self.error(), "")
        self.assertNotIn("ConfirmPassword", self.config("Trent"))
        self.assertNotIn(b"ConfirmPassword", self.all_log_text())
        self.assertNotIn(b"Tr3nt-pw", self.all_log_text())

    def test_5_session_is_bound_to_the_browser(self):
        self.login()
        sid = self.sid()
        port = self.suite.port("nwd-mbadmin-h")
        # The same Sid from another address.
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60, source_address=("127.0.0.2", 0))
        c.request("POST", "/main.htm", urllib.parse.urlencode({"Sid": sid}),
                  {"Content-Type": "application/x-www-form-urlencoded"})
        page = c.getresponse().read().decode()
        c.close()
        self.assertIn(NO_SESSION, page)
        self.assertNotIn('id="who"', page)

        # A page of another site posts a form to the administration.
        form = ("<form method='post' action='%s/server.htm' id='f'>"
                "<input type='hidden' name='Action' value='qlmail/set/server'>"
                "<input type='hidden' name='attributes' value='MailServerHost'>"
                "<input type='hidden' name='MailServerHost' value='evil.example'></form>"
                "<script>document.getElementById('f').submit()</script>" % self.base).encode()

        class Page(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.end_headers()
                self.wfile.write(form)

            def log_message(self, *args):
                pass

        other = http.server.HTTPServer(("127.0.0.1", 0), Page)
        threading.Thread(target=other.serve_forever, daemon=True).start()
        try:
            self.driver.get("http://127.0.0.1:%d/" % other.server_address[1])
            self.wait(lambda d: d.current_url.startswith(self.base), what="the posted form")
            self.loaded(None)
            self.assertEqual(self.error(), NO_SESSION)
        finally:
            other.shutdown()
            other.server_close()
        self.assertNotIn("evil.example", self.config())
        # The browser's own session goes on.
        self.post("/main.htm", {"Sid": sid})
        self.assertEqual(self.text("who"), "Admin")


    def test_6_parts_of_pages_and_the_icon(self):
        d = self.driver
        # A part of a page asked for by itself says what it is: no broken
        # forms, no template text, nothing of the page around it.
        for part in ("attributes.htm", "objects.htm", "messages.htm", "session.htm", "head.htm",
                     "Attributes.html"):
            d.get(self.base + "/" + part)
            self.loaded("part-login")
            self.assertEqual(self.text("part"),
                             "This is a part of the administration pages: it is shown inside them.", part)
            self.assertEqual(d.find_elements(By.TAG_NAME, "form"), [], part)
            self.assertEqual(d.find_elements(By.TAG_NAME, "nav"), [], part)
            self.assertEqual(self.error(), "", part)
            self.assertNotIn("$", d.find_element(By.TAG_NAME, "body").text, part)
            if part == "attributes.htm":
                self.shot("part-of-a-page")
        # ...while the pages that hold them have none of it.
        self.login()
        self.assertEqual(d.find_elements(By.ID, "part"), [])
        for text in self.sources:
            if 'id="part"' not in text:
                self.assertIn('<link rel="icon" href="/favicon.gif" type="image/gif">', text)

        # The icon every page names is served as a picture and decodes.
        c = http.client.HTTPConnection("127.0.0.1", self.suite.port("nwd-mbadmin-h"), timeout=30)
        c.request("GET", "/favicon.gif")
        reply = c.getresponse()
        body = reply.read()
        c.close()
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.getheader("Content-Type"), "image/gif")
        self.assertTrue(body.startswith(b"GIF89a"))
        d.get(self.base + "/favicon.gif")
        self.wait(lambda d: d.execute_script(
            "var i = document.querySelector('img'); return i && i.complete && i.naturalWidth;"),
            what="the icon")
        self.assertEqual(d.execute_script("return document.querySelector('img').naturalWidth"), 16)
        self.assertEqual(d.execute_script("return document.querySelector('img').naturalHeight"), 16)

    def none(self, *ids):
        """Asserts that the page has none of the elements named."""
        for element_id in ids:
            self.assertEqual(self.driver.find_elements(By.ID, element_id), [], element_id)

    def admin_login_failure(self, user):
        """A refused administration login, which the server records in "Security"."""
        with socket.create_connection(("127.0.0.1", self.suite.port("nwd-mbadmin")), 20) as c:
            f = c.makefile("rb")
            f.readline()
            c.sendall(b"LOGIN CLEAR " + user.encode() + b" wrong\r\n")
            f.readline()

    def test_7_pages_say_what_did_not_happen(self):
        d = self.driver
        self.login()
        mailbox_forms = ("title", "attributes", "set-password", "change-password", "reset-mailbox",
                         "delete-mailbox", "messages")

        # A mailbox that is not there is said to be missing, without forms.
        self.click("nav-mailbox")
        self.fill("mailbox-name", "nosuchbox")
        self.click("open-mailbox")
        self.assertEqual(self.text("missing"), "Mailbox nosuchbox does not exist.")
        self.none(*mailbox_forms)
        self.shot("mailbox-missing")
        # ...nor one whose creation was refused.
        self.fill("new-mailbox", "Nemo")
        self.fill("new-password", "one-Pw")
        self.fill("new-confirm", "other-Pw")
        self.click("create-mailbox")
        self.assertEqual(self.error(), "Password and confirmation does not match.")
        self.assertEqual(self.text("missing"), "Mailbox Nemo was not created.")
        self.none(*mailbox_forms)
        self.assertFalse(os.path.exists(self.suite.path("Mailboxes", "Nemo")))
        self.shot("mailbox-not-created")

        # A deleted mailbox leaves the page with the notice alone.
        self.fill("new-mailbox", "Doomed")
        self.click("create-mailbox")
        self.assertEqual(self.error(), "")
        self.assertEqual(self.text("title"), "Mailbox Doomed")
        self.click("delete-mailbox")
        self.assertEqual(self.error(), "")
        self.assertEqual(self.notice(), "Mailbox deleted.")
        self.none("missing", *mailbox_forms)
        self.assertNotIn("Doomed", self.labels("#mailboxes button"))
        self.assertEqual(d.find_element(By.ID, "mailbox-name").get_attribute("value"), "")
        self.assertNotIn("Doomed", d.find_element(By.TAG_NAME, "main").text)
        self.assertFalse(os.path.exists(self.suite.path("Mailboxes", "Doomed")))
        self.shot("mailbox-deleted")

        # A show form whose list holds a name that no attribute can have
        # ("." would end the dialogue) is refused at once.
        started = time.monotonic()
        self.post("/mailbox.htm", {"Action": "qlmail/show/mailbox", "Sid": self.sid(), "Mailbox": "Frank",
                                   "attributes": "Note\n.\nx"})
        self.assertEqual(self.error(), "Invalid attribute name in form field")
        self.assertEqual(self.text("title"), "Mailbox Frank")
        # Well inside the administration connection's 60-second wait.
        self.assertLess(time.monotonic() - started, 50)

        # A setting of seconds refuses a text with the server's reply and
        # keeps its value.
        self.click("nav-server")
        before = self.config()
        self.fill("edit-MessageExpiryInterval", "not-a-number")
        self.click("set-MessageExpiryInterval")
        self.assertEqual(self.error(), "-InappropriateRequest Value must be a number of seconds")
        self.assertEqual(self.notice(), "")
        self.assertEqual(self.text("values-MessageExpiryInterval"), "172800")
        self.assertEqual(self.config(), before)
        self.shot("server-refused-value")
        # So do a port and a count that their readers could not use, on
        # their rows and through the form of another attribute.
        port = "-InappropriateRequest Value must be a port number from 1 to 65535 or a service name"
        count = "-InappropriateRequest Value must be a whole number, 0 or more"
        for name, value, refusal, shown in (("Pop3InboundPort", "notaport", port, str(self.pop3)),
                                            ("Pop3InboundPort", "0", port, str(self.pop3)),
                                            ("RouterMaximumHops", "-5", count, "32")):
            self.fill("edit-" + name, value)
            self.click("set-" + name)
            self.assertEqual(self.error(), refusal, (name, value))
            self.assertEqual(self.notice(), "")
            self.assertEqual(self.text("values-" + name), shown)
            self.assertEqual(self.config(), before)
        self.shot("server-refused-count")
        self.fill("new-name", "SmtpInboundPort")
        self.fill("new-values", "mailport")
        self.click("add-attribute")
        self.assertEqual(self.error(), port)
        self.assertEqual(self.notice(), "")
        self.assertEqual(self.config(), before)
        self.shot("server-refused-port")
        # A setting without a value says that it shows its default; one
        # with a value, even the default's, does not.
        default = "No value is set: this is the default."
        self.assertEqual(self.text("default-RouterMaximumHops"), default)
        self.assertEqual(self.text("default-CleanupInterval"), default)
        self.assertEqual(self.text("values-CleanupInterval"), "3600")
        self.none("default-WorkPollInterval", "default-Pop3InboundPort", "default-MailServerHost",
                  "attr-DefaultedAttributes")
        self.fill("edit-CleanupInterval", "3600")
        self.click("set-CleanupInterval")
        self.assertEqual(self.error(), "")
        self.assertEqual(self.notice(), "Saved.")
        self.assertEqual(self.text("values-CleanupInterval"), "3600")
        self.none("default-CleanupInterval")
        self.assertEqual(self.text("default-RouterMaximumHops"), default)
        self.assertIn("as soon as the mail arrives", self.text("imap-poll"))
        self.shot("server-defaults")

        # A message is named by its mailbox, shows each header field once
        # and leads back to its mailbox.
        self.deliver("Figures for Frank", rcpt="frank")
        wait_for(lambda: self.message_files("Frank"), 30, what="the delivered message")
        self.open_mailbox("Frank")
        self.click(d.find_element(By.CSS_SELECTOR, "#messages button").get_attribute("id"))
        self.assertEqual(self.text("title"), "Message in mailbox Frank")
        self.assertEqual(self.text("from"), "From: Sender <sender@example.org>")
        self.assertEqual(self.text("subject"), "Subject: Figures for Frank")
        self.assertEqual([h.text for h in d.find_elements(By.CSS_SELECTOR, "main th")],
                         ["Recipients", "Return path", "Changed"])
        self.assertNotIn(".821", d.find_element(By.TAG_NAME, "main").text)
        self.assertNotIn("Mailboxes/", d.find_element(By.TAG_NAME, "main").text)
        self.shot("message-named")
        self.click("back")
        self.assertEqual(self.text("title"), "Mailbox Frank")
        # Sent for delivery again, it has left this place: only the notice
        # and the way back remain.
        self.click(d.find_element(By.CSS_SELECTOR, "#messages button").get_attribute("id"))
        gone = d.find_element(By.NAME, "Message").get_attribute("value")
        self.click("reset-message")
        self.assertEqual(self.error(), "")
        self.assertEqual(self.notice(), "Message sent for delivery again.")
        self.none("from", "header", "body", "reset-message", "delete-message", "gone")
        self.assertEqual(self.text("back"), "Back to mailbox Frank")
        # A message that has gone says so.
        self.post("/message.htm", {"Sid": self.sid(), "Message": gone, "mailbox": "Frank"})
        self.assertEqual(self.text("gone"),
                         "The message is no longer here: it has been delivered, sent on or deleted.")
        self.none("from", "header", "body", "reset-message", "delete-message")
        self.shot("message-gone")

        # A log that is not there says so; a log's button shows the last
        # hour's records, written before the page was opened.
        self.click("nav-log")
        self.assertEqual(d.find_element(By.ID, "log-age").get_attribute("value"), "3600")
        self.fill("log-name", "NoSuchLog")
        self.click("open-log")
        self.assertEqual(self.text("missing"), "Log NoSuchLog does not exist.")
        self.none("records", "title")
        self.shot("log-missing")
        self.admin_login_failure("earlier-caller")
        wait_for(lambda: b"earlier-caller" in self.all_log_text(), 30, what="the record")
        self.click("open-Security", marker="records")
        self.wait(lambda d: "earlier-caller" in d.find_element(By.ID, "records").text, 60,
                  "the earlier record on the log page")
        self.assertEqual(self.text("span"),
                         "The records of the last 3600 seconds, then new records as they are written.")
        self.shot("log-last-hour")
        d.get(self.base + "/index.htm")   # leaves the streaming page
        self.loaded("login")


if __name__ == "__main__":
    unittest.main()
