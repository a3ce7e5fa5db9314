"""A relay between clients and a device's services, for tests of what goes over the wire: it
listens at <its own root>/run/binder/<name> for each service, records every record it receives
with the credentials it came with, forwards each message to the real service and its reply back,
and records the reply's records too. It can answer INTERFACE_TRANSACTION itself with another
descriptor, so that a client that asks for the descriptor (the `service` tool) writes a wrong
token."""

import collections
import os
import select
import socket
import struct
import threading

from kqdevice import transport

Received = collections.namedtuple("Received", "records credentials")  # raw records, (pid, uid, gid) each
Exchange = collections.namedtuple("Exchange", "request reply")  # Received, [raw reply records] or None


def _receive_message(sock, with_credentials):
    """The raw records of one message, and their credentials; None when the peer closed."""
    records = []
    credentials = []
    while True:
        if with_credentials:
            raw, control, _, _ = sock.recvmsg(transport.MAX_RECORD_SIZE + 1, socket.CMSG_SPACE(transport.UCRED.size))
            found = None
            for level, kind, data in control:
                if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                    found = transport.UCRED.unpack(data[:transport.UCRED.size])
            credentials.append(found)
        else:
            raw = sock.recv(transport.MAX_RECORD_SIZE + 1)
        if not raw:
            return None
        records.append(raw)
        record = transport.parse_record(raw)
        if record is None or not record.kind & transport.MORE_RECORDS:
            return Received(records, credentials)


class Relay:
    def __init__(self, root, upstream_root, names):
        self.root = root
        self.upstream_root = upstream_root
        self.descriptors = {}  # name -> the descriptor INTERFACE_TRANSACTION answers instead
        self.exchanges = collections.defaultdict(list)  # name -> [Exchange], in order
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = []
        self._listeners = []
        directory = os.path.join(root, "run", "binder")
        os.makedirs(directory, mode=0o755, exist_ok=True)
        for path in (root, os.path.join(root, "run"), directory):
            os.chmod(path, 0o755)
        for name in names:
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            listener.bind(os.path.join(directory, name))
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
            listener.listen(16)
            self._listeners.append(listener)
            self._start(self._accept, listener, name)

    def _start(self, target, *arguments):
        thread = threading.Thread(target=target, args=arguments, daemon=True)
        thread.start()
        self._threads.append(thread)

    def _accept(self, listener, name):
        while not self._stop.is_set():
            ready, _, _ = select.select([listener], [], [], 0.05)
            if ready:
                client, _ = listener.accept()
                self._start(self._serve, client, name)

    def _serve(self, client, name):
        upstream = None
        try:
            while not self._stop.is_set():
                ready, _, _ = select.select([client], [], [], 0.05)
                if not ready:
                    continue
                request = _receive_message(client, True)
                if request is None:
                    return
                first = transport.parse_record(request.records[0])
                replacement = self.descriptors.get(name)
                if first.word == transport.INTERFACE_TRANSACTION and replacement is not None:
                    reply = transport.records(transport.KIND_REPLY, 0, 0,
                                              transport._parcel.Parcel().write_string16(replacement).data())
                else:
                    if upstream is None:
                        upstream = transport.connect(name, self.upstream_root)
                    for raw in request.records:
                        upstream.sendmsg([raw])
                    reply = None
                    if not first.flags & transport.FLAG_ONEWAY:
                        received = _receive_message(upstream, False)
                        reply = received.records if received else []
                with self._lock:
                    self.exchanges[name].append(Exchange(request, reply))
                for raw in reply or []:
                    client.sendmsg([raw])
        finally:
            client.close()
            if upstream is not None:
                upstream.close()

    def take(self, name):
        """The exchanges recorded for the service since the last take."""
        with self._lock:
            taken = self.exchanges.pop(name, [])
        return taken

    def close(self):
        self._stop.set()
        for thread in self._threads:
            thread.join(5)
        for listener in self._listeners:
            listener.close()


def parse_dump(output):
    """The bytes of the parcel that `service call` printed ("Result: Parcel(...)"); b"" for
    Parcel(NULL)."""
    text = output.strip()
    assert text.startswith("Result: Parcel(") and text.endswith(")"), text
    body = text[len("Result: Parcel("):-1]
    if body == "NULL":
        return b""
    data = b""
    for line in body.splitlines():
        line = line.strip()
        if not line:
            continue
        if line.startswith("0x"):
            line = line.split(": ", 1)[1]
        for word in line.split("'", 1)[0].split():
            data += struct.pack("<I", int(word, 16))
    return data
