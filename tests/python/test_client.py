"""The Python client against a fake service that answers as the table says: replies of several
records, replies that break the framing, a service that goes away, failed transactions; and the
socket directories it refuses to trust."""

import os
import socket
import threading

import pytest

from kqdevice import Binder, DeadObject, TransportError, transport
from kqdevice import parcel as P

NAME = "com.kq.test.IFake"
LARGE = bytes(i % 253 for i in range(200_000))


def reply(word, data):
    return transport.records(transport.KIND_REPLY, word, 0, data)


# What the fake service sends back for each transaction it receives.
ANSWERS = {
    "one record": lambda: reply(0, b"\x2a\x00\x00\x00"),
    "several records": lambda: reply(0, LARGE),
    "failed with bytes": lambda: reply(0xffffffb6, b"\x01\x00\x00\x00"),
    "wrong magic": lambda: [b"XQBD" + reply(0, b"")[0][4:]],
    "transaction kind": lambda: transport.records(transport.KIND_TRANSACTION, 0, 0, b""),
    "short size": lambda: [reply(0, b"\x00" * 8)[0][:-4]],
    "cut off": lambda: reply(0, LARGE)[:2],
    "closed": lambda: [],
}


@pytest.fixture
def fake(tmp_path):
    directory = tmp_path / "run" / "binder"
    directory.mkdir(parents=True)
    for path in (tmp_path, tmp_path / "run", directory):
        path.chmod(0o755)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    listener.bind(str(directory / NAME))
    listener.listen(4)
    state = {"answer": None, "received": []}

    def serve():
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            with connection:
                state["received"].append(connection.recv(transport.MAX_RECORD_SIZE))
                for record in ANSWERS[state["answer"]]():
                    connection.sendmsg([record])
    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield str(tmp_path), state
    listener.shutdown(socket.SHUT_RDWR)
    listener.close()
    thread.join(5)


@pytest.mark.parametrize("answer, expected", [
    ("one record", transport.Reply(0, b"\x2a\x00\x00\x00")),
    ("several records", transport.Reply(0, LARGE)),
    ("failed with bytes", transport.Reply(P.UNKNOWN_TRANSACTION, b"")),
    ("wrong magic", P.FAILED_TRANSACTION),
    ("transaction kind", P.FAILED_TRANSACTION),
    ("short size", P.FAILED_TRANSACTION),
    ("cut off", P.DEAD_OBJECT),
    ("closed", P.DEAD_OBJECT),
])
def test_replies_are_read_or_refused_as_the_cpp_client_does(fake, answer, expected):
    root, state = fake
    state["answer"] = answer
    binder = Binder(NAME, root, timeout=30)
    if isinstance(expected, transport.Reply):
        assert binder.transact(1, b"\x07\x00\x00\x00") == expected
    else:
        with pytest.raises(TransportError) as error:
            binder.transact(1, b"\x07\x00\x00\x00")
        assert error.value.status == expected
        if expected == P.DEAD_OBJECT:
            assert not binder.alive and isinstance(error.value, DeadObject)
    assert state["received"][0] == transport.records(transport.KIND_TRANSACTION, 1, 0, b"\x07\x00\x00\x00")[0]


def test_a_parcel_above_one_mib_is_not_sent(fake):
    root, state = fake
    with pytest.raises(TransportError) as error:
        Binder(NAME, root).transact(1, bytes(transport.MAX_PARCEL_SIZE + 4))
    assert error.value.status == P.FAILED_TRANSACTION and state["received"] == []


@pytest.mark.parametrize("change, why", [
    (lambda root: os.chmod(os.path.join(root, "run", "binder"), 0o777), "may be written by other users"),
    (lambda root: os.chmod(os.path.join(root, "run"), 0o775), "may be written by other users"),
    (lambda root: (os.rename(os.path.join(root, "run", "binder"), os.path.join(root, "elsewhere")),
                   os.symlink(os.path.join(root, "elsewhere"), os.path.join(root, "run", "binder"))),
     "is a symbolic link"),
])
def test_a_socket_directory_others_could_have_changed_is_not_trusted(fake, change, why):
    root, state = fake
    state["answer"] = "one record"
    change(root)
    with pytest.raises(TransportError, match=why) as error:
        Binder(NAME, root).transact(1)
    assert error.value.status == P.FAILED_TRANSACTION and state["received"] == []


def test_no_socket_directory_is_no_service(tmp_path):
    with pytest.raises(DeadObject):
        Binder(NAME, str(tmp_path)).transact(1)
    assert transport.check_service(NAME, str(tmp_path)) is None
