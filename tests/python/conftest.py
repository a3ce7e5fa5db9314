# The project's own tests of the Python package: python/ and this directory on the path (the
# plugin itself is loaded with -p kqdevice.pytest_plugin, see scripts/test.sh).
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "..", "python"), HERE]

# The pytest runs these tests start of their own work in other directories: a build tree given
# relative to this one must reach them as the same tree.
if os.environ.get("KQ_BUILD_DIR"):
    os.environ["KQ_BUILD_DIR"] = os.path.abspath(os.environ["KQ_BUILD_DIR"])

import pytest  # noqa: E402

from kqdevice.device import Device, DeviceUnavailable  # noqa: E402
from kqdevice.settings import in_ci  # noqa: E402


@pytest.fixture
def device_possible():
    """Skips a test whose own pytest runs boot devices where none can run (fails it under
    CI=true), as the plugin does for a test that asks for a device."""
    try:
        Device().binary("devsim")
        if not os.access("/dev/fuse", os.R_OK | os.W_OK):
            raise DeviceUnavailable("/dev/fuse is not usable here")
    except DeviceUnavailable as why:
        (pytest.fail if in_ci() else pytest.skip)(f"no simulated device here: {why}")
