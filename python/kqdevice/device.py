"""A simulated device for tests: devsim mounted on a fresh temporary device root with the three
services on it (as scripts/run.sh boots one), or a device that already runs (attach). It gives
the services' proxies, devsim's controls, journal, state and pixels, the services' log, the
properties and devsim's clock, and a stop that leaves nothing behind: no process, no mount, no
root, whatever ends the test (an exception, Ctrl-C; a killed test process takes its children with
it, the kernel sends them a signal)."""

import atexit
import collections
import ctypes
import datetime
import json
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import tty

from . import settings
from .services import HardwareInfo, RgbLeds, Shell
from .transport import Binder, check_service

# Every wait for an event that must come: far above what a loaded two-core machine needs.
DEFAULT_TIMEOUT = 40.0
# How long a reply may take before a call through the Device's proxies fails.
CALL_TIMEOUT = 60.0

SERVICES = {
    "rgb_leds_service": RgbLeds.DESCRIPTOR,
    "hardware_info_service": HardwareInfo.DESCRIPTOR,
    "shell_service": Shell.DESCRIPTOR,
}

# The properties of the sample hardware variants (vendor-sample/hardwareInfo.xml).
VARIANTS = {
    1: {"ro.vendor.hardwareinfo_index": "1", "ro.boot.dtbo_overlay_st": "storageId-0_FindIdOK_overlayId-5-OK"},
    2: {"ro.vendor.hardwareinfo_index": "2", "ro.boot.dtbo_overlay_st": "storageId-0_FindIdOK_overlayId-7-OK"},
    3: {"ro.vendor.hardwareinfo_index": "3", "ro.boot.dtbo_overlay_st": "storageId-1_FindIdOK_overlayId-11-OK"},
}


class DeviceError(Exception):
    """The device could not be started or did not do what was asked."""


class DeviceUnavailable(DeviceError):
    """This machine cannot run a simulated device (no FUSE, devsim not built): a reason to skip."""


class CtlError(DeviceError):
    """`devsim ctl` refused a command; `output` holds what it said."""

    def __init__(self, words, output, returncode):
        super().__init__(f"devsim ctl {' '.join(words)}: exit {returncode}: {output.strip()}")
        self.output = output
        self.returncode = returncode


class JournalEntry(dict):
    """One journal event: the JSON object, with its common fields as attributes: `seq`, `kind`
    and `time`, the device time of the event in whole milliseconds since devsim started (the
    device clock's, so a paused clock gives every event the same time; None on a line that has
    none)."""

    @property
    def seq(self):
        return self.get("seq")

    @property
    def kind(self):
        return self.get("kind")

    @property
    def time(self):
        return self.get("time")

    def matches(self, fields):
        return all(self.get(name) == value for name, value in fields.items())


LogLine = collections.namedtuple("LogLine", "time pid tid priority tag message")
# The device clock: `time` in ms since devsim started, whether it is `paused`, and when the
# device `started` in wall time (an aware datetime in UTC).
Clock = collections.namedtuple("Clock", "time paused started")
Pixel = collections.namedtuple("Pixel", "id shown chip")
Pixels = collections.namedtuple("Pixels", "leds status")

# MM-DD HH:MM:SS.mmm  PID  TID P TAG     : message
_LOG_LINE = re.compile(r"^(\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d) +(\d+) +(\d+) ([VDIWEFS?]) (.*?) *: (.*)$")


def parse_log(text, tag=None):
    """The logcat threadtime lines of the text (other lines are left out), of one tag when given."""
    lines = []
    for raw in text.splitlines():
        match = _LOG_LINE.match(raw.rstrip("\r"))
        if match is None:
            continue
        line = LogLine(match[1], int(match[2]), int(match[3]), match[4], match[5], match[6])
        if tag is None or line.tag == tag:
            lines.append(line)
    return lines


