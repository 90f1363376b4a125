#!/usr/bin/env python3
"""The real window's command bridge, driven as a user drives it (run through xvfb-run and
dbus-run-session): every command the page sends, whether answered at once, from a task or after
the folder chooser, reaches the page with its answer, and what the program stored agrees.

Cases: the update banner from a local feed, its button against a failing feed then one with no
update; the folder chooser cancelled then chosen; Settings with a bad instance address then the
TLS relay's; an invitation link copied to the clipboard and opened by a guest through that relay,
then listed under "Last downloads"; a page reloaded while its chooser is open, the window closed
to the tray and shown again by a second start; the page's process ended; a second window whose
last run installed a release that runs as another version (the banner's button says so and
downloads nothing); two windows on two displays in one family group (create, invite, join by the link, browse, download, chat with its
unread count, removal); the page's process ended twice within seconds.

Environment: APP, RELAY, TEST_GUEST, FAMILY_DIRECTORY, SCREENSHOT, X_WINDOW (the programs) and OUT_DIR
(where the screenshots and the programs' output are kept).
"""

import filecmp
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_driver import TestFailure, WebDriverError, Window, wait_until, xpath_text  # noqa: E402

PROGRAMS = {name: os.environ[name]
            for name in ("APP", "RELAY", "TEST_GUEST", "FAMILY_DIRECTORY", "SCREENSHOT", "X_WINDOW")}
OUT_DIR = os.path.join(os.environ["OUT_DIR"], "window-bridge")

BAD_ADDRESS = "invalid address, for example: "
# The page's periodic calls and the keep-awake retries: left out of a failure's log excerpt.
POLLING = re.compile(r"(commande|réponse à) (snapshot|chat_list)$|keep_awake")
GUEST_NAME = "Grandma <b>&</b>"
# The body of the notification of her visit, as the notification server gets it: markup escaped.
GUEST_NOTICE = "Grandma &lt;b&gt;&amp;&lt;/b&gt; opened “Holiday photos”"
# A release newer than any version of the program, as the local update feed offers it.
NEWER_VERSION = "9999.0.0"
UPDATE_BANNER = f"//div[@role='status'][.//span[normalize-space()='New version {NEWER_VERSION} available']]"
INVALID_RELEASE = "Could not fetch a valid release JSON from the remote"


def notified(run, text):
    """Whether a desktop notification's body held `text`."""
    with open(run.monitor_log, errors="replace") as f:
        return any(text in line for line in f)


class Run:
    """The test's processes and folders."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="ombrik-window-")
        self.processes = []
        self.windows = []
        self.logs = []
        self.servers = []

    def spawn(self, name, argv, **kwargs):
        log_path = os.path.join(OUT_DIR, f"{name}.log")
        log = open(log_path, "w")
        self.logs.append(log)
        process = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, **kwargs)
        self.processes.append(process)
        return process, log_path

    def wait_line(self, log_path, pattern, timeout=60):
        def found():
            with open(log_path, errors="replace") as f:
                for line in f:
                    match = re.search(pattern, line)
                    if match:
                        return match
            return None
        return wait_until(f"{pattern!r} in {log_path}", found, timeout)

    def home(self, name):
        """The environment of a user `name` of this machine: own data and download folders."""
        base = os.path.join(self.root, name)
        env = dict(os.environ)
        for key in ("OMBRIK_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "HOME"):
            env.pop(key, None)
        env.update({
            "HOME": base,
            "OMBRIK_HOME": os.path.join(base, "ombrik"),
            "XDG_CONFIG_HOME": os.path.join(base, "config"),
            "XDG_DATA_HOME": os.path.join(base, "data"),
            "XDG_CACHE_HOME": os.path.join(base, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(base, "run"),
            "XDG_DOWNLOAD_DIR": os.path.join(base, "Downloads"),
            "LANGUAGE": "en",
            "LANG": "C.UTF-8",
            "LC_ALL": "C.UTF-8",
            "OMBRIK_LOG": "warn,ombrik_shell=debug,ombrik_desktop::commands=debug,ombrik_desktop::engine=info",
        })
        os.makedirs(os.path.join(base, "run"), mode=0o700)
        os.makedirs(os.path.join(base, "Downloads"))
        return env

    def window(self, name, env, display):
        window = Window(name, env, display, OUT_DIR, PROGRAMS)
        self.windows.append(window)
        window.start()
        return window

    def close(self):
        for window in self.windows:
            window.stop()
        for server in self.servers:
            server.close()
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(20)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        for log in self.logs:
            log.close()
        # The web view's own processes may still be writing their caches for a moment.
        for _ in range(10):
            shutil.rmtree(self.root, ignore_errors=True)
            if not os.path.exists(self.root):
                break
            time.sleep(0.5)


def family_names(window):
    """The groups registry.json holds, by name."""
    return [f.get("name") for f in registry(window).get("families", [])]


def registry(window):
    with open(os.path.join(window.env["OMBRIK_HOME"], "registry.json")) as f:
        return json.load(f)


def write_file(path, size, seed):
    """A file of `size` bytes that differs from one seed to the next."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    block = bytes((i * 31 + seed) % 251 for i in range(4096))
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(block[:min(left, len(block))])
            left -= len(block)


