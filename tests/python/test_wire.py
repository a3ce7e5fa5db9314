"""The Python client against the C++ `service` tool on one device, through a relay that records
both sides: for every row of the table the two make byte-identical requests (headers and
credentials included), get the same reply, and read it alike; the Python side's result is the
row's expectation."""

import os
import subprocess

import pytest

from kqdevice import HardwareInfo, Parcel, RgbLeds, ServiceException, Shell, TransactionFailed, transport
from kqdevice import parcel as P

from relay import Relay, parse_dump

pytestmark = [pytest.mark.device_scope("module"), pytest.mark.variant(1)]

L, H, S = RgbLeds, HardwareInfo, Shell
WRONG = "com.kq.rgbleds.IRgbLedsServiceX"
LONG_PATH = "/vendor/etc/leds/" + "x" * 40000  # a request of more than one record
# What sample variant 1 reports, which is also what it matches.
LIST_1 = ["wifi:kq-wlan-a1", "codec:kq-codec-c2", "internal_camera:kq-cam-8m", "usb_camera:null", "bt:kq-bt-a1",
          "lcd:kq-panel-480", "switch:kq-switch-s1", "emmc:kq-emmc-32g", "led_ic:is31fl3743a",
          "keyboard_ic:kq-keys-k1", "tp:kq-touch-t1 kq-touch-fw3"]


def strings(values):
    """The `service call` arguments of a String16 list."""
    out = ["i32", str(len(values))]
    for value in values:
        out += ["s16", value]
    return out


def raw(code, write=None, token=None):
    """A call whose request the row writes itself (arguments a typed proxy cannot send)."""
    def call(proxy):
        data = Parcel().write_interface_token(token or proxy.DESCRIPTOR)
        if write:
            write(data)
        return proxy.binder.transact(code, data)
    return call


def failed(status):
    return ("raises", TransactionFailed, status)


def exception(code):
    return ("raises", ServiceException, code)


# id, proxy, the tool's code and arguments, the Python call, what the Python call gives, the
# descriptor the relay tells the tool (a wrong token).
ROWS = [
    ("set-colour", L, "1 i32 26 i32 16744448", lambda p: p.setRgbColor(26, 0xff8000), True, None),
    ("get-colour", L, "6 i32 26", lambda p: p.getRgbColor(26), 0xff8000, None),
    ("set-brightness", L, "2 i32 26 i32 255", lambda p: p.setRgbBrightness(26, 255), True, None),
    ("get-brightness", L, "5 i32 26", lambda p: p.getRgbBrightness(26), 255, None),
    ("bad-id", L, "1 i32 200 i32 255", lambda p: p.setRgbColor(200, 255), False, None),
    ("negative-colour", L, "1 i32 27 i32 -1", lambda p: p.setRgbColor(27, -1), True, None),
    ("effect", L, "7 i32 26 i32 1 i32 255 i32 128 i32 3 i32 100", lambda p: p.setRgbEffect(26, 1, 255, 128, 3, 100),
     1, None),
    ("led-list", L, "8 i32 2 i32 1 i32 2 i32 255 i32 100", lambda p: p.setLedList([1, 2], 255, 100), True, None),
    ("load", L, "3 s16 /vendor/etc/leds/breathe_green.xml", lambda p: p.loadXmlFile("/vendor/etc/leds/breathe_green.xml"),
     0, None),
    ("load-long-path", L, "3 s16 " + LONG_PATH, lambda p: p.loadXmlFile(LONG_PATH), 0, None),
    ("stop", L, "4", lambda p: p.stopLampEffect(), 1, None),
    ("load-null", L, "3 i32 -1", lambda p: p.loadXmlFile(None), exception(P.EX_NULL_POINTER), None),
    ("colour-short", L, "1 i32 26", raw(1, lambda d: d.write_int32(26)), failed(P.NOT_ENOUGH_DATA), None),
    ("colour-no-arguments", L, "6", raw(6), failed(P.NOT_ENOUGH_DATA), None),
    ("led-list-null", L, "8 i32 -1 i32 1 i32 1", lambda p: p.setLedList(None, 1, 1), exception(P.EX_NULL_POINTER), None),
    ("led-list-short", L, "8 i32 3 i32 1", raw(8, lambda d: d.write_int32(3).write_int32(1)),
     failed(P.NOT_ENOUGH_DATA), None),
    ("led-wrong-token", L, "6 i32 26", raw(6, lambda d: d.write_int32(26), WRONG), failed(P.BAD_TYPE), WRONG),
    ("led-unknown-code", L, "99", raw(99), failed(P.UNKNOWN_TRANSACTION), None),
    ("led-ping", L, str(transport.PING_TRANSACTION), raw(transport.PING_TRANSACTION), None, None),
    ("hw-info", H, "1", lambda p: p.getHardwareInfo(), (True, LIST_1), None),
    ("hw-match", H, ["2"] + strings(LIST_1), lambda p: p.isMatchHardwareInfo(LIST_1), True, None),
    ("hw-mismatch", H, "2 i32 1 s16 wifi:other", lambda p: p.isMatchHardwareInfo(["wifi:other"]), False, None),
    ("hw-empty-list", H, "2 i32 0", lambda p: p.isMatchHardwareInfo([]), False, None),
    ("hw-null-list", H, "2 i32 -1", lambda p: p.isMatchHardwareInfo(None), exception(P.EX_NULL_POINTER), None),
    ("hw-null-item", H, "2 i32 1 i32 -1", lambda p: p.isMatchHardwareInfo([None]), exception(P.EX_NULL_POINTER), None),
    ("hw-short", H, "2", raw(2), failed(P.NOT_ENOUGH_DATA), None),
    ("hw-wrong-token", H, "1", raw(1, token="com.kq.Other"), failed(P.BAD_TYPE), "com.kq.Other"),
    ("hw-unknown-code", H, "3", raw(3), failed(P.UNKNOWN_TRANSACTION), None),
    ("shell-echo", S, ["1", "s16", "echo hi"], lambda p: p.executeCommand("echo hi"), (0, ["hi\n"]), None),
    ("shell-null", S, "1 i32 -1", lambda p: p.executeCommand(None), exception(P.EX_NULL_POINTER), None),
    ("shell-short", S, "1", raw(1), None, None),
    ("shell-wrong-token", S, "1 s16 true", raw(1, lambda d: d.write_string16("true"), "com.kq.Shell"),
     failed(P.BAD_TYPE), "com.kq.Shell"),
    ("shell-unknown-code", S, "2", raw(2), failed(P.UNKNOWN_TRANSACTION), None),
]


