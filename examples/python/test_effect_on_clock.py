"""An effect stepped on the device clock: with the clock paused, a loaded effect shows its first
frame and moves on only when the test steps the clock, one interval a step, however slow the
machine is; a stop gives the LEDs their own settings back."""

import os

# Three frames of 20 ms: LED 5 goes red, green, blue; LED 6 turns white from the third frame on.
EFFECT = """<?xml version="1.0" encoding="utf-8"?>
<effect loop="1" interval="20" duration="80">
  <led id="5"><eff s="0">ff0000</eff><eff s="1">00ff00</eff><eff s="2">0000ff</eff></led>
  <led id="6"><eff s="2">ffffff</eff></led>
</effect>
"""


def shown(device, *leds):
    pixels = device.pixels().leds
    return [f"{pixels[led].shown:06x}" for led in leds]


def test_each_step_of_one_interval_shows_the_next_frame(device):
    effect = device.path("/vendor/etc/leds/three_steps.xml")
    os.makedirs(os.path.dirname(effect), exist_ok=True)
    with open(effect, "w") as out:
        out.write(EFFECT)

    paused = device.clock_pause()
    leds = device.leds
    assert leds.setRgbColor(6, 0x102030) and leds.setRgbBrightness(6, 255)
    assert leds.loadXmlFile("/vendor/etc/leds/three_steps.xml") == 0
    # The effect starts at the paused time: its first frame, and the writes that loaded it all
    # carry that time in the journal.
    assert shown(device, 5, 6) == ["ff0000", "102030"]
    loads = device.journal("attr", path="/sys/class/rgbled/led_trans_state")
    assert loads[-1]["writes"] == ["0"] and loads[-1].time == paused

    assert device.clock_step("20ms") == paused + 20
    assert shown(device, 5, 6) == ["00ff00", "102030"]
    device.clock_step("20ms")
    assert shown(device, 5, 6) == ["0000ff", "ffffff"]
    device.clock_step("20ms")  # the fourth frame names no LED: the third stays
    assert shown(device, 5, 6) == ["0000ff", "ffffff"]

    assert leds.stopLampEffect() == 1
    assert shown(device, 5, 6) == ["000000", "102030"]
    assert device.state()["rgbled"]["state"] == 2
    device.clock_resume()