def make_relay(run):
    """A relay over TLS, with a certificate authority of its own that only this run trusts."""
    ca_dir = os.path.join(run.root, "ca")
    os.makedirs(ca_dir)
    ca_key, ca_cert = os.path.join(ca_dir, "ca.key"), os.path.join(ca_dir, "ca.pem")
    key, csr, cert = (os.path.join(ca_dir, n) for n in ("relay.key", "relay.csr", "relay.pem"))
    ext = os.path.join(ca_dir, "relay.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", ca_key, "-out", ca_cert, "-days", "2",
                    "-subj", "/CN=Ombrik window test CA"], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
                    "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext], **quiet)
    _, log = run.spawn("relay", [PROGRAMS["RELAY"], "--listen", "127.0.0.1:0", "--certificate", cert,
                                 "--key", key])
    match = run.wait_line(log, r"relay listening on (https://127\.0\.0\.1:(\d+))")
    return ca_cert, match.group(2)


class UpdateFeed:
    """The update feed on loopback: a newer release, no update (204) or a server error (500), as
    `mode` says; every request's path and headers are kept."""

    def __init__(self, run):
        feed = self
        self.mode = "release"
        self.requests = []
        self.lock = threading.Lock()
        self.log = open(os.path.join(OUT_DIR, "update-feed.log"), "w")
        run.logs.append(self.log)

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with feed.lock:
                    feed.requests.append({"path": self.path, "accept": self.headers.get("Accept"),
                                          "agent": self.headers.get("User-Agent")})
                    mode = feed.mode
                if mode == "release":
                    port = self.server.server_address[1]
                    body = json.dumps({
                        "version": NEWER_VERSION, "notes": "A test release", "pub_date": "2026-01-01T00:00:00Z",
                        "url": f"http://127.0.0.1:{port}/package", "signature": "bm90IGEgc2lnbmF0dXJl"}).encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                elif mode == "none":
                    self.send_response(204)
                    self.end_headers()
                else:
                    self.send_error(500)

            def log_message(self, format, *args):  # noqa: A002 - the base class's name
                feed.log.write(format % args + "\n")
                feed.log.flush()

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/updates/latest.json"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        run.servers.append(self)

    def set_mode(self, mode):
        with self.lock:
            self.mode = mode

    def asked(self):
        with self.lock:
            return len(self.requests)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# The cases, in order on one window.

