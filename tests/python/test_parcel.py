"""Parcels and records byte for byte, and the reads that refuse what does not fit, without a
device. (Against the C++ runtime the bytes are compared in test_wire.py.)"""

import pytest

from kqdevice import Parcel, ParcelError, ParcelReader, transport
from kqdevice import parcel as P


@pytest.mark.parametrize("write, expected", [
    (lambda p: p.write_int32(42), "2a000000"),
    (lambda p: p.write_int32(-1), "ffffffff"),
    (lambda p: p.write_int32(0xff8000), "0080ff00"),
    (lambda p: p.write_int64(0x0102030405060708), "0807060504030201"),
    (lambda p: p.write_bool(True).write_bool(False), "0100000000000000"),
    (lambda p: p.write_string16(""), "0000000000000000"),
    (lambda p: p.write_string16("a"), "0100000061000000"),
    (lambda p: p.write_string16("ab"), "020000006100620000000000"),
    (lambda p: p.write_string16("abc"), "030000006100620063000000"),
    (lambda p: p.write_string16("\U0001F600"), "020000003dd800de00000000"),
    (lambda p: p.write_string16(None), "ffffffff"),
    (lambda p: p.write_int32_vector([1, -2]), "0200000001000000feffffff"),
    (lambda p: p.write_int32_vector([]), "00000000"),
    (lambda p: p.write_int32_vector(None), "ffffffff"),
    (lambda p: p.write_string16_vector(["a", None, ""]), "03000000" "0100000061000000" "ffffffff" "0000000000000000"),
    (lambda p: p.write_interface_token("ab"), "00004000" "020000006100620000000000"),
    (lambda p: p.write_null_binder(), "852a6273" "13010000" + "00" * 16),
])
def test_writes(write, expected):
    assert write(Parcel()).data().hex() == expected


@pytest.mark.parametrize("status, expected", [
    ((P.EX_NONE, None, 0), "00000000"),
    ((P.EX_ILLEGAL_ARGUMENT, "x", 0), "fdffffff" "0100000078000000" "00000000"),
    ((P.EX_NULL_POINTER, "", 0), "fcffffff" "0000000000000000" "00000000"),
    ((P.EX_SERVICE_SPECIFIC, "bad", 7), "f8ffffff" "030000006200610064000000" "00000000" "07000000"),
])
def test_status_headers_are_written_and_read_back(status, expected):
    assert P.status_header(status[0], status[1] or "", status[2]).hex() == expected
    assert ParcelReader(bytes.fromhex(expected)).read_status() == status


@pytest.mark.parametrize("data, read, status", [
    ("", lambda r: r.read_int32(), P.NOT_ENOUGH_DATA),
    ("010000", lambda r: r.read_int32(), P.NOT_ENOUGH_DATA),
    ("ffffffff", lambda r: r.read_string16(), P.UNEXPECTED_NULL),
    ("05000000" "61006200", lambda r: r.read_string16(), P.UNEXPECTED_NULL),
    ("", lambda r: r.read_string16(), P.NOT_ENOUGH_DATA),
    ("ffffffff", lambda r: r.read_string16_vector(), P.UNEXPECTED_NULL),
    ("01000000" "ffffffff", lambda r: r.read_string16_vector(), P.UNEXPECTED_NULL),
    ("ffffff7f", lambda r: r.read_string16_vector(), P.UNEXPECTED_NULL),
    ("02000000" "01000000", lambda r: r.read_int32_vector(), P.NOT_ENOUGH_DATA),
    ("fcffffff" "00000000", lambda r: r.read_status(), P.UNEXPECTED_NULL),
    ("fcffffff" "ffffffff" "00000000", lambda r: r.read_status(), P.UNEXPECTED_NULL),
    ("fcffffff" "00000000" "00000000" "08000000", lambda r: r.read_status(), P.UNKNOWN_ERROR),
])
def test_reads_that_do_not_fit_raise_the_runtimes_status(data, read, status):
    reader = ParcelReader(bytes.fromhex(data))
    with pytest.raises(ParcelError) as error:
        read(reader)
    assert error.value.status == status