def parse_journal(text):
    """The events of a journal, parsed: its complete lines that are JSON objects (a line still
    being written is left out, and so is anything else)."""
    entries = []
    for line in text.split("\n")[:-1]:
        try:
            event = json.loads(line)
        except ValueError:
            continue
        if isinstance(event, dict):
            entries.append(JournalEntry(event))
    return entries


def parse_wall_time(text):
    """devsim's wall time text ("2027-01-03T01:40:04.123Z") as an aware datetime in UTC."""
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%f%z")


def parse_clock(text):
    """The Clock of `devsim ctl ROOT clock show`'s answer: "time 41 ms", "paused" or "running",
    "started <wall time>", a line each."""
    match = re.fullmatch(r"time (\d+) ms\n(paused|running)\nstarted (\S+)\n?", text)
    if match is None:
        raise DeviceError(f"devsim's clock answered {text!r}")
    return Clock(int(match[1]), match[2] == "paused", parse_wall_time(match[3]))


def _clock_time(answer):
    """The time of the answer "time 1541 ms" to a clock change."""
    match = re.fullmatch(r"time (\d+) ms\n?", answer)
    if match is None:
        raise DeviceError(f"devsim's clock answered {answer!r}")
    return int(match[1])


def duration_text(duration):
    """A duration as `clock step` takes it: a text such as "20ms", "1.5s" or "1min" goes as it
    is (devsim checks it); a number is milliseconds and a timedelta its length, each a whole
    number of milliseconds, as the device clock counts."""
    if isinstance(duration, str):
        return duration
    if isinstance(duration, datetime.timedelta):
        milliseconds = duration / datetime.timedelta(milliseconds=1)
    elif isinstance(duration, (int, float)) and not isinstance(duration, bool):
        milliseconds = duration
    else:
        raise TypeError(f"a duration is a text, milliseconds or a timedelta, not {duration!r}")
    if not float(milliseconds).is_integer() or milliseconds < 0:
        raise ValueError(f"the device clock steps by whole milliseconds, not {milliseconds!r}")
    return f"{int(milliseconds)}ms"


def parse_pixels(text):
    leds = {}
    status = []
    for line in text.splitlines():
        if line.startswith("status "):
            status.append(line[len("status "):])
            continue
        fields = line.split()
        if len(fields) == 3 and fields[0].isdigit():
            leds[int(fields[0])] = Pixel(int(fields[0]), int(fields[1], 16), int(fields[2], 16))
    return Pixels(leds, status)


def wait_until(check, timeout=DEFAULT_TIMEOUT, what="the condition", interval=0.01):
    """check()'s first true value, polled until the deadline; raises TimeoutError naming `what`."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def source_dir():
    """The checkout this package lives in (python/kqdevice/ inside it), or None when installed."""
    here = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    return here if os.path.isfile(os.path.join(here, "devsim", "README.md")) else None


def build_dir():
    """The build tree with bin/devsim: KQ_BUILD_DIR, else the checkout's build/, else None."""
    configured = settings.build_dir()
    if configured:
        return configured
    checkout = source_dir()
    if checkout and os.path.isdir(os.path.join(checkout, "build", "bin")):
        return os.path.join(checkout, "build")
    return None


def _mounted(path):
    with open("/proc/self/mountinfo") as mounts:
        return any(len(fields) > 4 and fields[4] == path for fields in (line.split() for line in mounts))


