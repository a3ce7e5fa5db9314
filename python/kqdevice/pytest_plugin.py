"""pytest plugin: a `device` fixture, a fresh simulated device per test (or one per module on
request), markers for its hardware variant and properties, and the device's journal and log in
the report of a test that failed.

Loaded by its entry point once the package is installed, or with `-p kqdevice.pytest_plugin`
from the checkout (with python/ on PYTHONPATH).

    @pytest.mark.variant(2)                      # the properties of sample variant 2
    @pytest.mark.properties({"persist.x": "1"})  # more properties, set before the services start
    def test_colour(device):
        assert device.leds.setRgbColor(26, 0xff8000)

    pytestmark = pytest.mark.device_scope("module")  # in a module: one device for all its tests

Where this machine cannot run a device (no FUSE, devsim not built) a test that needs one is
skipped with the reason; under CI=true it fails instead.
"""

import json
import os
import signal

import pytest

from .device import Device, DeviceError, DeviceUnavailable
from .settings import in_ci

_DEVICES = pytest.StashKey()
# The most journal entries and log lines a failed test's report shows (the latest ones).
REPORT_ENTRIES = 200


def pytest_addoption(parser):
    group = parser.getgroup("kqdevice", "simulated device")
    group.addoption("--kq-build", metavar="DIR", help="the build tree with bin/devsim (default: KQ_BUILD_DIR, "
                    "else the checkout's build/)")
    group.addoption("--kq-attach", metavar="ROOT", help="use the device that runs on ROOT for every test instead "
                    "of booting fresh ones")


def pytest_configure(config):
    config.addinivalue_line("markers", "variant(n): boot the device as sample hardware variant n (1, 2, 3)")
    config.addinivalue_line("markers", "properties(dict): properties set on the device before its services start")
    config.addinivalue_line("markers", "services(*names): start only these services (default: all three)")
    config.addinivalue_line("markers", "device_scope(scope): 'module' shares one device among a module's tests")
    # A stop by SIGTERM (a CI time-out) ends the run as Ctrl-C does: the fixtures' stops run.
    if signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
        def interrupt(signum, frame):
            raise KeyboardInterrupt(f"signal {signum}")
        try:
            signal.signal(signal.SIGTERM, interrupt)
        except ValueError:  # not the main thread
            pass


def _options(node):
    """The Device settings that the markers on the node (test, class or module) ask for."""
    options = {}
    variant = node.get_closest_marker("variant")
    if variant is not None:
        options["variant"] = variant.args[0]
    properties = {}
    for marker in reversed(list(node.iter_markers("properties"))):
        for argument in marker.args:
            properties.update(argument)
        properties.update(marker.kwargs)
    if properties:
        options["properties"] = properties
    services = node.get_closest_marker("services")
    if services is not None:
        options["services"] = list(services.args)
    return options


def _boot(request, node):
    config = request.config
    attach = config.getoption("kq_attach")
    if attach:
        return Device.attach(attach, build=config.getoption("kq_build"))
    try:
        return Device.boot(build=config.getoption("kq_build"), **_options(node))
    except DeviceUnavailable as why:
        if in_ci():
            pytest.fail(f"no simulated device here: {why}")
        pytest.skip(f"no simulated device here: {why}")


def _remember(item, device):
    if item is not None:
        item.stash.setdefault(_DEVICES, []).append(device)


@pytest.fixture(scope="module")
def module_device(request):
    """One device for every test of the module that asks for it; the module's markers apply."""
    device = _boot(request, request.node)
    yield device
    device.stop()


@pytest.fixture
def device(request):
    """A fresh simulated device for this test (devsim and the three services on a temporary
    root), stopped afterwards with nothing left behind; the module's device when the module is
    marked device_scope("module")."""
    scope = request.node.get_closest_marker("device_scope")
    if scope is not None and scope.args and scope.args[0] == "module":
        shared = request.getfixturevalue("module_device")
        _remember(request.node, shared)
        yield shared
        return
    fresh = _boot(request, request.node)
    _remember(request.node, fresh)
    yield fresh
    fresh.stop()


def _journal_text(device):
    entries = device.journal()
    shown = entries[-REPORT_ENTRIES:]
    # The entries' times are device ms since the start: the clock line says when that was (when
    # devsim still answers; the journal file outlives it).
    try:
        clock = device.clock_show()
        head = (f"(device started {clock.started.isoformat(timespec='milliseconds')}, clock at {clock.time} ms, "
                f"{'paused' if clock.paused else 'running'})\n")
    except DeviceError:
        head = ""
    if len(shown) < len(entries):
        head += f"({len(entries) - len(shown)} earlier entries left out)\n"
    return head + "\n".join(json.dumps(entry, separators=(",", ":")) for entry in shown)


def _log_text(device):
    lines = device.log_text().splitlines()
    shown = lines[-REPORT_ENTRIES:]
    head = f"({len(lines) - len(shown)} earlier lines left out)\n" if len(shown) < len(lines) else ""
    return head + "\n".join(shown)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if not report.failed:
        return
    for device in item.stash.get(_DEVICES, []):
        if device.root is None or not os.path.isdir(device.root):
            continue
        label = f" ({device.root})" if len(item.stash.get(_DEVICES, [])) > 1 else ""
        try:
            report.sections.append((f"device journal{label}", _journal_text(device)))
            report.sections.append((f"device log{label}", _log_text(device)))
        except Exception as error:  # a report must not fail for what it adds
            report.sections.append((f"device{label}", f"could not read the device: {error}"))
