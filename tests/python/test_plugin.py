"""The pytest plugin as a user's run sees it, in runs of pytest of their own: the markers reach
the device, a failed test's report carries the device's journal and log, a module can share one
device, and whatever ends a test (a pass, a failure, SIGTERM, SIGKILL of the run) leaves no
process and no mount behind, and, short of SIGKILL, no device root."""

import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from kqdevice import wait_until

PYTHON_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python")

pytestmark = pytest.mark.usefixtures("device_possible")

USER_TESTS = '''
import json, os, time
import pytest

def note(device, **fields):
    with open(os.environ["KQ_NOTES"], "a") as out:
        out.write(json.dumps(dict(root=device.root, pids=device.pids(), **fields)) + "\\n")

@pytest.mark.variant(2)
@pytest.mark.properties({"persist.kq.answer": "42"})
def test_marked(device):
    note(device, index=device.getprop("ro.vendor.hardwareinfo_index"),
         answer=device.getprop("persist.kq.answer"))

def test_fails(device):
    assert device.leds.setRgbColor(26, 0xff8000)
    note(device)
    assert False, "failed on purpose"

def test_passes(device):
    note(device)
'''

SHARED_TESTS = '''
import json, os
import pytest

pytestmark = [pytest.mark.device_scope("module"), pytest.mark.variant(3)]

def note(device):
    with open(os.environ["KQ_NOTES"], "a") as out:
        out.write(json.dumps(dict(root=device.root, pids=device.pids())) + "\\n")

def test_one(device):
    note(device)

def test_two(device):
    assert device.getprop("ro.vendor.hardwareinfo_index") == "3"
    note(device)
'''

HANGING_TEST = '''
import json, os, time

def test_hangs(device):
    with open(os.environ["KQ_NOTES"], "a") as out:
        out.write(json.dumps(dict(root=device.root, pids=device.pids())) + "\\n")
    while True:  # until the run is stopped from outside
        time.sleep(0.05)
'''


ATTACHED_TEST = '''
def test_on_the_running_device(device):
    assert device.attached
    assert device.leds.setRgbColor(7, 0x0a0b0c)
'''


def start_run(tmp_path, source, *options):
    test_file = tmp_path / "test_user.py"
    test_file.write_text(textwrap.dedent(source))
    notes = tmp_path / "notes.jsonl"
    env = dict(os.environ, KQ_NOTES=str(notes),
               PYTHONPATH=os.pathsep.join([PYTHON_DIR, os.environ.get("PYTHONPATH", "")]))
    # As a run in a terminal: Ctrl-C is a KeyboardInterrupt even where this run was started
    # with SIGINT ignored (a background job of a script), which its children would inherit.
    arguments = ["-p", "kqdevice.pytest_plugin", "-p", "no:cacheprovider", "-q", "-rN", *options, str(test_file)]
    run = ("import signal, sys, pytest; signal.signal(signal.SIGINT, signal.default_int_handler); "
           f"sys.exit(pytest.main({arguments!r}))")
    process = subprocess.Popen([sys.executable, "-c", run], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
    return process, notes


def read_notes(notes):
    return [json.loads(line) for line in notes.read_text().splitlines()] if notes.exists() else []


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as status:
            return status.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def mounts_under(root):
    with open("/proc/self/mountinfo") as mounts:
        return [fields[4] for fields in (line.split() for line in mounts) if fields[4].startswith(root + "/")]


def assert_nothing_left(notes, root_removed=True):
    assert notes, "the run noted no device"
    for note in notes:
        wait_until(lambda: all(gone(pid) for pid in note["pids"]), what=f"the processes {note['pids']} to end")
        wait_until(lambda: not mounts_under(note["root"]), what=f"the mounts under {note['root']} to go")
        if root_removed:
            assert not os.path.exists(note["root"])


def test_markers_reach_the_device_and_a_failure_reports_its_journal_and_log(tmp_path):
    process, notes = start_run(tmp_path, USER_TESTS)
    output, _ = process.communicate(timeout=300)
    assert process.returncode == 1, output
    assert "2 passed" in output and "1 failed" in output, output
    noted = read_notes(notes)
    marked = next(note for note in noted if "index" in note)
    assert (marked["index"], marked["answer"]) == ("2", "42")
    # The failed test's report: its device's journal saw the write, its log the call.
    report = output[output.index("test_fails"):]
    assert "device journal" in report and '"writes":["1a ff8000"]' in report, output
    assert "(device started 20" in report and " ms, running)" in report, output
    assert "device log" in report and "setRgbColor:id=26" in report, output
    # A fresh device each test.
    assert len({note["root"] for note in noted}) == 3
    assert_nothing_left(noted)


def test_a_module_can_share_one_device(tmp_path):
    process, notes = start_run(tmp_path, SHARED_TESTS)
    output, _ = process.communicate(timeout=300)
    assert process.returncode == 0, output
    noted = read_notes(notes)
    assert len(noted) == 2 and noted[0]["root"] == noted[1]["root"]
    assert_nothing_left(noted)


def test_a_run_attached_to_a_device_leaves_it_running(tmp_path, device):
    process, _ = start_run(tmp_path, ATTACHED_TEST, "--kq-attach", device.root)
    output, _ = process.communicate(timeout=300)
    assert process.returncode == 0, output
    assert device.leds.getRgbColor(7) == 0x0a0b0c


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM, signal.SIGKILL], ids=["SIGINT", "SIGTERM", "SIGKILL"])
def test_a_stopped_run_leaves_nothing_behind(tmp_path, stop):
    process, notes = start_run(tmp_path, HANGING_TEST)
    try:
        noted = wait_until(lambda: read_notes(notes), what="the test to start on its device")
        process.send_signal(stop)
        process.communicate(timeout=60)
        # A killed run cannot remove its root: its children end (the kernel signals them when
        # their parent dies, and devsim unmounts as it stops), the root stays for whoever
        # cleans the temporary directory.
        assert_nothing_left(noted, root_removed=stop != signal.SIGKILL)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
        for note in read_notes(notes):
            # A root is removed once its devsim has unmounted, which it does as it stops.
            try:
                wait_until(lambda: not mounts_under(note["root"]), what="the mounts to go")
            finally:
                subprocess.run(["rm", "-rf", "--one-file-system", note["root"]])
