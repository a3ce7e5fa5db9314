"""The host binder transport, spoken from Python: AF_UNIX SOCK_SEQPACKET connections to the
services' sockets under <device root>/run/binder, one message per transaction and one per reply,
each record carrying the caller's credentials (SCM_CREDENTIALS). docs/transport.md describes
every byte; the C++ runtime (platform/src/Transport.cpp, TransportClient.cpp) is the reference."""

import collections
import os
import socket
import stat
import struct
import threading
import time

from . import parcel as _parcel
from . import settings as _settings
from .parcel import DEAD_OBJECT, FAILED_TRANSACTION, TIMED_OUT, status_name

MAGIC = 0x4442514b  # "KQBD" in memory order
VERSION = 1
KIND_TRANSACTION = 1
KIND_REPLY = 2
KIND_CONTINUATION = 3
MORE_RECORDS = 0x8000
HEADER = struct.Struct("<IHHIII")  # magic, version, kind, word, flags, size
MAX_PARCEL_SIZE = 1024 * 1024
MAX_RECORD_SIZE = 64 * 1024
MAX_RECORD_PAYLOAD = MAX_RECORD_SIZE - HEADER.size
MAX_NAME_UNITS = 127

FLAG_ONEWAY = 0x01
FIRST_CALL_TRANSACTION = 1
LAST_CALL_TRANSACTION = 0x00ffffff


def _pack_chars(text):
    return int.from_bytes(text.encode("ascii"), "big")


PING_TRANSACTION = _pack_chars("_PNG")
DUMP_TRANSACTION = _pack_chars("_DMP")
SHELL_COMMAND_TRANSACTION = _pack_chars("_CMD")
INTERFACE_TRANSACTION = _pack_chars("_NTF")
SYSPROPS_TRANSACTION = _pack_chars("_SPR")

SERVICE_DIRECTORY = "/run/binder"
UCRED = struct.Struct("=iII")  # struct ucred: pid, uid, gid

Record = collections.namedtuple("Record", "magic version kind word flags size payload")


class TransportError(Exception):
    """A transaction that did not complete: `status` is the status_t the C++ client's
    transact() returns in the same case (DEAD_OBJECT, FAILED_TRANSACTION, ...)."""

    def __init__(self, status, what=""):
        text = status_name(status)
        super().__init__(f"{text}: {what}" if what else text)
        self.status = status


class DeadObject(TransportError):
    """The service is gone (no socket, nobody listening, the connection closed)."""

    def __init__(self, what=""):
        super().__init__(DEAD_OBJECT, what)


def records(kind, word, flags, data):
    """The records of one message, as the C++ runtime cuts it: the first carries the kind, the
    word (code or status) and the flags; the rest are continuations whose word is their offset.
    Every header has the size of the whole parcel, and all but the last the more-records bit."""
    data = bytes(data)
    size = len(data)
    out = []
    offset = 0
    while True:
        chunk = data[offset:offset + MAX_RECORD_PAYLOAD]
        more = offset + len(chunk) < size
        if offset == 0:
            header = HEADER.pack(MAGIC, VERSION, kind | (MORE_RECORDS if more else 0), word & 0xffffffff,
                                 flags, size)
        else:
            header = HEADER.pack(MAGIC, VERSION, KIND_CONTINUATION | (MORE_RECORDS if more else 0), offset, 0, size)
        out.append(header + chunk)
        offset += len(chunk)
        if offset >= size:
            return out


def parse_record(raw):
    """A record's header fields and payload; None when it is shorter than a header."""
    if len(raw) < HEADER.size:
        return None
    return Record(*HEADER.unpack_from(raw), bytes(raw[HEADER.size:]))