def update_banner(w, feed):
    # The check at start finds the feed's newer release: the page offers it.
    w.wait_find(UPDATE_BANNER, timeout=120)
    w.painted()
    w.shot("update-offered")
    first = feed.requests[0]
    if first["path"] != "/updates/latest.json" or first["accept"] != "application/json" or \
            not (first["agent"] or "").startswith("ombrik-share-updater/"):
        raise TestFailure(f"the update check asked the feed {first}")
    # The feed fails when the user clicks "Update": the updater's text in the error line, and the
    # release still offered.
    feed.set_mode("error")
    asked = feed.asked()
    w.click(UPDATE_BANNER + "//button[normalize-space()='Update']")
    text = wait_until("the failed update's error line", lambda: w.alert(), timeout=60)
    w.painted()
    w.shot("update-failed")
    if not text.startswith(INVALID_RELEASE) or "500" not in text:
        raise TestFailure(f"a failing feed shows {text!r}")
    if feed.asked() <= asked:
        raise TestFailure("the button did not ask the feed")
    w.wait_find(UPDATE_BANNER + "//button[normalize-space()='Update']")
    w.check_output()
    # No update any more: the button's check answers null, the banner goes and the error line
    # with it, and the next snapshots do not bring the banner back.
    feed.set_mode("none")
    asked = feed.asked()
    w.click(UPDATE_BANNER + "//button[normalize-space()='Update']")
    wait_until("the update banner to go", lambda: not w.find(UPDATE_BANNER), timeout=60)
    if feed.asked() <= asked:
        raise TestFailure("the button did not ask the feed")
    time.sleep(2)
    w.painted()
    w.shot("update-none")
    if w.find(UPDATE_BANNER):
        raise TestFailure("the update banner came back with no update")
    w.no_alert()
    w.check_output()


def update_refused(w, feed):
    # The program's last run installed the feed's release and started again, but runs as another
    # version (the package was not the release the feed named): the banner still offers it, and
    # its button says why it is not installed again instead of downloading it once more.
    w.wait_find(UPDATE_BANNER, timeout=120)
    w.painted()
    w.shot("update-not-taken")
    w.click(UPDATE_BANNER + "//button[normalize-space()='Update']")
    text = wait_until("the refused update's error line", lambda: w.alert(), timeout=60)
    w.painted()
    w.shot("update-refused")
    if not text.startswith(f"update {NEWER_VERSION} was installed but the program runs as version "):
        raise TestFailure(f"a release that did not take shows {text!r}")
    if any(r["path"] == "/package" for r in feed.requests):
        raise TestFailure("the release that did not take was downloaded again")
    with open(w.log_path, errors="replace") as f:
        said = sum(f"update {NEWER_VERSION} was installed but" in line for line in f)
    if said != 1:
        raise TestFailure(f"the program's output said {said} times that the update did not take")
    # The feed offers nothing any more: the banner goes, and the error line with it.
    feed.set_mode("none")
    w.click(UPDATE_BANNER + "//button[normalize-space()='Update']")
    wait_until("the update banner to go", lambda: not w.find(UPDATE_BANNER), timeout=60)
    w.no_alert()
    w.check_output()


def chooser_cancel(w):
    w.click_button("Choose a folder")
    w.cancel_chooser()
    w.shot("chooser-cancelled")
    # Straight through the bridge too: the cancelled chooser answers null, not nothing.
    answer = {}

    def call():
        answer.update(w.bridge("choose_folder", {"directory": True, "multiple": False}))

    caller = threading.Thread(target=call)
    caller.start()
    w.cancel_chooser()
    caller.join(60)
    if answer != {"ok": None}:
        raise TestFailure(f"the cancelled chooser answered {answer}")
    time.sleep(1)
    w.no_alert()
    if registry(w).get("shares"):
        raise TestFailure("a cancelled chooser added a share")
    w.check_output()


def chooser_choose(w, folder):
    w.click_button("Choose a folder")
    w.choose_in_chooser(folder)
    name = os.path.basename(folder)
    w.wait_text("Invite someone")
    w.shot("share-added")
    w.no_alert()
    shares = registry(w).get("shares", [])
    if not any(s.get("path") == folder for s in shares):
        raise TestFailure(f"registry.json has no share of {folder}: {shares}")
    if name not in w.body_text():
        raise TestFailure(f"the personal view does not show {name}")
    w.check_output()


def nul_path(w, folder):
    # A path that holds a NUL names another folder for the system (the part before it): refused
    # as not found, and nothing shared.
    before = registry(w).get("shares", [])
    for command, args in (("add_share", {"path": folder + "\0/.."}),
                          ("family_add_share", {"path": folder + "\0/..", "family": "none"})):
        answer = w.bridge(command, args)
        # The whole text reaches the page, the part after the NUL too.
        if not (answer.get("err", "").startswith("folder not found: ")
                and answer["err"].endswith("/..: Invalid argument")):
            raise TestFailure(f"{command} of a path holding a NUL answered {answer}")
    after = registry(w).get("shares", [])
    if after != before:
        raise TestFailure(f"a path holding a NUL changed the shares: {after}")
    w.check_output()


