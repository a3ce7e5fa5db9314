"""An OTA package names the peripherals it was built for; the device says whether they are its
own. The hardware variant comes from the device's properties (the variant marker)."""

import pytest

# What each sample variant reports (vendor-sample/hardwareInfo.xml).
VARIANT_1 = ["wifi:kq-wlan-a1", "codec:kq-codec-c2", "internal_camera:kq-cam-8m", "usb_camera:null", "bt:kq-bt-a1",
             "lcd:kq-panel-480", "switch:kq-switch-s1", "emmc:kq-emmc-32g", "led_ic:is31fl3743a",
             "keyboard_ic:kq-keys-k1", "tp:kq-touch-t1 kq-touch-fw3"]


@pytest.mark.variant(1)
def test_the_device_reports_its_peripherals(device):
    ok, peripherals = device.hw.getHardwareInfo()
    assert ok is True
    assert peripherals == VARIANT_1


@pytest.mark.variant(1)
def test_a_package_for_this_variant_matches(device):
    assert device.hw.isMatchHardwareInfo(VARIANT_1) is True


@pytest.mark.variant(1)
def test_a_package_with_another_wifi_does_not_match(device):
    other = [item if not item.startswith("wifi:") else "wifi:kq-wlan-a2" for item in VARIANT_1]
    assert device.hw.isMatchHardwareInfo(other) is False


@pytest.mark.variant(2)
def test_a_package_for_variant_1_does_not_match_variant_2(device):
    assert device.hw.isMatchHardwareInfo(VARIANT_1) is False
