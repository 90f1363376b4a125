"""The real window of the program, driven as a user drives it, for the window tests.

A `Window` starts the program on an X display with automation allowed (OMBRIK_TEST_AUTOMATION)
and WebKit's inspector server on a loopback port, and connects WebKitWebDriver to it: the page is
read and clicked through WebDriver, the GTK folder chooser is typed into through X (xdotool).
Every step's screen is kept as a PNG, and the program's output (its log and the page's console)
must never hold a critical line or a JSON parse error.
"""

import http.client
import json
import os
import re
import socket
import subprocess
import time
import zlib

# What must never appear in the program's output.
FORBIDDEN = re.compile(r"CRITICAL|JSON Parse error")


class TestFailure(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The waits are long: CI runs every test at once, the sanitizer build among them.
def wait_until(what, check, timeout=60.0, every=0.2):
    """Calls `check` until it gives a true value, which is returned; fails after `timeout`."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = check()
            if value:
                return value
        except WebDriverError as e:
            last_error = e
        if time.monotonic() > deadline:
            raise TestFailure(f"timed out waiting for {what}" + (f" ({last_error})" if last_error else ""))
        time.sleep(every)


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.error = error


class WebDriver:
    """A W3C WebDriver session through http.client."""

    def __init__(self, port):
        self.port = port
        self.session = None

    def call(self, method, path, body=None, timeout=60):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            data = None if body is None else json.dumps(body)
            headers = {"Content-Type": "application/json"} if data is not None else {}
            connection.request(method, path, body=data, headers=headers)
            response = connection.getresponse()
            answer = json.loads(response.read() or b"{}")
        finally:
            connection.close()
        value = answer.get("value")
        if response.status != 200:
            value = value or {}
            raise WebDriverError(response.status, value.get("error"), value.get("message"))
        return value

    def start(self):
        value = self.call("POST", "/session", {"capabilities": {"alwaysMatch": {}}})
        self.session = value["sessionId"]

    def stop(self):
        if self.session is not None:
            try:
                self.call("DELETE", f"/session/{self.session}", timeout=10)
            except (OSError, WebDriverError):
                pass
            self.session = None

    def s(self, method, path, body=None, timeout=60):
        return self.call(method, f"/session/{self.session}{path}", body, timeout)

    def find_all(self, xpath):
        found = self.s("POST", "/elements", {"using": "xpath", "value": xpath})
        return [next(iter(e.values())) for e in found]

    def text(self, element):
        return self.s("GET", f"/element/{element}/text")

    def click(self, element):
        self.s("POST", f"/element/{element}/click", {})

    def clear(self, element):
        self.s("POST", f"/element/{element}/clear", {})

    def type(self, element, text):
        self.s("POST", f"/element/{element}/value", {"text": text})

    def property(self, element, name):
        return self.s("GET", f"/element/{element}/property/{name}")

    def execute(self, script, args=(), timeout=60):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)}, timeout)

    def execute_async(self, script, args=(), timeout=120):
        return self.s("POST", "/execute/async", {"script": script, "args": list(args)}, timeout)

    def set_script_timeout(self, ms):
        self.s("POST", "/timeouts", {"script": ms})


class Window:
    """One running program, its display and its WebDriver session."""

    def __init__(self, name, env, display, out_dir, programs):
        self.name = name
        self.env = dict(env)
        self.display = display
        self.out_dir = out_dir
        self.programs = programs
        self.log_path = os.path.join(out_dir, f"{name}.log")
        self.app = None
        self.driver_process = None
        self.driver = None
        self.step = 0
        self.main_window = None

    # The program and its driver.
    def start(self):
        inspector = free_port()
        env = dict(self.env)
        env.update({
            "DISPLAY": self.display,
            "OMBRIK_TEST_AUTOMATION": "1",
            "WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{inspector}",
        })
        self.log = open(self.log_path, "w")
        self.app = subprocess.Popen([self.programs["APP"]], env=env, stdout=self.log,
                                    stderr=subprocess.STDOUT)
        wait_until(f"{self.name}'s window", lambda: self.x_window_ids(), timeout=180)
        self.main_window = self.x_window_ids()[0]
        port = free_port()
        self.driver_log = open(os.path.join(self.out_dir, f"{self.name}-webdriver.log"), "w")
        self.driver_process = subprocess.Popen(
            ["WebKitWebDriver", f"--port={port}", f"--target=127.0.0.1:{inspector}"],
            env=env, stdout=self.driver_log, stderr=subprocess.STDOUT)
        self.driver = WebDriver(port)

        def connect():
            try:
                self.driver.start()
                return True
            except (OSError, WebDriverError):
                return False

        wait_until(f"{self.name}'s WebDriver session", connect, timeout=120, every=0.5)
        self.driver.set_script_timeout(120_000)
        wait_until(f"{self.name}'s page", lambda: self.find("//nav[@role='tablist']"), timeout=120)

    def stop(self):
        if self.driver is not None:
            self.driver.stop()
        for process in (self.driver_process, self.app):
            if process is not None and process.poll() is None:
                process.terminate()
                try:
                    process.wait(30)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        if self.app is not None:
            self.log.close()
            self.driver_log.close()

    def check_output(self):
        """Fails on a forbidden line in the program's output, or on its end."""
        with open(self.log_path, errors="replace") as f:
            for line in f:
                if FORBIDDEN.search(line):
                    raise TestFailure(f"{self.name}'s output: {line.strip()}")
        if self.app.poll() is not None:
            raise TestFailure(f"{self.name}'s program ended with {self.app.returncode}")

    def shot(self, label):
        """Keeps the whole screen of the display as a numbered PNG."""
        self.step += 1
        path = os.path.join(self.out_dir, f"{self.name}-{self.step:02d}-{label}.png")
        subprocess.run([self.programs["SCREENSHOT"], path], env={**os.environ, "DISPLAY": self.display},
                       check=False)

    def painted(self, timeout=60):
        """Waits until the display shows the page, whose first frames come some seconds after it
        is ready, and until its latest change is drawn: for a screenshot of what the page holds."""
        wait_until(f"{self.name}'s window to show the page", self._shows_page, timeout, every=0.5)
        self.driver.execute_async(
            "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        time.sleep(0.3)

    def _shows_page(self):
        # Blank, the window is one colour: its PNG's top rows then hold only a few byte values.
        path = os.path.join(self.out_dir, f".{self.name}-probe.png")
        subprocess.run([self.programs["SCREENSHOT"], path], env=self.x_env(), check=False)
        try:
            with open(path, "rb") as f:
                data = f.read()
            os.remove(path)
        except OSError:
            return False
        try:
            chunks, at = [], 8
            while at + 8 <= len(data):
                size = int.from_bytes(data[at:at + 4], "big")
                chunks.append((data[at + 4:at + 8], data[at + 8:at + 8 + size]))
                at += 12 + size
            header = chunks[0][1]
            width, channels = int.from_bytes(header[0:4], "big"), 4 if header[9] == 6 else 3
            rows = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
        except (IndexError, zlib.error):
            return False  # a screenshot cut short
        return len(set(rows[:200 * (1 + channels * width)])) > 64

    # The page.
    def find(self, xpath):
        found = self.driver.find_all(xpath)
        return found[0] if found else None

    def wait_find(self, xpath, timeout=60):
        return wait_until(xpath, lambda: self.find(xpath), timeout)

    def click(self, xpath, timeout=60):
        element = self.wait_find(xpath, timeout)
        self.driver.click(element)
        return element

    def button(self, text):
        return f"//button[normalize-space()={xpath_text(text)}]"

    def click_button(self, text, timeout=60):
        return self.click(self.button(text), timeout)

    def tab(self, label, timeout=60):
        # A tab's label is its text, or its first span when a count follows it.
        text = xpath_text(label)
        self.click(f"//button[@role='tab'][normalize-space()={text} or span[1][normalize-space()={text}]]", timeout)

    def fill(self, xpath, text):
        element = self.wait_find(xpath)
        self.driver.clear(element)
        self.driver.type(element, text)
        return element

    def alert(self):
        """The page's red error line, or ''."""
        element = self.find("//p[@role='alert']")
        return self.driver.text(element) if element else ""

    def notice(self):
        element = self.find("//p[@aria-live='polite']")
        return self.driver.text(element) if element else ""

    def body_text(self):
        return self.driver.execute("return document.body.innerText;")

    def wait_text(self, text, timeout=60):
        wait_until(f"{text!r} on {self.name}'s page", lambda: text in self.body_text(), timeout)

    def no_alert(self):
        text = self.alert()
        if text:
            raise TestFailure(f"{self.name}'s page shows the error {text!r}")

    def bridge(self, command, args=None):
        """Calls a command through the page's bridge; {'ok': answer} or {'err': text}."""
        script = """
            const [command, args, done] = arguments;
            window.__OMBRIK_BRIDGE__.invoke(command, args).then(
              (answer) => done({ ok: answer === undefined ? '<undefined>' : answer }),
              (error) => done({ err: String(error) }));
        """
        return self.driver.execute_async(script, [command, args or {}])

    # X input.
    def x_env(self):
        return {**os.environ, "DISPLAY": self.display}

    def xdotool(self, *args, check=True):
        done = subprocess.run(["xdotool", *args], env=self.x_env(),
                              capture_output=True, text=True)
        if check and done.returncode != 0:
            raise TestFailure(f"xdotool {' '.join(args)}: {done.stderr.strip()}")
        return done.stdout

    def x_window_ids(self):
        out = self.xdotool("search", "--onlyvisible", "--name", "^Ombrik Share$", check=False)
        return [line for line in out.split() if line]

    def chooser(self, timeout=60):
        """The folder chooser's X window, once it is shown."""
        def shown():
            ids = [i for i in self.x_window_ids() if i != self.main_window]
            return ids[0] if ids else None
        return wait_until(f"{self.name}'s folder chooser", shown, timeout)

    def chooser_gone(self, timeout=60):
        wait_until(f"{self.name}'s folder chooser to close",
                   lambda: not [i for i in self.x_window_ids() if i != self.main_window], timeout)

    def choose_in_chooser(self, folder):
        """Types the folder's path into the shown chooser and opens it."""
        window = self.chooser()
        self.xdotool("windowfocus", "--sync", window)
        time.sleep(0.5)
        # Out of the recent files first (alt+Home: the home folder), where the chooser takes a
        # folder from the list alone and not from the typed location.
        self.xdotool("key", "--clearmodifiers", "alt+Home")
        time.sleep(0.5)
        self.xdotool("key", "--clearmodifiers", "ctrl+l")
        time.sleep(0.5)
        self.xdotool("type", "--delay", "20", folder)
        time.sleep(0.5)
        self.shot("chooser-typed")
        self.xdotool("key", "Return")
        self.chooser_gone()

    def cancel_chooser(self):
        window = self.chooser()
        self.xdotool("windowfocus", "--sync", window)
        time.sleep(0.5)
        self.shot("chooser-open")
        self.xdotool("key", "Escape")
        self.chooser_gone()

    def paste(self, xpath, text):
        """Puts `text` on the display's clipboard and pastes it into the field with ctrl+v."""
        subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=text, text=True, check=True,
                       env={**os.environ, "DISPLAY": self.display}, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        wait_until("the clipboard to hold the text", lambda: self.clipboard() == text, timeout=10)
        element = self.wait_find(xpath)
        self.driver.clear(element)
        self.driver.click(element)
        self.driver.type(element, "\ue009v\ue000")
        return element

    def clipboard(self):
        done = subprocess.run(["xclip", "-selection", "clipboard", "-o"],
                              env={**os.environ, "DISPLAY": self.display}, capture_output=True,
                              text=True, timeout=10)
        return done.stdout if done.returncode == 0 else ""


def xpath_text(text):
    """`text` as an XPath string literal."""
    if "'" not in text:
        return f"'{text}'"
    if '"' not in text:
        return f'"{text}"'
    parts = text.split("'")
    return "concat(" + ", \"'\", ".join(f"'{p}'" for p in parts) + ")"