def instance(w, port):
    w.tab("Settings")
    w.fill("//input[@id='instance']", "not an/address")
    w.click_button("Save")
    text = wait_until("the bad address's error", lambda: w.alert())
    w.shot("instance-bad")
    if not text.startswith(BAD_ADDRESS):
        raise TestFailure(f"a bad address shows {text!r}")
    address = f"127.0.0.1:{port}"
    w.fill("//input[@id='instance']", address)
    w.click_button("Save")
    expected = f"Instance set: https://{address}."
    wait_until("the instanceSaved notice", lambda: w.notice().startswith(expected), timeout=60)
    w.shot("instance-saved")
    w.no_alert()
    stored = registry(w)
    if stored.get("relays") != [f"https://{address}"] or stored.get("webapp") != f"https://{address}":
        raise TestFailure(f"registry.json holds {stored.get('relays')} {stored.get('webapp')}")
    w.check_output()


def reload_and_tray(w, run, folder):
    # The page reloads while its chooser is open: the answer has no page left to reach, and
    # goes nowhere.
    caller = threading.Thread(target=lambda: _ignore(lambda: w.bridge("choose_folder", {})))
    caller.start()
    w.chooser()
    w.driver.s("POST", "/refresh", {})
    w.wait_find("//nav[@role='tablist']")
    w.cancel_chooser()
    caller.join(60)
    time.sleep(1)
    w.shot("reloaded")
    w.no_alert()
    w.check_output()
    # Closed to the tray, then shown by a second start: the page is the same, and its calls are
    # still answered. (The window does not close while its chooser is open: GTK keeps a modal
    # dialog's parent from closing.)
    w.tab("Personal")

    def closed():
        # Closed again, as a user would, when a close right after the chooser's went unheard.
        subprocess.run([PROGRAMS["X_WINDOW"], "close-id", w.main_window], env=w.x_env(), check=True)
        try:
            wait_until("the window to hide", lambda: w.main_window not in w.x_window_ids(), timeout=5)
            return True
        except TestFailure:
            print("the window's close went unheard: closed again", flush=True)
            return False

    wait_until("the window to hide on close", closed, timeout=60, every=0)
    w.shot("closed-to-tray")
    env = {k: v for k, v in w.env.items() if k != "WEBKIT_INSPECTOR_SERVER"}
    env["DISPLAY"] = w.display
    second = subprocess.run([PROGRAMS["APP"]], env=env, capture_output=True, text=True, timeout=60)
    if second.returncode != 0:
        raise TestFailure(f"the second start ended with {second.returncode}: {second.stdout}{second.stderr}")
    wait_until("the second start to show the window", lambda: w.main_window in w.x_window_ids(), timeout=60)
    w.click_button("Choose a folder")
    w.choose_in_chooser(folder)
    wait_until("the second share in registry.json",
               lambda: any(s.get("path") == folder for s in registry(w).get("shares", [])), timeout=60)
    w.wait_text(os.path.basename(folder))
    w.shot("shown-again")
    w.no_alert()
    w.check_output()


# The least time between two reloads of the page after its process ended (GtkShell's
# kReloadGap): a page whose process ends again within it is loaded again once it has passed.
RELOAD_GAP = 10.0


def page_processes(w):
    """The pids of the program's page processes."""
    out = subprocess.run(["ps", "-o", "pid=,comm=", "--ppid", str(w.app.pid)],
                         capture_output=True, text=True, check=True).stdout
    return {int(line.split()[0]) for line in out.splitlines() if "WebProces" in line}


def page_loads(w):
    """How many times the program's log says the page loaded."""
    with open(w.log_path, errors="replace") as f:
        return sum(1 for line in f if "page chargée" in line)


