"""A LED driver chip drops off its bus and comes back: the LED service's chip watch finds it gone
and, once it answers again, initialises it (normal operation, full global current)."""

from kqdevice import wait_until


def chip(device, name):
    return next(chip for chip in device.state()["chips"] if chip["name"] == name)


def test_a_chip_that_comes_back_is_initialised_again(device):
    mark = device.journal_mark()
    device.ctl("chip 1-0020 off")
    # The watch probes each chip in pairs of unlock writes; two probes without an ACK include
    # the first of a pair, which is what marks the chip as gone.
    wait_until(lambda: len(device.journal("i2c", since=mark, addr=0x20, ack=False)) >= 2,
               what="the chip watch to find 1-0020 gone")
    assert chip(device, "1-0020")["on"] is False

    log = device.log_mark()
    device.ctl("chip 1-0020 on")  # powered again: every register is zero
    wait_until(lambda: chip(device, "1-0020")["configuration"] & 1 and chip(device, "1-0020")["globalCurrent"] == 255,
               what="the chip watch to initialise 1-0020")
    # The service says so on its standard output, which reaches the log too.
    wait_until(lambda: "need init !!" in device.log_text()[log:], what="the service's 'need init !!'")
    # The other chips were never touched by the drop.
    assert chip(device, "3-0023")["on"] is True


def test_calls_go_on_while_a_chip_is_gone(device):
    device.ctl("chip 1-0020 off")
    # The driver's attributes do not depend on the chip answering on its bus.
    assert device.leds.setRgbColor(1, 0x00ff00) is True
    assert device.leds.getRgbColor(1) == 0x00ff00
