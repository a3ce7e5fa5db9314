"""The environment variables the package reads, each in one function here (the README's settings
table lists them). Read at each call, so that a test may change them as it goes."""

import os


def device_root():
    """DEVICE_ROOT: the directory that stands for the device's "/"; None when unset or empty."""
    return os.environ.get("DEVICE_ROOT") or None


def build_dir():
    """KQ_BUILD_DIR: the build tree whose programs run the device; None when unset or empty."""
    return os.environ.get("KQ_BUILD_DIR") or None


def in_ci():
    """CI=true: a device that cannot start here is a failure rather than a skip."""
    return os.environ.get("CI") == "true"
