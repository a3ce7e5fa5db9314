"""Parcels as the device's binder runtime lays them out: little-endian 32-bit words, every item
padded to a multiple of four bytes, strings as UTF-16, and the status header that every AIDL
method's reply begins with. See docs/transport.md for the layouts."""

import struct

# status_t values (negated errno values, and the codes above INT32_MIN).
OK = 0
UNKNOWN_ERROR = -0x80000000
NO_MEMORY = -12
INVALID_OPERATION = -38
BAD_VALUE = -22
BAD_TYPE = UNKNOWN_ERROR + 1
NAME_NOT_FOUND = -2
PERMISSION_DENIED = -1
NO_INIT = -19
ALREADY_EXISTS = -17
DEAD_OBJECT = -32
FAILED_TRANSACTION = UNKNOWN_ERROR + 2
BAD_INDEX = -75
NOT_ENOUGH_DATA = -61
WOULD_BLOCK = -11
TIMED_OUT = -110
UNKNOWN_TRANSACTION = -74
FDS_NOT_ALLOWED = UNKNOWN_ERROR + 7
UNEXPECTED_NULL = UNKNOWN_ERROR + 8

STATUS_NAMES = {value: name for name, value in list(globals().items())
                if name.isupper() and isinstance(value, int) and name != "OK"}
STATUS_NAMES[OK] = "OK"

# Exception codes of the status header.
EX_NONE = 0
EX_SECURITY = -1
EX_BAD_PARCELABLE = -2
EX_ILLEGAL_ARGUMENT = -3
EX_NULL_POINTER = -4
EX_ILLEGAL_STATE = -5
EX_NETWORK_MAIN_THREAD = -6
EX_UNSUPPORTED_OPERATION = -7
EX_SERVICE_SPECIFIC = -8
EX_PARCELABLE = -9
EX_HAS_REPLY_HEADER = -128
EX_TRANSACTION_FAILED = -129

EXCEPTION_NAMES = {value: name for name, value in list(globals().items())
                   if name.startswith("EX_") and isinstance(value, int)}

# What writeInterfaceToken puts before the descriptor: the caller's strict-mode policy (none)
# with the "gather penalties" bit.
STRICT_MODE_PENALTY_GATHER = 0x40 << 16


def status_name(status):
    """The name of a status_t ("UNKNOWN_TRANSACTION"), or its number when it has none."""
    return STATUS_NAMES.get(status, str(status))


def _pad(size):
    return (size + 3) & ~3


class ParcelError(Exception):
    """A read found less or other than the layout asks for. `status` is the status_t the C++
    runtime's read gives in the same case (NOT_ENOUGH_DATA, UNEXPECTED_NULL, BAD_VALUE)."""

    def __init__(self, status, what):
        super().__init__(f"{what} ({status_name(status)})")
        self.status = status