def _unmount(path):
    """Detaches the mount at the path (as root, else with fusermount3); whether none is left."""
    libc = ctypes.CDLL(None, use_errno=True)
    for _ in range(50):
        if not _mounted(path):
            return True
        if libc.umount2(path.encode(), 2) != 0:  # MNT_DETACH
            subprocess.run(["fusermount3", "-u", "-z", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if _mounted(path):
            time.sleep(0.02)
    return not _mounted(path)


_live = set()
_live_lock = threading.Lock()


def _stop_all():
    with _live_lock:
        devices = list(_live)
    for device in devices:
        device.stop()


atexit.register(_stop_all)


class _OutputPump:
    """Copies what the services print on their terminals into the log file, on a thread of its
    own, until each terminal's last writer is gone."""

    def __init__(self):
        self._outputs = {}  # terminal master -> log file
        self._lock = threading.Lock()
        self._thread = None
        self._stopping = False

    def add(self, master, log):
        with self._lock:
            self._outputs[master] = log
            if self._thread is None:
                self._thread = threading.Thread(target=self._run, name="kqdevice output", daemon=True)
                self._thread.start()

    def _run(self):
        while True:
            with self._lock:
                masters = list(self._outputs)
                stopping = self._stopping
                if not masters or stopping and not select.select(masters, [], [], 0)[0]:
                    self._thread = None
                    return
            ready, _, _ = select.select(masters, [], [], 0.05)
            for master in ready:
                try:
                    data = os.read(master, 65536)
                except OSError:  # EIO: every copy of the terminal's other side is closed
                    data = b""
                with self._lock:
                    log = self._outputs[master]
                    if data:
                        log.write(data)
                        log.flush()
                    else:
                        del self._outputs[master]
                        os.close(master)

    def finish(self):
        """Takes what is left (the services have ended) and stops."""
        with self._lock:
            self._stopping = True
            thread = self._thread
        if thread is not None:
            thread.join(5)
        with self._lock:
            for master in self._outputs:
                os.close(master)
            self._outputs.clear()
            self._stopping = False


class Device:
    """A simulated device.

    Device() prepares a fresh one on a temporary root (under TMPDIR) and start() boots it:
    devsim, the properties of `variant` and `properties`, then `services` (all three by default),
    each waited for until it answers. Use it as a context manager; stop() ends every process it
    started, unmounts and removes the root.

    Device.attach(root) (default DEVICE_ROOT) uses a device that runs already: nothing is
    started, and stop() leaves it running.
    """

    def __init__(self, *, variant=None, properties=None, services=None, boot_effect=None, build=None,
                 env=None, timeout=DEFAULT_TIMEOUT):
        if variant is not None and variant not in VARIANTS:
            raise DeviceError(f"no sample hardware variant {variant!r}; there are {sorted(VARIANTS)}")
        unknown = [name for name in services or [] if name not in SERVICES]
        if unknown:
            raise DeviceError(f"no service {', '.join(unknown)}; the device's services are {', '.join(SERVICES)}")
        self.build = build or build_dir()
        self.variant = variant
        self.properties = dict(VARIANTS[variant]) if variant is not None else {}
        if boot_effect is not None:
            self.properties["vendor.boot.led_effect"] = boot_effect
        self.properties.update(properties or {})
        self.service_names = list(SERVICES) if services is None else list(services)
        self.env = dict(env or {})
        self.timeout = timeout
        self.root = None
        self.attached = False
        self._devsim = None
        self._services = {}
        self._proxies = {}
        self._log_files = []
        self._pump = _OutputPump()

    @classmethod
    def boot(cls, **options):
        """A started fresh device (see Device)."""
        device = cls(**options)
        device.start()
        return device

    @classmethod
    def attach(cls, root=None, build=None):
        """The device that runs on `root` (default DEVICE_ROOT)."""
        root = root or settings.device_root()
        if not root:
            raise DeviceError("no device root to attach to: DEVICE_ROOT is not set")
        device = cls(build=build)
        device.root = os.path.abspath(root)
        device.attached = True
        if not os.path.isdir(os.path.join(device.root, "run", "devsim")):
            raise DeviceError(f"no device has run on {device.root}")
        return device

    def __enter__(self):
        if self.root is None:
            self.start()
        return self

    def __exit__(self, *_):
        self.stop()

    def __repr__(self):
        return f"Device(root={self.root!r}{', attached' if self.attached else ''})"

    # ---- paths and programs ---------------------------------------------------------------

    def path(self, device_path):
        """The host path of a device path ("/vendor/etc/x" -> "<root>/vendor/etc/x")."""
        return self.root + device_path

    def binary(self, name):
        if self.build:
            path = os.path.join(self.build, "bin", name)
            if os.access(path, os.X_OK):
                return path
        found = shutil.which(name)
        if found:
            return found
        raise DeviceUnavailable(f"{name} is not built: set KQ_BUILD_DIR to the build tree"
                                f"{' (' + self.build + ' has no bin/' + name + ')' if self.build else ''}")

    def _environment(self):
        return dict(os.environ, DEVICE_ROOT=self.root, **self.env)

    def _spawn(self, argv, output, death_signal, terminal=False):
        # A process group of its own (so that a stop reaches what it started too), in the test's
        # session; and the kernel's signal to it when the test process dies, so that nothing
        # outlives a killed test.
        setpriv = shutil.which("setpriv")
        if setpriv:
            argv = [setpriv, "--pdeathsig", death_signal, "--"] + argv
        log = open(output, "ab")
        self._log_files.append(log)
        stdout = log
        if terminal:
            # Standard output on a terminal, so that it is line-buffered as on a console; the
            # log itself (standard error) goes to the file directly, before the service replies.
            master, stdout = os.openpty()
            tty.setraw(stdout)
            self._pump.add(master, log)
        try:
            return subprocess.Popen(argv, env=self._environment(), stdin=subprocess.DEVNULL, stdout=stdout,
                                    stderr=log, process_group=0, close_fds=True)
        finally:
            if terminal:
                os.close(stdout)

    # ---- start and stop -------------------------------------------------------------------

    def start(self):
        if self.root is not None:
            raise DeviceError("this device has started already")
        if not os.access("/dev/fuse", os.R_OK | os.W_OK):
            raise DeviceUnavailable("/dev/fuse is not usable here")
        devsim = self.binary("devsim")
        self.root = tempfile.mkdtemp(prefix="kq-device-")
        with _live_lock:
            _live.add(self)
        try:
            os.chmod(self.root, 0o755)  # the services may run as other users
            os.makedirs(self.path("/run"), mode=0o755)
            self._devsim = self._spawn([devsim, self.root], self.path("/run/devsim.log"), "TERM")
            ready = self.path("/run/devsim/ready")
            wait_until(lambda: os.path.exists(ready) or self._devsim.poll() is not None, self.timeout,
                       "devsim to mount the device")
            if not os.path.exists(ready):
                raise DeviceError("devsim did not start: " + self._read(self.path("/run/devsim.log")).strip())
            self._write_properties()
            for name in self.service_names:
                self.start_service(name)
        except BaseException:
            self.stop()
            raise
        return self

    def _write_properties(self):
        if not self.properties:
            return
        store = self.path("/run/properties")
        temporary = store + ".tmp"
        with open(temporary, "w") as out:
            for name, value in self.properties.items():
                out.write(f"{name}={value}\n")
        os.chmod(temporary, 0o644)
        os.rename(temporary, store)

    def start_service(self, name):
        """Starts one of SERVICES and waits until it answers under its descriptor."""
        if name in self._services and self._services[name].poll() is None:
            raise DeviceError(f"{name} runs already")
        process = self._spawn([self.binary(name)], self.path("/run/device.log"), "KILL", terminal=True)
        self._services[name] = process
        descriptor = SERVICES[name]
        self._proxies.pop(descriptor, None)
        wait_until(lambda: check_service(descriptor, self.root) is not None or process.poll() is not None,
                   self.timeout, f"{name} to register")
        if process.poll() is not None:
            raise DeviceError(f"{name} ended at start (status {process.returncode}); log:\n{self.log_text()}")
        return process

    def stop_service(self, name, sig=signal.SIGTERM):
        """Stops one service (its process group) and waits until it is gone."""
        process = self._services.pop(name, None)
        if process is not None:
            self._end(process, sig, 3.0)

    @staticmethod
    def _end(process, sig, grace):
        if process.poll() is None:
            try:
                os.killpg(process.pid, sig)
            except ProcessLookupError:
                pass
            try:
                process.wait(grace)
            except subprocess.TimeoutExpired:
                pass
        # What it started is in its group; whatever is left of the group goes now.
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        process.wait()

    def stop(self):
        """Ends what this device started: the services (and what they started), then devsim,
        which unmounts; then any mount still there, and the root. A device it attached to runs
        on. Safe to call again."""
        if self.attached or self.root is None:
            return
        try:
            for name in list(self._services):
                self.stop_service(name)
            if self._devsim is not None:
                # devsim unmounts as it stops on SIGTERM; its group goes afterwards.
                if self._devsim.poll() is None:
                    self._devsim.send_signal(signal.SIGTERM)
                self._end(self._devsim, signal.SIGTERM, 10.0)
                self._devsim = None
            self._pump.finish()
            for log in self._log_files:
                log.close()
            self._log_files = []
            left = [mount for mount in (self.path("/sys"), self.path("/dev")) if not _unmount(mount)]
            if left:
                raise DeviceError(f"could not unmount {', '.join(left)}; the root is left there")
            shutil.rmtree(self.root, ignore_errors=True)
            if os.path.exists(self.root):
                # Something of another user inside: removed by a second walk that takes each entry.
                subprocess.run(["rm", "-rf", "--one-file-system", self.root], stderr=subprocess.DEVNULL)
        finally:
            with _live_lock:
                _live.discard(self)

    @property
    def running(self):
        return self.root is not None and (self.attached or (self._devsim is not None and self._devsim.poll() is None))

    def pids(self):
        """The pids of the processes this device started (devsim first), for tests of the stop."""
        processes = ([self._devsim] if self._devsim else []) + list(self._services.values())
        return [process.pid for process in processes]

    # ---- services -------------------------------------------------------------------------

    def service(self, descriptor):
        """The Binder of a service of this device (a fresh one once the last was found dead)."""
        binder = self._proxies.get(descriptor)
        if binder is None or not binder.alive:
            binder = self._proxies[descriptor] = Binder(descriptor, self.root, CALL_TIMEOUT)
        return binder

    @property
    def leds(self):
        return RgbLeds(self.service(RgbLeds.DESCRIPTOR))

    @property
    def hw(self):
        return HardwareInfo(self.service(HardwareInfo.DESCRIPTOR))

    @property
    def shell(self):
        return Shell(self.service(Shell.DESCRIPTOR))

    # ---- devsim ---------------------------------------------------------------------------

    def ctl(self, *words):
        """Runs `devsim ctl <root> WORDS...` (one string is split at blanks); its output.
        Raises CtlError when devsim refuses the command."""
        if len(words) == 1:
            words = tuple(words[0].split())
        done = subprocess.run([self.binary("devsim"), "ctl", self.root, *words], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, errors="replace")
        if done.returncode != 0:
            raise CtlError(words, done.stdout, done.returncode)
        return done.stdout

    def state(self):
        """devsim's `state`: LEDs, chips, buses, the rgbled device, failing opens (a dict)."""
        return json.loads(self.ctl("state"))

    def pixels(self):
        """What each LED shows now and what its chip registers light, with the status lines."""
        return parse_pixels(self.ctl("pixels"))

    def show(self):
        return self.ctl("show")

    # The device clock (devsim's: the effect player, pixels, state and the journal's times
    # follow it; the services' own timers stay on real time). Each change answers the device
    # time it leaves the clock at, in ms.

    def clock_pause(self):
        """Stops the device clock where it is; its time then (ms)."""
        return _clock_time(self.ctl("clock", "pause"))

    def clock_step(self, duration):
        """Moves the device clock on by `duration` (paused or running): "20ms", "1.5s", "1min",
        a number of milliseconds or a timedelta; its time afterwards (ms). CtlError for a
        duration devsim refuses."""
        return _clock_time(self.ctl("clock", "step", duration_text(duration)))

    def clock_resume(self):
        """Lets the device clock run on from where it stands; its time then (ms)."""
        return _clock_time(self.ctl("clock", "resume"))

    def clock_show(self):
        """The device clock now: Clock(time=ms, paused=bool, started=datetime in UTC)."""
        return parse_clock(self.ctl("clock", "show"))

    # ---- journal --------------------------------------------------------------------------

    @staticmethod
    def _read(path):
        try:
            with open(path, encoding="utf-8", errors="replace") as source:
                return source.read()
        except FileNotFoundError:
            return ""

    def journal(self, kind=None, since=0, **fields):
        """The journal's entries (the rotated part first), of one kind, after seq `since`, and
        with the given field values when asked."""
        text = self._read(self.path("/run/devsim/journal.jsonl.1")) + self._read(self.path("/run/devsim/journal.jsonl"))
        return [entry for entry in parse_journal(text)
                if (kind is None or entry.kind == kind) and (entry.seq or 0) > since and entry.matches(fields)]

    def journal_mark(self):
        """The seq of the last entry so far: wait_for_journal(since=mark) sees only newer ones."""
        entries = self.journal()
        return entries[-1].seq if entries else 0

    def clear_journal(self):
        self.ctl("journal", "clear")

    def wait_for_journal(self, kind=None, since=0, match=None, timeout=DEFAULT_TIMEOUT, **fields):
        """The first entry (after seq `since`) of the kind with those fields, for which `match`
        holds when given, waited for up to `timeout` seconds."""
        def find():
            for entry in self.journal(kind, since, **fields):
                if match is None or match(entry):
                    return entry
            return None
        return wait_until(find, timeout, f"a journal entry {kind or ''} {fields or ''}".rstrip())

    # ---- log ------------------------------------------------------------------------------

    def log_text(self):
        """The services' output as it is so far (<root>/run/device.log)."""
        return self._read(self.path("/run/device.log"))

    def log_mark(self):
        """The size of the log now: log(since=mark) and wait_for_log(since=mark) see only later
        lines."""
        try:
            return os.path.getsize(self.path("/run/device.log"))
        except FileNotFoundError:
            return 0

    def log(self, tag=None, since=0):
        """The services' log lines (logcat threadtime), of one tag when given. A service writes
        each line before it replies, so the lines of a call are there once the call returned."""
        return parse_log(self.log_text()[since:], tag)

    def wait_for_log(self, message=None, tag=None, since=0, contains=None, timeout=DEFAULT_TIMEOUT):
        """The first log line (after offset `since`) of the tag with exactly this message, or
        containing `contains`, waited for up to `timeout` seconds."""
        def find():
            for line in self.log(tag, since):
                if (message is None or line.message == message) and (contains is None or contains in line.message):
                    return line
            return None
        return wait_until(find, timeout, f"a log line {tag or ''} {message or contains or ''}".rstrip())

    # ---- properties -----------------------------------------------------------------------

    def setprop(self, name, value):
        """`setprop NAME VALUE` on the device (its rules apply: ro.* only once); raises
        DeviceError with the tool's message when it refuses."""
        done = subprocess.run([self.binary("setprop"), name, str(value)], env=self._environment(),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            raise DeviceError(f"setprop {name} {value}: {done.stdout.strip()}")

    def getprop(self, name=None, default=""):
        """`getprop NAME` (its value, or `default` when unset); without a name, every property
        as a dict."""
        if name is None:
            done = subprocess.run([self.binary("getprop")], env=self._environment(), stdout=subprocess.PIPE, text=True)
            return dict(re.findall(r"^\[(.*?)\]: \[(.*)\]$", done.stdout, re.M))
        done = subprocess.run([self.binary("getprop"), name], env=self._environment(), stdout=subprocess.PIPE,
                              text=True)
        value = done.stdout.rstrip("\n")
        return value if value else default