def assemble(raws, expected_kind):
    """The (word, flags, parcel) of the message that the records make, checked by the rules a
    receiver applies; raises ValueError naming the broken rule."""
    if not raws:
        raise ValueError("no record")
    parcel = bytearray()
    first = None
    for index, raw in enumerate(raws):
        if len(raw) > MAX_RECORD_SIZE:
            raise ValueError("record longer than the largest record")
        record = parse_record(raw)
        if record is None:
            raise ValueError("short header")
        if record.magic != MAGIC:
            raise ValueError("wrong magic")
        if record.version != VERSION:
            raise ValueError("wrong version")
        if record.size > MAX_PARCEL_SIZE:
            raise ValueError("message larger than 1 MiB")
        more = bool(record.kind & MORE_RECORDS)
        kind = record.kind & ~MORE_RECORDS
        if index == 0:
            if kind != expected_kind:
                raise ValueError("unexpected record kind")
            if more and (not record.payload or len(record.payload) >= record.size):
                raise ValueError("size field disagrees with the received length")
            if not more and len(record.payload) != record.size:
                raise ValueError("size field disagrees with the received length")
            first = record
        else:
            if kind != KIND_CONTINUATION:
                raise ValueError("continuation expected")
            if record.word != len(parcel) or record.size != first.size:
                raise ValueError("continuation does not match its message")
            left = first.size - len(parcel)
            if not record.payload or len(record.payload) > left or more != (len(parcel) + len(record.payload) < first.size):
                raise ValueError("size field disagrees with the received length")
        parcel += record.payload
        if not more:
            if index != len(raws) - 1:
                raise ValueError("records after the last one of the message")
            return first.word, first.flags, bytes(parcel)
    raise ValueError("message not complete")


def device_root(root=None):
    """The host directory that stands for the device's "/": `root`, else DEVICE_ROOT, else "/"."""
    if root is None:
        root = _settings.device_root() or "/"
    return root


def device_path(root, path):
    """The host path of a device path under the root."""
    root = device_root(root).rstrip("/")
    return path if not root else root + path


_WRITABLE_BY_OTHERS = stat.S_IWGRP | stat.S_IWOTH


def _ours_or_root(uid):
    return uid == 0 or uid == os.geteuid()


def _check_way(path):
    """Every entry on the way from "/" that another user could replace; the problem or None."""
    above = os.stat("/")
    current = "/"
    for part in [p for p in path.split("/") if p and p != "."]:
        following = os.path.join(current, part)
        status = os.lstat(following)
        if above.st_mode & _WRITABLE_BY_OTHERS:
            if not above.st_mode & stat.S_ISVTX:
                return f"{current} may be written by other users (mode {stat.S_IMODE(above.st_mode):04o})"
            if not _ours_or_root(status.st_uid):
                return f"{following} belongs to uid {status.st_uid} in the shared directory {current}"
        above = os.stat(following)
        current = following
    return None


def _directory_problem(path, status, any_owner):
    if stat.S_ISLNK(status.st_mode):
        return f"{path} is a symbolic link, not a directory"
    if not stat.S_ISDIR(status.st_mode):
        return f"{path} is not a directory"
    if not any_owner and not _ours_or_root(status.st_uid):
        return f"{path} belongs to uid {status.st_uid}, not to this user (uid {os.geteuid()}) or root"
    if status.st_mode & _WRITABLE_BY_OTHERS:
        return f"{path} may be written by other users (mode {stat.S_IMODE(status.st_mode):04o})"
    return None


def check_service_directory(root=None):
    """Whether the socket directory can be trusted, as the C++ client checks it before every
    connect: nobody but us or root can have put a socket there. None when it holds; raises
    FileNotFoundError when a directory is missing; else the problem."""
    root = os.path.abspath(device_root(root))
    problem = _check_way(root)
    if problem:
        return problem
    canonical = os.path.realpath(root)
    problem = _check_way(canonical) or _directory_problem(canonical, os.lstat(canonical), False)
    if problem:
        return problem
    path = canonical
    parts = [p for p in SERVICE_DIRECTORY.split("/") if p]
    for index, part in enumerate(parts):
        path = os.path.join(path, part)
        problem = _directory_problem(path, os.lstat(path), index + 1 == len(parts))
        if problem:
            return problem
    return None


def valid_service_name(name):
    units = len(name.encode("utf-16-le", "surrogatepass")) // 2
    return 0 < units <= MAX_NAME_UNITS and name not in (".", "..") and "/" not in name and "\0" not in name