def kill_pages(w):
    pages = page_processes(w)
    if not pages:
        raise TestFailure("no page process under the program")
    for pid in pages:
        os.kill(pid, signal.SIGKILL)
    return pages


def page_answers_again(w, what, timeout=60):
    """Waits until a new WebDriver session finds the page, whose bridge then answers."""
    # WebDriver ends its session with the page's process; a new one drives the new page.
    w.driver.stop()

    def session():
        try:
            w.driver.start()
            return w.find("//nav[@role='tablist']")
        except (OSError, WebDriverError):
            w.driver.stop()
            return None

    wait_until(what, session, timeout=timeout, every=1)
    w.driver.set_script_timeout(120_000)
    answer = w.bridge("snapshot")
    if "ok" not in answer or not isinstance(answer["ok"], dict):
        raise TestFailure(f"the new page's snapshot answered {answer}")


def page_crash(w):
    # The page's own process ends (a crash, the memory killer): the window loads its page again
    # rather than staying a picture of it that no click reaches.
    kill_pages(w)
    page_answers_again(w, "the page loaded again after its process ended")
    w.shot("page-process-replaced")
    w.check_output()


def page_crash_twice(w):
    # The page's process ends, then the one that replaced it, within seconds (a page that ends
    # its process at once): the window does not start the page over and over, yet loads it again
    # once the gap since the last reload has passed, and the page answers.
    loads = page_loads(w)
    first = kill_pages(w)
    killed_at = time.monotonic()
    w.driver.stop()
    # The new process is ended once it has loaded the page: one ended before it has told WebKit
    # its pid takes the whole program down with it, inside WebKit.
    wait_until("the page loaded in its new process", lambda: page_loads(w) > loads, timeout=30, every=0.05)
    second = page_processes(w) - first
    if not second:
        raise TestFailure("the page loaded again with no new page process")
    for pid in second:
        os.kill(pid, signal.SIGKILL)
    if time.monotonic() - killed_at >= RELOAD_GAP:
        raise TestFailure("the page's new process took longer than the gap to start: no second end within it")
    third = wait_until("the page started again after the gap",
                       lambda: page_processes(w) - first - second, timeout=60, every=0.1)
    started = time.monotonic() - killed_at
    if started < RELOAD_GAP - 0.5:
        raise TestFailure(f"the page was started again {started:.1f} s after its process first ended: within the gap")
    print(f"the page was started again {started:.1f} s after its process first ended (pids {sorted(third)})", flush=True)
    page_answers_again(w, "the page loaded again after the gap")
    w.shot("page-process-replaced-after-gap")
    w.check_output()


def _ignore(call):
    """Runs `call`; a call cut short by the page's reload is no failure."""
    try:
        call()
    except Exception:  # noqa: BLE001
        pass


def invite_and_guest(w, run, share_dir, file_name, ca_cert):
    w.tab("Personal")
    w.click_button("Invite someone")
    # A name with markup: the notification of the guest's visit shows it as text.
    w.fill("//form//input[starts-with(@id, 'name-')]", GUEST_NAME)
    w.click_button("Create link")
    field = w.wait_find("//input[@aria-label='Invitation link']")
    link = w.driver.property(field, "value")
    w.click_button("Copy link")
    w.wait_find(w.button("Copied"))
    w.shot("link-copied")
    copied = wait_until("the link in the clipboard", lambda: w.clipboard().strip())
    if copied != link:
        raise TestFailure(f"the clipboard holds {copied!r}, the page shows {link!r}")
    saved = os.path.join(run.root, "guest-" + file_name)
    guest_log = os.path.join(OUT_DIR, "guest.log")

    def visit():
        with open(guest_log, "w") as log:
            done = subprocess.run([PROGRAMS["TEST_GUEST"], copied, "--download", file_name, "--save", saved,
                                   "--trust", ca_cert, "--hold-ms", "2500"], stdout=log,
                                  stderr=subprocess.STDOUT, timeout=60)
        return done.returncode == 0

    wait_until("the guest's download", visit, timeout=180, every=1)
    if not filecmp.cmp(saved, os.path.join(share_dir, file_name), shallow=False):
        raise TestFailure("the guest's file differs from the shared one")
    wait_until("the notification of the guest's visit", lambda: notified(run, GUEST_NOTICE), timeout=60)
    if notified(run, GUEST_NAME):
        raise TestFailure("the notification's body carries the guest's name as markup")
    w.click_button("Close")
    wait_until("Last downloads to list the file",
               lambda: re.search(r"Last downloads[\s\S]*" + re.escape(file_name), w.body_text()), timeout=60)
    w.shot("last-downloads")
    w.no_alert()
    w.check_output()


