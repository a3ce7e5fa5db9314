#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target to fuzz/corpus/<target>/.

The seeds are valid requests and files (and a few near misses) in the input layouts the
targets document at their top. Run it again after changing a layout; it replaces the seeds it
writes and leaves other files alone.
"""
import os
import struct

TOP = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(TOP)

STRICT_MODE_PENALTY_GATHER = 0x40 << 16
KQBD_MAGIC = 0x4442514B
MORE_RECORDS = 0x8000


def int32(value):
    return struct.pack("<i", value)


def uint32(value):
    return struct.pack("<I", value)


def string16(text):
    if text is None:
        return int32(-1)
    units = text.encode("utf-16-le")
    body = units + b"\0\0"
    body += b"\0" * (-len(body) % 4)
    return int32(len(units) // 2) + body


def string16_vector(items):
    if items is None:
        return int32(-1)
    return int32(len(items)) + b"".join(string16(item) for item in items)


def int32_vector(values):
    if values is None:
        return int32(-1)
    return int32(len(values)) + b"".join(int32(v) for v in values)


def token(descriptor):
    return int32(STRICT_MODE_PENALTY_GATHER) + string16(descriptor)


def request(code_byte, parcel, flags=0, selector=0):
    return bytes([code_byte, flags, selector]) + parcel


def write(target, name, data):
    directory = os.path.join(TOP, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as seed:
        seed.write(data)


def source_file(path):
    with open(os.path.join(SOURCE, path), "rb") as sample:
        return sample.read()


# Reserved-code selector bytes (see splitRequest in fuzz_support.cpp).
PING, DUMP, SHELL_COMMAND, INTERFACE, SYSPROPS = 0xF0, 0xF1, 0xF2, 0xF3, 0xF4


def parcel_seeds():
    # Operation numbers of parcel_fuzzer.cpp's table; the argument is in the high three bits.
    (INT32, UINT32, INT64, UINT64, FLOAT, DOUBLE, BOOL, VALUES, STRING16, NULLABLE_STRING16,
     STRING16_VALUE, STRING16_INPLACE, INT32_VECTOR, NULLABLE_INT32_VECTOR, STRING16_VECTOR,
     NULLABLE_STRING16_VECTOR, BYTES, INPLACE, SEEK, ENFORCE, STATUS, PRINT) = range(22)

    def script(operations, parcel):
        return bytes([len(operations)]) + bytes(operations) + parcel

    descriptor = "com.kq.fuzz.IParcelTarget"
    write("parcel", "token_and_items", script(
        [ENFORCE, STRING16_VECTOR, SEEK, ENFORCE | 0x20, NULLABLE_STRING16_VECTOR, PRINT],
        token(descriptor) + string16_vector(["wifi:kq-wlan-a2", "bt:null", ""])))
    write("parcel", "scalars", script(
        [INT32, UINT32, INT64, UINT64, FLOAT, DOUBLE, BOOL] + [VALUES | (k << 5) for k in range(6)],
        int32(-7) + uint32(0xFFFFFFFF) + struct.pack("<q", -2) + struct.pack("<Q", 1 << 63) +
        struct.pack("<f", 1.5) + struct.pack("<d", -0.25) + int32(2) +
        int32(1) + uint32(2) + struct.pack("<q", 3) + struct.pack("<f", 4) + struct.pack("<d", 5) + int32(0)))
    write("parcel", "strings", script(
        [STRING16, NULLABLE_STRING16, NULLABLE_STRING16, STRING16_VALUE, STRING16_INPLACE, STRING16],
        string16("abc") + string16(None) + string16("\u00e9\U0001F600") + string16("") +
        string16("x") + int32(0x7FFFFFFF)))
    write("parcel", "vectors", script(
        [INT32_VECTOR, NULLABLE_INT32_VECTOR, INT32_VECTOR, STRING16_VECTOR, NULLABLE_STRING16_VECTOR],
        int32_vector([1, -2, 3]) + int32_vector(None) + int32_vector([0x7FFFFFFF]) +
        string16_vector(["a", "bc"]) + int32(3) + string16("a") + string16(None) + string16("")))
    write("parcel", "hostile_counts", script(
        [INT32_VECTOR, STRING16_VECTOR, NULLABLE_INT32_VECTOR, NULLABLE_STRING16_VECTOR, STRING16],
        int32(0x7FFFFFFF) + int32(0x40000000) + int32(-5)))
    write("parcel", "statuses", script(
        [STATUS, STATUS, STATUS, STATUS, STATUS],
        int32(0) +
        int32(-8) + string16("bad") + int32(0) + int32(7) +
        int32(-128) + int32(8) + int32(0) +
        int32(-9) + string16("") + int32(0) + int32(8) + int32(0) +
        int32(-3) + string16("x") + int32(-1)))
    write("parcel", "raw_reads", script(
        [BYTES, BYTES | 0x20, INPLACE | 0x40, BYTES | 0x60, SEEK | 0x20, INPLACE | 0x80,
         SEEK | 0xC0, BYTES | 0xE0, SEEK | 0xE0, INPLACE, PRINT],
        bytes(range(40))))


def record(kind, word, flags, size, payload):
    return struct.pack("<IHHIII", KQBD_MAGIC, 1, kind, word, flags, size) + payload


def framed(records):
    out = b""
    for data in records:
        out += struct.pack("<H", len(data)) + data
    return out


def transport_seeds():
    transaction, reply, continuation = 1, 2, 3
    parcel = token("com.kq.rgbleds.IRgbLedsService") + int32(5) + int32(0xFF0000)
    write("transport", "one_transaction", b"\x00" + framed([record(transaction, 1, 0, len(parcel), parcel)]))
    write("transport", "two_transactions", b"\x00" + framed([
        record(transaction, 1, 1, 4, int32(9)), record(transaction, 0x5F504E47, 0, 0, b"")]))
    write("transport", "one_reply", b"\x01" + framed([record(reply, 0, 0, 8, int32(0) + int32(1))]))
    write("transport", "continued", b"\x00" + framed([
        record(transaction | MORE_RECORDS, 2, 0, 10, b"abcd"),
        record(continuation | MORE_RECORDS, 4, 0, 10, b"efg"),
        record(continuation, 7, 0, 10, b"hij")]))
    write("transport", "wrong_offset", b"\x00" + framed([
        record(transaction | MORE_RECORDS, 2, 0, 8, b"abcd"), record(continuation, 3, 0, 8, b"efgh")]))
    write("transport", "short_and_bad_magic", b"\x00" + framed([b"\x4b\x51\x42", b"\0" * 20]))
    write("transport", "largest_record", b"\x00" + struct.pack("<H", 0xFFFE) +
          struct.pack("<IHHIII", KQBD_MAGIC, 1, transaction, 1, 0, 0x10000 - 20))
    write("transport", "oversized_record", b"\x00" + struct.pack("<H", 0xFFFF) +
          struct.pack("<IHHIII", KQBD_MAGIC, 1, transaction, 1, 0, 0x10000 - 19))
    write("transport", "too_large_message", b"\x00" + framed([record(transaction, 1, 0, 0x100001, b"x")]))
    # Round trips: size selector (low two bits: scale), word, flags, pattern.
    for name, selector in [("round_trip_small", (40 << 2) | 0), ("round_trip_two_records", (70000 << 2) | 1),
                           ("round_trip_limit", (6 << 2) | 3), ("round_trip_over_limit", (7 << 2) | 3),
                           ("round_trip_empty", (0 << 2) | 3)]:
        write("transport", name, b"\x02" + uint32(selector) + uint32(1) + uint32(0) + b"pattern")
    write("transport", "round_trip_reply", b"\x03" + uint32((5 << 2) | 3) + uint32(0) + uint32(0) + b"\x00\x01")


HARDWARE_INFO = "com.kq.hardwareInfo.IHardwareInfoService"
VARIANT_2_ITEMS = ["wifi:kq-wlan-a2", "codec:kq-codec-c2", "internal_camera:kq-cam-8m",
                   "usb_camera:kq-uvc-2m", "bt:kq-bt-a2", "lcd:kq-panel-480,kq-panel-720",
                   "switch:kq-switch-s1", "emmc:kq-emmc-64g", "led_ic:is31fl3743a",
                   "keyboard_ic:kq-keys-k2", "tp:kq-touch-t2"]


def hardware_info_service_seeds():
    write("hardware_info_service", "get", request(1, token(HARDWARE_INFO)))
    write("hardware_info_service", "match_own_list", request(2, token(HARDWARE_INFO) + string16_vector(VARIANT_2_ITEMS)))
    write("hardware_info_service", "match_overlay", request(2, token(HARDWARE_INFO) + string16_vector(
        VARIANT_2_ITEMS + ["overlay_id:3, 7*8", "nfc:abc"])))
    write("hardware_info_service", "match_mismatch", request(2, token(HARDWARE_INFO) + string16_vector(
        ["wifi:kq-wlan-a1", "overlay_id:5"])))
    write("hardware_info_service", "match_null_vector", request(2, token(HARDWARE_INFO) + int32(-1)))
    write("hardware_info_service", "wrong_token", request(1, token("com.kq.other")))
    write("hardware_info_service", "one_way", request(2, token(HARDWARE_INFO) + string16_vector([]), flags=1))
    for name, code in [("ping", PING), ("interface", INTERFACE), ("dump", DUMP), ("unknown", 3)]:
        write("hardware_info_service", name, request(code, b""))


def hardware_info_loader_seeds():
    sample = source_file("vendor-sample/hardwareInfo.xml")
    for variant in range(8):
        write("hardware_info_loader", "sample_variant_%d" % variant, bytes([variant]) + sample)
    write("hardware_info_loader", "sample_skip", bytes([0x08 | 2]) + sample)
    write("hardware_info_loader", "twice_for_one_index", b"\x02" + b"""<device product="p">
