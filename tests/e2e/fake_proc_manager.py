"""A stand-in process manager: HTTP/1.1 on a Unix socket, recording every
"logs.insert" request and answering with a JSON-RPC success, or holding the
connection without answering while `hang` is set."""
import json
import os
import socket
import threading
import time


class FakeProcManager:
    def __init__(self, path):
        self.path = str(path)
        self.hang = False
        self._lock = threading.Lock()
        self._bodies = []
        self._hung_open = 0
        self._stopping = threading.Event()
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.bind(self.path)
        self._sock.listen(64)
        self._sock.settimeout(0.2)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    # -- observations ----------------------------------------------------
    def bodies(self):
        with self._lock:
            return list(self._bodies)

    def requests(self):
        """Each request body parsed, keeping member order."""
        return [json.loads(b, object_pairs_hook=list) for b in self.bodies()]

    def hung_open(self):
        """Connections held without an answer that the client has not closed yet."""
        with self._lock:
            return self._hung_open

    def wait_for(self, predicate, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate(self):
                return True
            time.sleep(0.02)
        return False

    # -- server ----------------------------------------------------------
    def stop(self):
        self._stopping.set()
        self._thread.join(timeout=5)
        self._sock.close()
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass

    def _serve(self):
        while not self._stopping.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        with conn:
            conn.settimeout(10)
            body = self._read_request(conn)
            if body is None:
                return
            with self._lock:
                self._bodies.append(body)
                n = len(self._bodies)
            if self.hang:
                self._hold(conn)
                return
            try:
                req_id = json.loads(body).get("id", 0)
            except ValueError:
                req_id = 0
            answer = json.dumps({"jsonrpc": "2.0", "result": {"logid": n}, "id": req_id}).encode()
            head = (f"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                    f"Content-Length: {len(answer)}\r\nConnection: close\r\n\r\n").encode()
            conn.sendall(head + answer)

    def _hold(self, conn):
        with self._lock:
            self._hung_open += 1
        try:
            conn.settimeout(0.2)
            while not self._stopping.is_set():
                try:
                    if conn.recv(1) == b"":
                        break
                except socket.timeout:
                    continue
                except OSError:
                    break
        finally:
            with self._lock:
                self._hung_open -= 1

    @staticmethod
    def _read_request(conn):
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return None
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            while len(body) < length:
                chunk = conn.recv(65536)
                if not chunk:
                    return None
                body += chunk
            return body.decode("utf-8")
        except (OSError, ValueError):
            return None