def second_display(run):
    """A second X display of its own, for the second window."""
    read, write = os.pipe()
    process = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
                               pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    run.processes.append(process)
    number = b""
    with os.fdopen(read, "rb") as pipe:
        number = pipe.readline().strip()
    if not number:
        raise TestFailure("no second X display")
    return ":" + number.decode()


def make_directory(run):
    credential = os.path.join(run.root, "directory.key")
    with open(credential, "w") as f:
        f.write("window-test-credential\n")
    _, log = run.spawn("family-directory", [PROGRAMS["FAMILY_DIRECTORY"], "--state",
                                            os.path.join(run.root, "directory.kelm"), "--listen",
                                            "127.0.0.1:0", "--credential-file", credential])
    match = run.wait_line(log, r"family directory listening on (http://\S+)")
    return match.group(1), "window-test-credential"


def set_instance(w, port):
    w.tab("Settings")
    w.fill("//input[@id='instance']", f"127.0.0.1:{port}")
    w.click_button("Save")
    wait_until("the instanceSaved notice", lambda: w.notice().startswith("Instance set:"), timeout=60)
    w.no_alert()


def family_create_invite(a, folder):
    a.tab("Family & Friends")
    a.fill("//input[@id='family-group-name']", "Martin family")
    a.fill("//input[@id='family-my-name']", "Alice")
    a.click_button("Create the group")
    a.wait_text("Invite a loved one", timeout=60)
    a.shot("family-created")
    a.no_alert()
    if family_names(a) != ["Martin family"]:
        raise TestFailure(f"Alice's registry.json holds the groups {family_names(a)}")
    # A folder of Alice's, visible to the group.
    a.tab("Folders")
    a.click_button("Choose a folder")
    a.choose_in_chooser(folder)
    a.wait_text(os.path.basename(folder))
    a.shot("family-folder")
    a.no_alert()
    a.tab("Members")
    a.fill("//input[@aria-label='Their first name']", "Bob")
    a.click_button("Create the invitation")
    field = a.wait_find("//input[@aria-label='Invitation link']", timeout=60)
    link = a.driver.property(field, "value")
    a.shot("family-invitation")
    a.no_alert()
    a.check_output()
    return link


def family_join(b, link):
    b.tab("Family & Friends")
    b.paste("//input[@id='family-join-code']", link)
    wait_until("the invitation code taken from the link",
               lambda: b.driver.property(b.find("//input[@id='family-join-invite']"), "value"))
    b.click_button("Join")
    # The page goes on to the group's members, Alice the organizer among them.
    b.wait_find("//li[.//*[normalize-space()='Alice']][.//*[contains(normalize-space(), 'organizer')]]", timeout=60)
    if "Martin family" not in b.body_text():
        raise TestFailure("Bob's page does not show the group he joined")
    if family_names(b) != ["Martin family"]:
        raise TestFailure(f"Bob's registry.json holds the groups {family_names(b)}")
    b.shot("family-joined")
    b.no_alert()
    b.check_output()


def family_browse_download(b, run, folder, file_name):
    b.tab("Folders")
    browse = "//li[.//*[normalize-space()='Alice']]//button[normalize-space()='1 folder']"
    wait_until("Alice's folder in Bob's view", lambda: b.find(browse), timeout=120)
    b.click(browse)
    b.click(f"//button[.//*[normalize-space()={xpath_text(os.path.basename(folder))}] or "
            f"normalize-space()={xpath_text(os.path.basename(folder))}]", timeout=120)
    b.click(f"//button[@aria-label={xpath_text('Download : ' + file_name)} or "
            f"@aria-label={xpath_text('Download when available : ' + file_name)}]", timeout=60)
    downloads = b.env["XDG_DOWNLOAD_DIR"]

    def arrived():
        for top, _, files in os.walk(downloads):
            if file_name in files:
                path = os.path.join(top, file_name)
                if os.path.getsize(path) == os.path.getsize(os.path.join(folder, file_name)):
                    return path
        return None

    path = wait_until("the family download", arrived, timeout=120)
    if not filecmp.cmp(path, os.path.join(folder, file_name), shallow=False):
        raise TestFailure("the family download differs from Alice's file")
    b.shot("family-downloaded")
    b.no_alert()
    b.check_output()


