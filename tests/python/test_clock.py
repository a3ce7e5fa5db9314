"""The device clock from Python: the durations clock_step sends, what clock_show and the changes
answer, a paused clock that stands still, steps by exactly their length, a resume that goes on
from the paused time, and the journal's times, which follow the clock."""

import datetime
import time

import pytest

from kqdevice import Clock, CtlError, DeviceError, wait_until
from kqdevice.device import duration_text, parse_clock

LED_COLOR = "/sys/bus/i2c/devices/i2c-3/3-0023/led_color"


@pytest.mark.parametrize("duration, sent", [
    ("20ms", "20ms"), ("1.5s", "1.5s"), ("1min", "1min"),  # texts go as they are; devsim checks them
    (20, "20ms"), (0, "0ms"), (250.0, "250ms"),
    (datetime.timedelta(seconds=1.5), "1500ms"), (datetime.timedelta(minutes=2), "120000ms"),
])
def test_a_duration_is_sent_as_devsim_takes_it(duration, sent):
    assert duration_text(duration) == sent


@pytest.mark.parametrize("duration, error", [
    (-1, ValueError), (0.5, ValueError), (float("nan"), ValueError), (float("inf"), ValueError),
    (datetime.timedelta(microseconds=1500), ValueError),
    (datetime.timedelta(seconds=-1), ValueError), (True, TypeError), (None, TypeError), ([20], TypeError),
])
def test_a_duration_the_clock_cannot_step_is_refused_before_devsim(duration, error):
    with pytest.raises(error):
        duration_text(duration)


def test_clock_show_parses_into_time_paused_and_start():
    started = datetime.datetime(2027, 1, 3, 1, 40, 4, 123000, tzinfo=datetime.timezone.utc)
    assert parse_clock("time 41 ms\npaused\nstarted 2027-01-03T01:40:04.123Z\n") == Clock(41, True, started)
    assert parse_clock("time 0 ms\nrunning\nstarted 2027-01-03T01:40:04.123Z") == Clock(0, False, started)
    with pytest.raises(DeviceError, match="clock answered"):
        parse_clock("time 41 ms\n")


def test_a_paused_clock_stands_still_and_gives_the_journal_its_time(device):
    before = datetime.datetime.now(datetime.timezone.utc)
    paused = device.clock_pause()
    clock = device.clock_show()
    assert clock.time == paused and clock.paused is True
    assert clock.started <= before
    mark = device.journal_mark()
    # Writes made while paused, each after the last one's journal entry is there: later in real
    # time, at the same device time.
    for colour in (0x010203, 0x040506, 0x070809):
        assert device.leds.setRgbColor(26, colour)
        entry = device.wait_for_journal(kind="attr", path=LED_COLOR, since=mark)
        assert entry.time == paused, entry
        mark = entry.seq
    # However long the machine takes, the clock has not moved.
    real = time.monotonic()
    wait_until(lambda: time.monotonic() - real > 0.1, what="a tenth of a second of real time")
    assert device.clock_show() == clock
    assert device.state()["clock"] == {"time": paused, "paused": True,
                                       "started": clock.started.strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"}


def test_a_step_moves_the_clock_by_exactly_the_step(device):
    now = device.clock_pause()
    for duration, length in [("20ms", 20), ("1.5s", 1500), ("1min", 60000), ("7", 7), (0, 0), (33, 33),
                             (datetime.timedelta(seconds=2), 2000)]:
        assert device.clock_step(duration) == now + length, duration
        now += length
        clock = device.clock_show()
        assert (clock.time, clock.paused) == (now, True)
    mark = device.journal_mark()
    assert device.leds.setRgbColor(26, 0xff8000)
    assert device.wait_for_journal(kind="attr", path=LED_COLOR, since=mark).time == now
    # What devsim refuses leaves the clock where it was.
    for refused in ["-1", "1.5", "20us", "ms", ""]:
        with pytest.raises(CtlError, match="clock step"):
            device.clock_step(refused)
    assert device.clock_show().time == now


def test_a_resumed_clock_runs_on_from_the_paused_time(device):
    paused = device.clock_pause()
    stepped = device.clock_step("250ms")
    resumed = device.clock_resume()
    assert paused + 250 == stepped <= resumed
    assert device.clock_show().paused is False
    # Running again: it moves on with real time, and the journal's times follow it.
    wait_until(lambda: device.clock_show().time >= resumed + 50, what="the running clock to move on")
    mark = device.journal_mark()
    assert device.leds.setRgbColor(26, 0x00ff00)
    entry = device.wait_for_journal(kind="attr", path=LED_COLOR, since=mark)
    assert resumed + 50 <= entry.time <= device.clock_show().time
    # A step while running moves it on by at least the step.
    before = device.clock_show().time
    assert device.clock_step("10s") >= before + 10000
