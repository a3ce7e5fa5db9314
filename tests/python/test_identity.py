"""Who calls is what the kernel says: a Python client in a process of uid 2000 is refused by the
shell service, one of uid 1000 is served, and a connection made before a process changed its uid
is not used after it (the service would take the call as the old uid's). The processes of other
uids are forked children of this test, which runs as root."""

import json
import os

import pytest

from kqdevice import Binder, Shell, TransactionFailed
from kqdevice.settings import in_ci

pytestmark = pytest.mark.services("shell_service")


def call_as(uid, root, call_first):
    """Runs executeCommand("echo hi") in a child that switched to `uid` (after one call as root
    on the same Binder when `call_first`); what it got, as the child reports it."""
    reading, writing = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.close(reading)
            shell = Shell(Binder(Shell.DESCRIPTOR, root, timeout=60))
            if call_first:
                shell.executeCommand("true")
            os.setgroups([])
            os.setresgid(uid, uid, uid)
            os.setresuid(uid, uid, uid)
            try:
                outcome = {"result": list(shell.executeCommand("echo hi"))}
            except TransactionFailed as error:
                outcome = {"status": error.status}
            os.write(writing, json.dumps(outcome).encode())
        finally:
            os._exit(0)
    os.close(writing)
    with os.fdopen(reading) as answer:
        text = answer.read()
    os.waitpid(child, 0)
    return json.loads(text) if text else {"child": "reported nothing"}


@pytest.mark.parametrize("uid, call_first, expected", [
    (2000, False, {"status": -1}),
    (1000, False, {"result": [0, ["hi\n"]]}),
    (2000, True, {"status": -1}),
    (1000, True, {"result": [0, ["hi\n"]]}),
], ids=["shell-refused", "system-served", "shell-after-root-call-refused", "system-after-root-call-served"])
def test_the_shell_service_serves_by_the_callers_uid(device, uid, call_first, expected):
    if os.geteuid() != 0:
        pytest.fail("switching to other uids needs root") if in_ci() else \
            pytest.skip("switching to other uids needs root")
    assert call_as(uid, device.root, call_first) == expected