def family_chat(run, a, b):
    b.tab("Personal")
    # The pointer off Bob's window: with no window manager, X gives the focus to the window
    # under the pointer, and a focused window gets no notification of a message.
    b.xdotool("mousemove", "1270", "890")
    a.tab("Messages")
    text = "Hello from <b>Alice</b> & co"
    box = a.wait_find("//textarea[starts-with(@aria-label, 'Message to everyone in')]")
    a.driver.type(box, text)
    a.click("//button[@aria-label='Send']")
    a.wait_text(text)
    a.shot("chat-sent")
    unread = "//button[@role='tab'][span[1][normalize-space()='Messages']]/span[2][normalize-space()='1']"
    wait_until("the unread count on Bob's Messages tab", lambda: b.find(unread), timeout=90)
    b.shot("chat-unread")
    # Bob's window is not the focused one: the message comes as a notification too, its text
    # escaped for the notification server.
    wait_until("the chat message's notification",
               lambda: notified(run, "Hello from &lt;b&gt;Alice&lt;/b&gt; &amp; co"), timeout=60)
    b.tab("Messages")
    b.wait_text(text)
    b.shot("chat-read")
    a.no_alert()
    b.no_alert()
    a.check_output()
    b.check_output()


def family_remove(a, b):
    a.tab("Family & Friends")
    a.tab("Members")
    a.click("//li[.//*[normalize-space()='Bob']]//button[normalize-space()='Remove']")
    a.click("//*[@role='dialog' or @role='alertdialog']//button[normalize-space()='Remove']")
    wait_until("Bob to leave Alice's member list",
               lambda: not a.find("//li[.//*[normalize-space()='Bob']]"), timeout=60)
    a.shot("family-removed")
    # Bob's computer learns it at its next look at the directory, or at once through the
    # "Refresh" of a member's folders.
    b.tab("Family & Friends")
    try:
        b.tab("Folders", timeout=30)
        b.click("//button[normalize-space()='1 folder']", timeout=30)
        b.click("//button[@aria-label='Refresh']", timeout=30)
    except (TestFailure, WebDriverError):
        pass  # the group went from the view before the click: what is awaited below

    def dropped():
        return "Martin family" not in b.body_text()

    wait_until("Bob's view to drop the group", dropped, timeout=180)
    wait_until("Bob's registry.json to drop the group", lambda: not family_names(b), timeout=60)
    b.shot("family-dropped")
    a.no_alert()
    b.no_alert()
    a.check_output()
    b.check_output()