class Parcel:
    """A parcel being written: each write appends one item and returns the parcel, so that calls
    chain: Parcel().write_interface_token(d).write_int32(26).data()."""

    def __init__(self):
        self._data = bytearray()

    def data(self):
        return bytes(self._data)

    def __len__(self):
        return len(self._data)

    def write_int32(self, value):
        # Any value that fits 32 bits, signed or not: 0xff8000 and -1 alike.
        if not -0x80000000 <= value <= 0xffffffff:
            raise ValueError(f"{value} does not fit 32 bits")
        self._data += struct.pack("<I", value & 0xffffffff)
        return self

    def write_uint32(self, value):
        return self.write_int32(value)

    def write_int64(self, value):
        if not -(1 << 63) <= value < (1 << 64):
            raise ValueError(f"{value} does not fit 64 bits")
        self._data += struct.pack("<Q", value & 0xffffffffffffffff)
        return self

    def write_bool(self, value):
        return self.write_int32(1 if value else 0)

    def write_float(self, value):
        self._data += struct.pack("<f", value)
        return self

    def write_double(self, value):
        self._data += struct.pack("<d", value)
        return self

    def write_string16(self, value):
        """A str as UTF-16 (units, a zero unit, padding), or None as the null string (-1)."""
        if value is None:
            return self.write_int32(-1)
        units = value.encode("utf-16-le", "surrogatepass")
        self.write_int32(len(units) // 2)
        body = units + b"\0\0"
        self._data += body + b"\0" * (_pad(len(body)) - len(body))
        return self

    def write_int32_vector(self, values):
        if values is None:
            return self.write_int32(-1)
        self.write_int32(len(values))
        for value in values:
            self.write_int32(value)
        return self

    def write_string16_vector(self, values):
        if values is None:
            return self.write_int32(-1)
        self.write_int32(len(values))
        for value in values:
            self.write_string16(value)
        return self

    def write_interface_token(self, descriptor):
        self.write_int32(STRICT_MODE_PENALTY_GATHER)
        return self.write_string16(descriptor)

    def write_null_binder(self):
        """A null strong binder: the 24-byte object of the 64-bit binder ABI."""
        self._data += struct.pack("<IIQQ", 0x73622a85, 0x113, 0, 0)
        return self

    def write_bytes(self, raw):
        """Raw bytes as they are (no count, no padding): for requests a test shapes itself."""
        self._data += raw
        return self


class ParcelReader:
    """Reads a received parcel item by item, as the C++ runtime's reads do: a read that does not
    fit raises ParcelError with the status that runtime returns, and leaves the position."""

    def __init__(self, data):
        self.data = bytes(data)
        self.position = 0

    def remaining(self):
        return len(self.data) - self.position

    def _take(self, size):
        if self.position + _pad(size) > len(self.data):
            raise ParcelError(NOT_ENOUGH_DATA, f"{size} bytes wanted at {self.position} of {len(self.data)}")
        raw = self.data[self.position:self.position + size]
        self.position += _pad(size)
        return raw

    def read_int32(self):
        return struct.unpack("<i", self._take(4))[0]

    def read_uint32(self):
        return struct.unpack("<I", self._take(4))[0]

    def read_int64(self):
        return struct.unpack("<q", self._take(8))[0]

    def read_bool(self):
        return self.read_int32() != 0

    def read_float(self):
        return struct.unpack("<f", self._take(4))[0]

    def read_double(self):
        return struct.unpack("<d", self._take(8))[0]

    def read_string16(self, nullable=False):
        """A str; None for the null string when `nullable`, else a null string raises
        UNEXPECTED_NULL, as the non-nullable C++ read does. Unpaired surrogates are kept."""
        start = self.position
        size = self.read_int32()
        if size < 0:
            if nullable:
                return None
            self.position = start
            raise ParcelError(UNEXPECTED_NULL, "a null string where a string was wanted")
        try:
            units = self._take((size + 1) * 2)
        except ParcelError:
            self.position = start
            raise ParcelError(UNEXPECTED_NULL, f"a string of {size} units past the end of the data")
        return units[:size * 2].decode("utf-16-le", "surrogatepass")

    def _count(self, nullable, what):
        start = self.position
        count = self.read_int32()
        if count < 0:
            if nullable:
                return None
            self.position = start
            raise ParcelError(UNEXPECTED_NULL, f"a null {what} where one was wanted")
        return count

    def read_int32_vector(self, nullable=False):
        count = self._count(nullable, "vector")
        if count is None:
            return None
        if count * 4 > self.remaining():
            raise ParcelError(NOT_ENOUGH_DATA, f"a vector of {count} int32 past the end of the data")
        return [self.read_int32() for _ in range(count)]

    def read_string16_vector(self, nullable=False):
        count = self._count(nullable, "vector")
        if count is None:
            return None
        # Each string takes at least a word: a count beyond that cannot be real.
        if count * 4 > self.remaining():
            raise ParcelError(UNEXPECTED_NULL, f"a vector of {count} strings past the end of the data")
        return [self.read_string16(nullable) for _ in range(count)]

    def read_status(self):
        """The status header of an AIDL reply: (exception code, message, service-specific code).
        EX_NONE is (0, None, 0); a fat reply header (EX_HAS_REPLY_HEADER) is skipped and counts
        as EX_NONE."""
        start = self.position
        code = self.read_int32()
        if code == EX_HAS_REPLY_HEADER:
            size = self.read_int32()
            if size < 0 or start + 4 + size > len(self.data):
                raise ParcelError(UNKNOWN_ERROR, f"a reply header of {size} bytes")
            self.position = start + 4 + size
            return EX_NONE, None, 0
        if code == EX_NONE:
            return EX_NONE, None, 0
        message = self.read_string16()
        trace = self.read_int32()
        if trace < 0 or trace > self.remaining():
            raise ParcelError(UNKNOWN_ERROR, f"a stack trace header of {trace} bytes")
        self.position += trace
        specific = 0
        if code == EX_SERVICE_SPECIFIC:
            specific = self.read_int32()
        elif code == EX_PARCELABLE:
            # The size counts its own word; the services write 0 (no parcelable).
            header = self.position
            size = self.read_int32()
            if size < 0 or header + size > len(self.data):
                raise ParcelError(UNKNOWN_ERROR, f"a parcelable of {size} bytes")
            self.position = max(self.position, header + size)
        return code, message, specific


def status_header(exception=EX_NONE, message="", specific=0):
    """The bytes a service writes for a status: EX_NONE alone, else the code, the message, the
    empty stack-trace header and, for EX_SERVICE_SPECIFIC, the error code."""
    parcel = Parcel().write_int32(exception)
    if exception != EX_NONE:
        parcel.write_string16(message).write_int32(0)
        if exception == EX_SERVICE_SPECIFIC:
            parcel.write_int32(specific)
        elif exception == EX_PARCELABLE:
            parcel.write_int32(0)
    return parcel.data()
