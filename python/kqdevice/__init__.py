"""The simulated device and its services from Python: the host binder transport spoken directly
(transport), parcels (parcel), typed proxies of the three interfaces (services), a Device to boot
or attach to (device) and a pytest plugin (pytest_plugin). Standard library only."""

from .device import (Clock, CtlError, Device, DeviceError, DeviceUnavailable, JournalEntry, LogLine, Pixel,
                     Pixels, VARIANTS, parse_journal, parse_log, wait_until)
from .parcel import Parcel, ParcelError, ParcelReader, status_name
from .services import HardwareInfo, Proxy, RgbLeds, ServiceException, Shell, TransactionFailed
from .transport import (FLAG_ONEWAY, Binder, DeadObject, Reply, TransportError, check_service, get_service,
                        list_services)

__version__ = "0.1.0"

__all__ = [
    "Binder", "Clock", "CtlError", "DeadObject", "Device", "DeviceError", "DeviceUnavailable", "FLAG_ONEWAY",
    "HardwareInfo", "JournalEntry", "LogLine", "Parcel", "ParcelError", "ParcelReader", "Pixel", "Pixels",
    "Proxy", "Reply", "RgbLeds", "ServiceException", "Shell", "TransactionFailed", "TransportError", "VARIANTS",
    "check_service", "get_service", "list_services", "parse_journal", "parse_log", "status_name", "wait_until",
]