def test_rows_cover_every_method():
    called = {(row[1], (row[2].split() if isinstance(row[2], str) else row[2])[0]) for row in ROWS}
    for proxy in (L, H, S):
        for name in dir(proxy):
            code = getattr(getattr(proxy, name), "code", None)
            if code is not None:
                assert (proxy, str(code)) in called, f"{proxy.__name__}.{name} has no row"


@pytest.fixture(scope="module")
def relay(module_device, tmp_path_factory):
    relay = Relay(str(tmp_path_factory.mktemp("relay")), module_device.root, [p.DESCRIPTOR for p in (L, H, S)])
    yield relay
    relay.close()


def outcome_of(call, proxy):
    try:
        return call(proxy)
    except (TransactionFailed, ServiceException) as error:
        return error


@pytest.mark.parametrize("row", ROWS, ids=[row[0] for row in ROWS])
def test_python_and_service_tool_agree(device, relay, row):
    _, proxy_class, tool_arguments, call, expected, descriptor = row
    name = proxy_class.DESCRIPTOR
    relay.descriptors[name] = descriptor
    if isinstance(tool_arguments, str):
        tool_arguments = tool_arguments.split()

    tool = subprocess.Popen([device.binary("service"), "call", name, *tool_arguments],
                            env=dict(os.environ, DEVICE_ROOT=relay.root), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    output, errors = tool.communicate(timeout=60)
    assert tool.returncode == 0, errors
    # The tool asks for the descriptor first; the call is its last transaction.
    tool_exchanges = relay.take(name)
    assert [transport.parse_record(e.request.records[0]).word for e in tool_exchanges][:-1] == \
        [transport.INTERFACE_TRANSACTION]
    ours = tool_exchanges[-1]

    outcome = outcome_of(call, proxy_class(transport.Binder(name, relay.root, timeout=60)))
    python_exchanges = relay.take(name)
    assert len(python_exchanges) == 1
    theirs = python_exchanges[0]

    # Byte-identical requests, each record with its sender's credentials.
    assert theirs.request.records == ours.request.records
    assert len(ours.request.records) == (2 if row[0] == "load-long-path" else 1)
    assert ours.request.credentials == [(tool.pid, os.geteuid(), os.getegid())] * len(ours.request.records)
    assert theirs.request.credentials == [(os.getpid(), os.geteuid(), os.getegid())] * len(theirs.request.records)
    # The same reply, shown by the tool as the parcel Python read.
    assert theirs.reply == ours.reply
    word, _, data = transport.assemble(ours.reply, transport.KIND_REPLY)
    status = word - (1 << 32) if word >= 1 << 31 else word
    shown = data if status >= 0 else b""
    assert parse_dump(output) == shown

    if isinstance(outcome, transport.Reply):
        assert outcome == transport.Reply(status, shown)
        if expected is not None:
            assert outcome.status == expected[2]
    elif isinstance(expected, tuple) and expected and expected[0] == "raises":
        assert isinstance(outcome, expected[1]) and outcome.status == expected[2], outcome
    else:
        assert status == 0 and outcome == expected
