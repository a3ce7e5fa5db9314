"""Set a colour and read it back: through the service, in the driver, and on the LED itself."""


def test_a_colour_set_is_read_back(device):
    leds = device.leds
    assert leds.setRgbColor(26, 0xff8000) is True
    assert leds.getRgbColor(26) == 0xff8000


def test_the_led_shows_its_colour_at_full_brightness(device):
    leds = device.leds
    leds.stopLampEffect()  # the boot effect plays over the LEDs' own colours until it stops
    leds.setRgbColor(26, 0xff8000)
    leds.setRgbBrightness(26, 255)
    assert device.pixels().leds[26].shown == 0xff8000
    # What the driver received, in the journal.
    write = device.wait_for_journal(kind="attr", path="/sys/bus/i2c/devices/i2c-3/3-0023/led_color")
    assert write["writes"] == ["1a ff8000"]


def test_an_led_that_does_not_exist_is_refused(device):
    assert device.leds.setRgbColor(200, 0xff8000) is False
