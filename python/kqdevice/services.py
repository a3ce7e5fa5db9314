"""Typed proxies of the device's three interfaces, with the AIDL methods' names, codes and
types. A method returns what the AIDL method returns, followed by its out values:
`leds.setRgbColor(26, 0xff8000) -> True`, `hw.getHardwareInfo() -> (True, [...])`,
`shell.executeCommand("echo hi") -> (0, ["hi\\n"])`.

A transaction that fails (a status_t other than OK: a refused caller, a wrong token, an argument
that cannot be read) raises TransactionFailed; a reply whose status header holds an exception
raises ServiceException. Both carry the status."""

from . import parcel as _parcel
from .parcel import EXCEPTION_NAMES, Parcel, ParcelError, status_name
from .transport import FIRST_CALL_TRANSACTION, Binder, TransportError


class TransactionFailed(TransportError):
    """The service answered the transaction with a status_t other than OK; `status` holds it."""


class ServiceException(Exception):
    """The reply's status header holds an exception: `exception` (EX_... code, also `status`),
    its `message`, and `code` for EX_SERVICE_SPECIFIC."""

    def __init__(self, exception, message, code=0):
        name = EXCEPTION_NAMES.get(exception, str(exception))
        text = f"{name}: {code}: {message}" if exception == _parcel.EX_SERVICE_SPECIFIC else f"{name}: {message}"
        super().__init__(text)
        self.exception = exception
        self.status = exception
        self.message = message
        self.code = code


class Proxy:
    """The shared part of the proxies: the binder of the service registered under DESCRIPTOR,
    and one call that writes the token and the arguments and reads the status header."""

    DESCRIPTOR = ""

    def __init__(self, binder=None, root=None, timeout=None):
        self.binder = binder if binder is not None else Binder(self.DESCRIPTOR, root, timeout)

    def __repr__(self):
        return f"{type(self).__name__}({self.binder!r})"

    def request(self, code, write=None):
        """The request parcel of a call: the interface token, then what `write` adds."""
        data = Parcel().write_interface_token(self.DESCRIPTOR)
        if write is not None:
            write(data)
        return data

    def call(self, code, write=None):
        """Makes the call; a reader positioned after the status header."""
        reply = self.binder.transact(code, self.request(code, write).data())
        if reply.status != _parcel.OK:
            raise TransactionFailed(reply.status, f"{self.DESCRIPTOR} code {code}")
        reader = reply.reader()
        try:
            exception, message, specific = reader.read_status()
        except ParcelError as error:
            raise TransactionFailed(error.status, f"{self.DESCRIPTOR} code {code}: {error}") from None
        if exception != _parcel.EX_NONE:
            raise ServiceException(exception, message, specific)
        return reader

    @staticmethod
    def read(reader, read, code):
        try:
            return read(reader)
        except ParcelError as error:
            raise TransactionFailed(error.status, f"code {code}: {error}") from None


def _method(index, arguments, results):
    """A proxy method for the AIDL method at `index` (from 0): `arguments` is a list of writer
    names for the arguments in order, `results` a list of reader names for the return value and
    the out values; one result is returned as it is, several as a tuple."""
    code = FIRST_CALL_TRANSACTION + index

    def method(self, *values):
        if len(values) != len(arguments):
            raise TypeError(f"takes {len(arguments)} arguments ({len(values)} given)")

        def write(data):
            for kind, value in zip(arguments, values):
                getattr(data, "write_" + kind)(value)

        reader = self.call(code, write)
        out = tuple(self.read(reader, lambda r, kind=kind: getattr(r, "read_" + kind)(), code) for kind in results)
        if not results:
            return None
        return out[0] if len(out) == 1 else out

    method.code = code
    return method


class RgbLeds(Proxy):
    """com.kq.rgbleds.IRgbLedsService."""

    DESCRIPTOR = "com.kq.rgbleds.IRgbLedsService"

    setRgbColor = _method(0, ["int32", "int32"], ["bool"])
    setRgbBrightness = _method(1, ["int32", "int32"], ["bool"])
    loadXmlFile = _method(2, ["string16"], ["int32"])
    stopLampEffect = _method(3, [], ["int32"])
    getRgbBrightness = _method(4, ["int32"], ["int32"])
    getRgbColor = _method(5, ["int32"], ["int32"])
    setRgbEffect = _method(6, ["int32"] * 6, ["int32"])
    setLedList = _method(7, ["int32_vector", "int32", "int32"], ["bool"])


class HardwareInfo(Proxy):
    """com.kq.hardwareInfo.IHardwareInfoService."""

    DESCRIPTOR = "com.kq.hardwareInfo.IHardwareInfoService"

    getHardwareInfo = _method(0, [], ["bool", "string16_vector"])
    isMatchHardwareInfo = _method(1, ["string16_vector"], ["bool"])


class Shell(Proxy):
    """com.kq.shell.IShellService: runs a command line as the service's user, for callers of
    uid 0 and 1000 only (any other caller's transaction fails with status -1)."""

    DESCRIPTOR = "com.kq.shell.IShellService"

    executeCommand = _method(0, ["string16"], ["int32", "string16_vector"])


PROXIES = (RgbLeds, HardwareInfo, Shell)

__all__ = ["Proxy", "RgbLeds", "HardwareInfo", "Shell", "ServiceException", "TransactionFailed",
           "status_name", "PROXIES"]