def main():
    # GTK, X and their libraries keep allocations until the process ends: the sanitizer build of
    # the programs and tools would report them as leaks.
    asan = os.environ.get("ASAN_OPTIONS", "")
    os.environ["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "detect_leaks=0"
    os.makedirs(OUT_DIR, exist_ok=True)
    for old in os.listdir(OUT_DIR):
        os.remove(os.path.join(OUT_DIR, old))
    # JavaScriptCore is built without RTTI: when WebKit frees the program's JavaScript context,
    # idle for some seconds (while the page waits to be loaded again), the sanitizer build's own
    # copy of shared_ptr's release, which JavaScriptCore calls, cannot check the type of
    # JavaScriptCore's objects and would stop the program with a vptr report.
    suppressions = os.path.join(OUT_DIR, "ubsan-suppressions.txt")
    with open(suppressions, "w") as f:
        f.write("vptr:_M_release_last_use_cold\n")
    ubsan = os.environ.get("UBSAN_OPTIONS", "")
    os.environ["UBSAN_OPTIONS"] = (ubsan + ":" if ubsan else "") + f"suppressions={suppressions}"
    run = Run()
    try:
        run.spawn("notifications", ["/usr/lib/notification-daemon/notification-daemon"])
        _, run.monitor_log = run.spawn("notify-monitor", [
            "dbus-monitor", "--session",
            "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"])
        ca_cert, relay_port = make_relay(run)
        directory, credential = make_directory(run)
        env = run.home("alice")
        feed = UpdateFeed(run)
        env.update({"OMBRIK_TEST_RELAY_TRUST": ca_cert, "OMBRIK_DIRECTORY": directory,
                    "OMBRIK_DIRECTORY_KEY": credential, "OMBRIK_TEST_UPDATE_FEED": feed.url})
        share_dir = os.path.join(run.root, "alice", "Holiday photos")
        write_file(os.path.join(share_dir, "beach.bin"), 300_000, 1)
        w = run.window("alice", env, os.environ["DISPLAY"])
        w.painted()
        w.shot("start")
        print("case: the update banner, a failing feed then no update", flush=True)
        update_banner(w, feed)
        print("case: folder chooser, cancelled", flush=True)
        chooser_cancel(w)
        print("case: folder chooser, a folder chosen", flush=True)
        chooser_choose(w, share_dir)
        print("case: a path holding a NUL", flush=True)
        nul_path(w, share_dir)
        print("case: instance address, bad then the relay's", flush=True)
        instance(w, relay_port)
        print("case: invitation link, a guest through the TLS relay", flush=True)
        invite_and_guest(w, run, share_dir, "beach.bin", ca_cert)
        print("case: a reload and the tray while the chooser is open", flush=True)
        second_share = os.path.join(run.root, "alice", "Letters")
        write_file(os.path.join(second_share, "letter.bin"), 1000, 3)
        reload_and_tray(w, run, second_share)
        print("case: the page's process ends", flush=True)
        page_crash(w)
        print("case: a family group between two windows", flush=True)
        a = w
        bob_env = run.home("bob")
        bob_env.update({"OMBRIK_TEST_RELAY_TRUST": ca_cert, "OMBRIK_DIRECTORY": directory,
                        "OMBRIK_DIRECTORY_KEY": credential, "OMBRIK_TEST_UPDATE_FEED": feed.url})
        # Bob's last run installed the feed's release, which then ran as this version.
        os.makedirs(bob_env["OMBRIK_HOME"], mode=0o700)
        with open(os.path.join(bob_env["OMBRIK_HOME"], "update-installed.json"), "w") as f:
            json.dump({"version": NEWER_VERSION}, f)
        feed.set_mode("release")
        b = run.window("bob", bob_env, second_display(run))
        print("case: an installed release that runs as another version", flush=True)
        update_refused(b, feed)
        set_instance(b, relay_port)
        family_folder = os.path.join(run.root, "alice", "Family recipes")
        write_file(os.path.join(family_folder, "soup.bin"), 200_000, 2)
        link = family_create_invite(a, family_folder)
        family_join(b, link)
        family_browse_download(b, run, family_folder, "soup.bin")
        print("case: chat between the two windows", flush=True)
        family_chat(run, a, b)
        print("case: the organizer removes a member", flush=True)
        family_remove(a, b)
        # Long after the page's process last ended: the first end reloads at once.
        print("case: the page's process ends twice within seconds", flush=True)
        page_crash_twice(a)
        for window in run.windows:
            window.check_output()
        print("window bridge test passed", flush=True)
        return 0
    except (TestFailure, WebDriverError) as e:
        print(f"window bridge test: {e}", file=sys.stderr, flush=True)
        for window in run.windows:
            try:
                window.shot("failure")
            except Exception:  # noqa: BLE001 - the failure itself is what matters
                pass
            print(f"== {window.log_path}", file=sys.stderr)
            with open(window.log_path, errors="replace") as f:
                lines = [line for line in f if not POLLING.search(line)]
            print("".join(lines[-40:]), file=sys.stderr)
        return 1
    finally:
        run.close()


if __name__ == "__main__":
    sys.exit(main())