<hardwre_info index="2" overlay_id="7" hw_version="a"><hw Peripheral="wifi">one</hw><hw Peripheral="bt">b</hw></hardwre_info>
<hardwre_info index="2" overlay_id="3,4" hw_version="b"><hw Peripheral="wifi">two</hw><hw Peripheral="nfc">x</hw><hw Peripheral="lcd"/></hardwre_info>
</device>""")
    long_text = ("\u00e9" * 100).encode()
    write("hardware_info_loader", "long_fields", b"\x01" + b'<d product="' + b"p" * 40 + b'"><hardwre_info index="1" overlay_id="' +
          b"5," * 40 + b'" hw_version="' + long_text + b'"><hw Peripheral="tp">' + long_text +
          b'</hw></hardwre_info></d>')
    write("hardware_info_loader", "no_descriptions", b"\x00<device product=\"only\"/>")
    write("hardware_info_loader", "not_xml", b"\x02<device><hardwre_info")
    write("hardware_info_loader", "entities", b"\x00<r product=\"&lt;&#x41;\"><hardwre_info index=\"-1\" overlay_id=\"0\">"
          b"<hw Peripheral=\"wifi\">a&amp;b c*d</hw></hardwre_info></r>")


def hardware_info_match_seeds():
    # Selector: variant in the low three bits, 0x08 skip always, 0x10 no skip without an id,
    # 0x20 append the device's own list.
    own = "\n".join(chr(row) for row in range(1, 12)).encode()
    write("hardware_info_match", "own_rows", b"\x02" + own)
    write("hardware_info_match", "own_list_appended", bytes([0x22]) + b"overlay_id:3, 7*8")
    write("hardware_info_match", "spelled_out", b"\x02" + "\n".join(VARIANT_2_ITEMS).encode())
    write("hardware_info_match", "overlay_miss", bytes([0x21]) + b"overlay_id:6,7")
    write("hardware_info_match", "missing_row", b"\x03" + b"wifi:kq-wlan-a2\ncodec:kq-codec-c3")
    write("hardware_info_match", "no_colon_and_extra_colons", bytes([0x21]) + b"wifi\nbt:kq-bt-a1:x\nnfc:abc")
    write("hardware_info_match", "no_id_full_match", bytes([0x10]) + b"led_ic:is31fl3743a\nwifi:null\noverlay_id:1")
    write("hardware_info_match", "skip_always", bytes([0x0A]) + b"wifi:wrong")
    write("hardware_info_match", "saturated_ids", bytes([0x26]) + b"overlay_id:99999999999, +2147483647")


RGB_LEDS = "com.kq.rgbleds.IRgbLedsService"


def rgb_leds_service_seeds():
    t = token(RGB_LEDS)
    seeds = {
        "set_color": request(1, t + int32(5) + int32(0xFF0000)),
        "set_color_no_chip": request(1, t + int32(82) + int32(1)),
        "set_brightness": request(2, t + int32(81) + int32(0x80)),
        "load_effect": request(3, t + string16("/vendor/etc/leds/wave_fast.xml")),
        "load_missing": request(3, t + string16("/vendor/etc/leds/none.xml")),
        "load_null_path": request(3, t + int32(-1)),
        "stop": request(4, t),
        "get_brightness": request(5, t + int32(24)),
        "get_color": request(6, t + int32(34)),
        "set_effect": request(7, t + int32(1) + int32(2) + int32(0xFF) + int32(0x40) + int32(-3) + int32(100)),
        "set_list": request(8, t + int32_vector([1, 23, 24, 33, 34, 80, 81, 0, -1]) + int32(0x00FF00) + int32(0xFF)),
        "set_list_null": request(8, t + int32(-1) + int32(0) + int32(0)),
        "wrong_token": request(1, token("com.kq.other") + int32(1) + int32(1)),
        "one_way_stop": request(4, t, flags=1),
        "ping": request(PING, b""),
        "interface": request(INTERFACE, b""),
        "unknown": request(9, t),
    }
    for name, data in seeds.items():
        write("rgb_leds_service", name, data)


def effect_file_seeds():
    for name in ["breathe_green.xml", "chips_blink_red.xml", "status_flash.xml", "wave_fast.xml"]:
        write("effect_file", name, source_file("vendor-sample/leds/" + name))
    write("effect_file", "no_attributes", b"<effect><led id=\"1\"><eff s=\"0\">ff0000</eff></led></effect>")
    write("effect_file", "empty_effects", b"<effect loop=\"1\" interval=\"5\" duration=\"10\"><led><eff id=\"7\"/><eff/>"
          b"</led><other/><led id=\"2\"><eff s=\"1\"> 00ff00 </eff></led></effect>")
    write("effect_file", "not_xml", b"<effect loop=")
    write("effect_file", "empty", b"")


SHELL = "com.kq.shell.IShellService"


def shell_service_seeds():
    t = token(SHELL)
    # Selector: caller in the low three bits (0 root, 1 system, 2.. unprivileged), command of
    # the fixed set in the bits above.
    for caller in [0, 1, 2, 3]:
        for command in range(5):
            write("shell_service", "execute_caller%d_command%d" % (caller, command),
                  request(1, t + string16("id"), selector=(command << 3) | caller))
    write("shell_service", "null_command", request(1, t + int32(-1), selector=0))
    write("shell_service", "wrong_token", request(1, token("com.kq.other") + string16("id")))
    write("shell_service", "one_way", request(1, t + string16("id"), flags=1, selector=1))
    for name, code in [("ping", PING), ("interface", INTERFACE), ("shell_command", SHELL_COMMAND),
                       ("sysprops", SYSPROPS), ("unknown", 2)]:
        write("shell_service", name, request(code, b""))


def string_conversion_seeds():
    # Read both as UTF-8 and as UTF-16 units (little-endian pairs of bytes).
    write("string_conversion", "ascii", b"led 26")
    write("string_conversion", "every_length", "a\u00e9\u20ac\U0001F600".encode("utf-8"))
    write("string_conversion", "cut_at_the_end", b"a\xf0\x9f\x98")
    write("string_conversion", "unchecked_continuation", b"a\xc3(z\x80\xff\xbf\xbf\xbf")
    write("string_conversion", "surrogates", b"a\x00\x00\xd8b\x00\x00\xdc\x3d\xd8\x00\xde")


if __name__ == "__main__":
    parcel_seeds()
    transport_seeds()
    hardware_info_service_seeds()
    hardware_info_loader_seeds()
    hardware_info_match_seeds()
    rgb_leds_service_seeds()
    effect_file_seeds()
    shell_service_seeds()
    string_conversion_seeds()