def connect(name, root=None):
    """A connected socket to the service; raises DeadObject when there is no such service (no
    socket, nobody listening), TransportError for an untrusted directory (FAILED_TRANSACTION, with
    the reason) or a bad name (BAD_VALUE)."""
    if not valid_service_name(name):
        raise TransportError(_parcel.BAD_VALUE, f"not a service name: {name!r}")
    try:
        problem = check_service_directory(root)
    except FileNotFoundError:
        raise DeadObject(f"no service has registered under {device_root(root)}") from None
    if problem:
        # The C++ client's call fails so too (its connect gives EPERM).
        raise TransportError(FAILED_TRANSACTION, "not connecting to " + name + ": " + problem)
    directory = device_path(root, SERVICE_DIRECTORY)
    path = directory + "/" + name
    held = None
    if len(path.encode()) >= 108:
        # Too long for sun_path: reached through a descriptor of the directory.
        held = os.open(directory, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
        path = f"/proc/self/fd/{held}/{name}"
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    try:
        sock.connect(path)
    except (FileNotFoundError, ConnectionRefusedError) as error:
        sock.close()
        raise DeadObject(f"{name}: {error.strerror}") from None
    except OSError:
        sock.close()
        raise
    finally:
        if held is not None:
            os.close(held)
    return sock


def credentials():
    """The ids a transaction claims: this process, its effective uid and gid."""
    return os.getpid(), os.geteuid(), os.getegid()


def send_message(sock, kind, word, flags, data, claimed=None):
    """Sends one message, each record with the credentials (SCM_CREDENTIALS)."""
    if len(data) > MAX_PARCEL_SIZE:
        raise TransportError(FAILED_TRANSACTION, f"a parcel of {len(data)} bytes is larger than 1 MiB")
    control = [(socket.SOL_SOCKET, socket.SCM_CREDENTIALS, UCRED.pack(*(claimed or credentials())))]
    for record in records(kind, word, flags, data):
        sock.sendmsg([record], control, socket.MSG_NOSIGNAL)


def receive_message(sock, expected_kind, buffer=None):
    """Receives one message; (word, flags, parcel). Raises DeadObject when the peer closed,
    ValueError when the records break the framing rules, socket.timeout on a time-out."""
    buffer = buffer or bytearray(MAX_RECORD_SIZE)
    raws = []
    first = None
    received = 0
    while True:
        length = sock.recv_into(buffer, MAX_RECORD_SIZE, socket.MSG_TRUNC)
        if length == 0:
            raise DeadObject("the service closed the connection")
        if length > MAX_RECORD_SIZE:
            raise ValueError("record longer than the largest record")
        raw = bytes(buffer[:length])
        raws.append(raw)
        record = parse_record(raw)
        first = first or record
        # The message ends with a record without the more-records bit; one that breaks the
        # rules ends the receive too, and assemble() names the rule.
        if record is None or record.magic != MAGIC or not record.kind & MORE_RECORDS:
            return assemble(raws, expected_kind)
        received += len(record.payload)
        if received >= min(first.size, MAX_PARCEL_SIZE):
            return assemble(raws, expected_kind)


class Reply(collections.namedtuple("Reply", "status data")):
    """What a transaction got back: its status_t (the reply header's word) and the reply parcel
    (empty for a failed transaction and for a one-way one)."""

    def reader(self):
        return _parcel.ParcelReader(self.data)

    def __repr__(self):
        return f"Reply(status={status_name(self.status)}, data={self.data.hex()})"


class Binder:
    """A service by name, as a C++ BpBinder: transact() sends one transaction on a connection of
    its own for the call and waits for the reply. Connections are kept for the next call, but
    only by the process and effective uid that made them (the service refuses a transaction whose
    uid is not the connection's). Once the service is found gone the binder stays dead, as a
    binder proxy does: a restarted service is reached through a new Binder."""

    def __init__(self, name, root=None, timeout=None):
        self.name = name
        self.root = device_root(root)
        self.timeout = timeout  # seconds a reply may take; None waits as long as it takes
        self._idle = []  # (socket, pid, euid)
        self._lock = threading.Lock()
        self._dead = False
        self._buffer = threading.local()

    def __repr__(self):
        return f"Binder({self.name!r}, root={self.root!r})"

    @property
    def alive(self):
        return not self._dead

    def _take(self, pid, uid):
        with self._lock:
            while self._idle:
                sock, owner_pid, owner_uid = self._idle.pop()
                if owner_pid == pid and owner_uid == uid:
                    return sock
                # Made under another uid (the service would refuse it now), or inherited across
                # a fork (the parent's replies would cross ours): this process's copy is closed.
                sock.close()
        try:
            return connect(self.name, self.root)
        except DeadObject:
            self._mark_dead()
            raise

    def _give_back(self, sock, pid, uid):
        with self._lock:
            if len(self._idle) < 16 and not self._dead:
                self._idle.append((sock, pid, uid))
                return
        sock.close()

    def _mark_dead(self):
        with self._lock:
            self._dead = True
            for sock, _, _ in self._idle:
                sock.close()
            self._idle.clear()

    def transact(self, code, data=b"", flags=0):
        """Sends the transaction; the Reply, whose status is the service's status_t. Raises
        DeadObject when the service is gone and TransportError when the call could not be made
        or its reply broke the rules (FAILED_TRANSACTION) or did not come in time (TIMED_OUT)."""
        if isinstance(data, _parcel.Parcel):
            data = data.data()
        if self._dead:
            raise DeadObject(self.name)
        if len(data) > MAX_PARCEL_SIZE:
            raise TransportError(FAILED_TRANSACTION, f"a parcel of {len(data)} bytes is larger than 1 MiB")
        claimed = credentials()
        pid, uid, _ = claimed
        sock = self._take(pid, uid)
        try:
            send_message(sock, KIND_TRANSACTION, code, flags, data, claimed)
        except (BrokenPipeError, ConnectionResetError):
            sock.close()
            self._mark_dead()
            raise DeadObject(self.name) from None
        except OSError as error:
            sock.close()
            raise TransportError(FAILED_TRANSACTION, f"send: {error.strerror}") from None
        if flags & FLAG_ONEWAY:
            self._give_back(sock, pid, uid)
            return Reply(0, b"")
        buffer = getattr(self._buffer, "value", None)
        if buffer is None:
            buffer = self._buffer.value = bytearray(MAX_RECORD_SIZE)
        sock.settimeout(self.timeout)
        try:
            word, _, reply = receive_message(sock, KIND_REPLY, buffer)
        except socket.timeout:
            sock.close()
            raise TransportError(TIMED_OUT, f"no reply from {self.name} within {self.timeout} s") from None
        except ValueError as error:
            sock.close()
            raise TransportError(FAILED_TRANSACTION, f"a malformed reply: {error}") from None
        except (DeadObject, ConnectionResetError):
            sock.close()
            self._mark_dead()
            raise DeadObject(self.name) from None
        self._give_back(sock, pid, uid)
        status = struct.unpack("<i", struct.pack("<I", word))[0]
        return Reply(status, reply if status >= 0 else b"")

    def ping(self):
        """PING_TRANSACTION: the int32 the service answers (0)."""
        reply = self.transact(PING_TRANSACTION)
        if reply.status != 0:
            raise TransportError(reply.status, "ping")
        return reply.reader().read_int32()

    def interface_descriptor(self):
        """INTERFACE_TRANSACTION: the service's descriptor."""
        reply = self.transact(INTERFACE_TRANSACTION)
        if reply.status != 0:
            raise TransportError(reply.status, "interface")
        return reply.reader().read_string16()

    def close(self):
        with self._lock:
            for sock, _, _ in self._idle:
                sock.close()
            self._idle.clear()


def check_service(name, root=None):
    """A Binder for the service when it accepts connections now, else None (no wait)."""
    try:
        connect(name, root).close()
    except DeadObject:
        return None
    return Binder(name, root)


def get_service(name, root=None, timeout=5.0):
    """As check_service, waiting up to `timeout` seconds for the service to register."""
    deadline = time.monotonic() + timeout
    while True:
        binder = check_service(name, root)
        if binder is not None or time.monotonic() >= deadline:
            return binder
        time.sleep(0.05)


def list_services(root=None):
    """The names of the registered sockets, most recently registered first (then by name), as
    `service list` finds them before it asks each one."""
    directory = device_path(root, SERVICE_DIRECTORY)
    try:
        names = os.listdir(directory)
    except FileNotFoundError:
        return []
    entries = []
    for name in names:
        try:
            status = os.lstat(os.path.join(directory, name))
        except FileNotFoundError:
            continue
        if stat.S_ISSOCK(status.st_mode):
            entries.append((-status.st_mtime_ns, name))
    return [name for _, name in sorted(entries)]