def test_nullable_reads_give_none_and_strings_keep_unpaired_surrogates():
    reader = ParcelReader(Parcel().write_string16(None).write_string16_vector(None)
                          .write_string16_vector(["x", None]).write_bytes(bytes.fromhex("01000000" "00d80000")).data())
    assert reader.read_string16(nullable=True) is None
    assert reader.read_string16_vector(nullable=True) is None
    assert reader.read_string16_vector(nullable=True) == ["x", None]
    assert reader.read_string16() == "\ud800"
    assert reader.remaining() == 0


def test_a_fat_reply_header_is_skipped():
    reader = ParcelReader(bytes.fromhex("80ffffff" "0c000000" "aaaaaaaa" "bbbbbbbb" "2a000000"))
    assert reader.read_status() == (P.EX_NONE, None, 0)
    assert reader.read_int32() == 42


@pytest.mark.parametrize("size, pieces", [(0, [0]), (8, [8]), (transport.MAX_RECORD_PAYLOAD, [transport.MAX_RECORD_PAYLOAD]),
                                          (transport.MAX_RECORD_PAYLOAD + 1, [transport.MAX_RECORD_PAYLOAD, 1]),
                                          (transport.MAX_PARCEL_SIZE, [transport.MAX_RECORD_PAYLOAD] * 16 + [16 * 20])])
def test_messages_are_cut_into_records_and_put_together_again(size, pieces):
    data = bytes(i % 251 for i in range(size))
    raws = transport.records(transport.KIND_TRANSACTION, 7, transport.FLAG_ONEWAY, data)
    assert [len(raw) - transport.HEADER.size for raw in raws] == pieces
    headers = [transport.parse_record(raw) for raw in raws]
    assert headers[0][:6] == (transport.MAGIC, 1, 1 | (transport.MORE_RECORDS if len(raws) > 1 else 0), 7, 1, size)
    offset = pieces[0]
    for index, header in enumerate(headers[1:], 1):
        more = transport.MORE_RECORDS if index < len(raws) - 1 else 0
        assert header[:6] == (transport.MAGIC, 1, transport.KIND_CONTINUATION | more, offset, 0, size)
        offset += pieces[index]
    assert transport.assemble(raws, transport.KIND_TRANSACTION) == (7, 1, data)


def _two_records():
    return transport.records(transport.KIND_REPLY, 0, 0, bytes(transport.MAX_RECORD_PAYLOAD + 8))


def _with(raw, offset, value):
    return raw[:offset] + value + raw[offset + len(value):]


@pytest.mark.parametrize("raws, rule", [
    ([b"KQBD"], "short header"),
    ([_with(transport.records(2, 0, 0, b"1234")[0], 0, b"XQBD")], "wrong magic"),
    ([_with(transport.records(2, 0, 0, b"1234")[0], 4, b"\x02\x00")], "wrong version"),
    ([transport.records(1, 0, 0, b"1234")[0]], "unexpected record kind"),
    ([_with(transport.records(2, 0, 0, b"1234")[0], 16, b"\x08\x00\x00\x00")], "size field disagrees"),
    ([_with(transport.records(2, 0, 0, b"")[0], 16, b"\x00\x00\x20\x00")], "larger than 1 MiB"),
    ([_two_records()[0], _with(_two_records()[1], 8, b"\x00\x00\x00\x00")], "does not match its message"),
    ([_two_records()[0], _with(_two_records()[1], 6, b"\x02\x00")], "continuation expected"),
    ([_two_records()[0], _two_records()[1][:-4]], "size field disagrees"),
])
def test_records_that_break_the_framing_are_refused(raws, rule):
    with pytest.raises(ValueError, match=rule):
        transport.assemble(raws, transport.KIND_REPLY)
