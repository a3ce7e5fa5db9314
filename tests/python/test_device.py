"""Device: what a test reads from the simulated device (journal, log, pixels, state, properties),
its waits, its controls and their errors, a service that goes and comes back, and attaching to a
device that runs already."""

import os
import threading

import pytest

from kqdevice import FLAG_ONEWAY, CtlError, DeadObject, Device, DeviceError, Reply, RgbLeds, parse_journal, parse_log


def test_journal_entries_are_waited_for_after_a_mark(device):
    mark = device.journal_mark()
    device.ctl("chip 1-0020 off")
    entry = device.wait_for_journal(kind="ctl", since=mark, cmd="chip 1-0020 off")
    assert entry.seq > mark and entry.kind == "ctl"
    assert device.journal(kind="ctl", since=entry.seq) == []
    with pytest.raises(TimeoutError, match="journal entry ctl"):
        device.wait_for_journal(kind="ctl", since=entry.seq, timeout=0.2)


def test_a_refused_control_raises_with_devsims_message(device):
    with pytest.raises(CtlError) as error:
        device.ctl("chip 9-0099 off")
    assert error.value.returncode == 1 and error.value.output.strip()


def test_a_call_shows_in_the_log_the_pixels_and_the_state(device):
    assert device.leds.stopLampEffect() == 1  # the boot effect, which covers the LEDs' own colours
    mark = device.log_mark()
    assert device.leds.setRgbColor(26, 0xff8000) and device.leds.setRgbBrightness(26, 255)
    line = device.wait_for_log("setRgbColor:id=26,reg=16744448", tag="rgbLedsService", since=mark)
    assert line.priority == "I" and line.pid > 0
    assert [entry.message for entry in device.log("rgbLedsService", since=mark)][:2] == \
        ["setRgbColor:id=26,reg=16744448", "setRgbBrightness:id=26,reg=255"]
    assert device.pixels().leds[26].shown == 0xff8000
    led = device.state()["leds"][25]
    assert (led["id"], led["color"], led["brightness"], led["shown"]) == (26, 0xff8000, 255, "ff8000")


def test_properties_follow_the_tools_rules(device):
    assert device.getprop("persist.kq.unset", "none") == "none"
    device.setprop("persist.kq.value", "on")
    assert device.getprop("persist.kq.value") == "on"
    assert device.getprop()["persist.kq.value"] == "on"
    device.setprop("ro.kq.once", "1")
    with pytest.raises(DeviceError, match="setprop ro.kq.once"):
        device.setprop("ro.kq.once", "2")
    assert device.getprop("ro.kq.once") == "1"


def test_a_stopped_service_is_dead_and_a_started_one_answers_again(device):
    leds = device.leds
    device.stop_service("rgb_leds_service")
    with pytest.raises(DeadObject):
        leds.getRgbColor(1)
    with pytest.raises(DeadObject):  # a dead binder stays dead, as on a device
        leds.getRgbColor(1)
    device.start_service("rgb_leds_service")
    assert device.leds.setRgbColor(1, 0x10)


def test_attaching_uses_the_running_device_and_leaves_it_running(device, monkeypatch):
    monkeypatch.setenv("DEVICE_ROOT", device.root)
    with Device.attach() as attached:
        assert attached.root == device.root
        assert attached.leds.setRgbColor(5, 0xabcdef)
    assert device.leds.getRgbColor(5) == 0xabcdef
    assert os.path.isdir(device.path("/run/devsim"))
    with pytest.raises(DeviceError, match="no device has run"):
        Device.attach("/nonexistent-root")


def test_journal_and_log_lines_parse_with_their_fields():
    journal = parse_journal('not an event\n{"seq":1,"kind":"ctl","cmd":"show","t":5}\n'
                            '{"seq":2,"kind":"i2c","bus":1,"addr":32,"data":[254,197],"ack":true,"time":1541}\n'
                            '{"seq":3,"kind":"ctl"')
    assert [(entry.seq, entry.kind, entry.time) for entry in journal] == [(1, "ctl", None), (2, "i2c", 1541)]
    lines = parse_log("01-03 01:41:26.682  2292  2357 I rgbLedsService: setRgbColor:id=26\n"
                      "not a log line\n"
                      "01-03 01:41:26.698 22292 22357 E binder  : dropping: a: b\r\n")
    assert [(line.pid, line.tid, line.priority, line.tag, line.message) for line in lines] == \
        [(2292, 2357, "I", "rgbLedsService", "setRgbColor:id=26"), (22292, 22357, "E", "binder", "dropping: a: b")]


@pytest.mark.parametrize("options, message", [({"variant": 7}, "no sample hardware variant 7"),
                                              ({"services": ["rgb_leds"]}, "no service rgb_leds")])
def test_unknown_settings_are_refused_before_anything_starts(options, message):
    with pytest.raises(DeviceError, match=message):
        Device(**options)


def test_calls_from_many_threads_on_one_proxy_each_get_their_own_reply(device):
    leds = device.leds
    failures = []

    def client(led):
        for step in range(30):
            colour = led << 16 | step
            if not leds.setRgbColor(led, colour) or leds.getRgbColor(led) != colour:
                failures.append((led, step))

    threads = [threading.Thread(target=client, args=(led,)) for led in range(1, 9)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert failures == []


def test_a_one_way_call_runs_before_the_next_call_on_its_connection(device):
    leds = device.leds
    request = leds.request(RgbLeds.setRgbColor.code, lambda data: data.write_int32(30).write_int32(0x123456))
    assert leds.binder.transact(RgbLeds.setRgbColor.code, request, FLAG_ONEWAY) == Reply(0, b"")
    assert leds.getRgbColor(30) == 0x123456
