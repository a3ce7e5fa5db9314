"""`pip install ./python` without a package index, and the installed package on its own: its
pytest plugin loads by its entry point and boots a device for a test."""

import os
import subprocess
import sys
import textwrap

import pytest

from kqdevice.settings import in_ci

PYTHON_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python")

pytestmark = pytest.mark.usefixtures("device_possible")


def test_the_installed_package_runs_a_device_test_through_its_entry_point(tmp_path):
    if subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True).returncode != 0:
        (pytest.fail if in_ci() else pytest.skip)("pip is not installed (python3-pip)")
    target = tmp_path / "site"
    installed = subprocess.run([sys.executable, "-m", "pip", "install", "--no-index", "--no-cache-dir", "-q",
                                "--target", str(target), PYTHON_DIR], capture_output=True, text=True)
    assert installed.returncode == 0, installed.stdout + installed.stderr
    assert (target / "kqdevice" / "pytest_plugin.py").is_file()

    (tmp_path / "test_user.py").write_text(textwrap.dedent('''
        import kqdevice

        def test_through_the_installed_package(device):
            assert kqdevice.__file__.startswith(%r)
            assert device.leds.setRgbColor(3, 0x123456) is True
            assert device.leds.getRgbColor(3) == 0x123456
    ''' % str(target)))
    # Only the installed copy on the path (not the checkout's), and no -p: the entry point.
    env = {name: value for name, value in os.environ.items() if name != "PYTHONPATH"}
    env["PYTHONPATH"] = str(target)
    env.setdefault("KQ_BUILD_DIR", os.path.join(PYTHON_DIR, "..", "build"))
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_user.py"],
                         cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0 and "1 passed" in run.stdout, run.stdout + run.stderr
