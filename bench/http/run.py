#!/usr/bin/env python3
"""HTTP benchmark of crateward beside a plain file server and a registry.

Started by scripts/bench, which installs the packages and builds the binaries
first. Starts crateward, nginx (WebDAV PUT) and docker-registry on loopback
ports with their data in one temporary folder, runs every workload against
each of them, interleaved round by round, and prints medians with min-max and
ratios to nginx, the machine's limits and a description of the machine.
"""

import argparse
import hashlib
import json
import multiprocessing
import os
import platform
import re
import resource
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
KiB, MiB, GiB = 1 << 10, 1 << 20, 1 << 30
MB = 1e6
TOKEN = "benchtoken"
REPOSITORY = "bench"
IO_TIMEOUT = 300.0            # no single exchange may hang the run for longer
SMALL_BODY = 4 * KiB
RATE_OBJECT = 1 * KiB
FILL_CLIENTS = 32
MANIFEST_TYPE = "application/vnd.docker.distribution.manifest.v2+json"


def log(message):
    print(message, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- client ----

class Connection:
    """One keep-alive HTTP/1.1 connection to a loopback port.

    Bodies are sent from memory or with sendfile from a file; answers are read
    into one reused buffer, so the client copies as little as the kernel lets
    it. It reconnects when the server closed the connection."""

    def __init__(self, port):
        self.port = port
        self.sock = None
        self.pending = bytearray()
        self.buffer = bytearray(4 * MiB)
        self.view = memoryview(self.buffer)

    def close(self):
        if self.sock is not None:
            self.sock.close()
        self.sock = None
        self.pending = bytearray()

    def _open(self):
        self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=IO_TIMEOUT)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # Blocking, so that sendfile works, with the kernel's own time limits.
        self.sock.settimeout(None)
        limit = struct.pack("ll", int(IO_TIMEOUT), 0)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, limit)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, limit)

    def request(self, method, path, headers=(), body=None, body_file=None, keep=False):
        """Sends one request; returns (status, headers, body or its length).

        body: bytes; body_file: (fd, size) sent whole with sendfile. With keep
        the answer's body is returned, otherwise only its length."""
        for attempt in (0, 1):
            fresh = self.sock is None
            if fresh:
                self._open()
            try:
                self._send(method, path, headers, body, body_file)
                return self._answer(method, keep)
            except (ConnectionError, BrokenPipeError):
                # A keep-alive connection the server had just closed: once more.
                self.close()
                if fresh or attempt:
                    raise
        raise ConnectionError("unreachable")

    def _send(self, method, path, headers, body, body_file):
        head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
        size = len(body) if body is not None else body_file[1] if body_file else None
        if size is not None:
            head += f"Content-Length: {size}\r\n"
        for name, value in headers:
            head += f"{name}: {value}\r\n"
        head = (head + "\r\n").encode("latin-1")
        if body is not None and len(body) <= 64 * KiB:
            self.sock.sendall(head + bytes(body))
            return
        self.sock.sendall(head)
        if body is not None:
            self.sock.sendall(body)
        elif body_file:
            fd, total = body_file
            offset = 0
            while offset < total:
                sent = os.sendfile(self.sock.fileno(), fd, offset, total - offset)
                if sent <= 0:
                    raise ConnectionError("sendfile stopped")
                offset += sent

    def _fill(self):
        got = self.sock.recv_into(self.buffer)
        if got == 0:
            raise ConnectionError("closed by server")
        self.pending += self.view[:got]

    def _line(self):
        while True:
            end = self.pending.find(b"\r\n")
            if end >= 0:
                line = bytes(self.pending[:end])
                del self.pending[:end + 2]
                return line
            self._fill()

    def _exact(self, length, keep):
        out = bytearray() if keep else None
        take = min(length, len(self.pending))
        if keep:
            out += self.pending[:take]
        del self.pending[:take]
        done = take
        while done < length:
            got = self.sock.recv_into(self.buffer, min(len(self.buffer), length - done))
            if got == 0:
                raise ConnectionError("closed by server mid-body")
            if keep:
                out += self.view[:got]
            done += got
        return out if keep else done

    def _answer(self, method, keep):
        status_line = self._line().decode("latin-1")
        status = int(status_line.split()[1])
        headers = {}
        while True:
            line = self._line()
            if not line:
                break
            name, _, value = line.decode("latin-1").partition(":")
            headers[name.strip().lower()] = value.strip()
        if status < 200:
            return self._answer(method, keep)
        if method == "HEAD" or status in (204, 304):
            body = bytearray() if keep else 0
        elif "content-length" in headers:
            body = self._exact(int(headers["content-length"]), keep)
        elif "chunked" in headers.get("transfer-encoding", "").lower():
            body = bytearray() if keep else 0
            while True:
                size = int(self._line().split(b";")[0], 16)
                if size == 0:
                    while self._line():
                        pass
                    break
                body += self._exact(size, keep)
                self._line()
        else:
            body = bytearray() if keep else 0
            try:
                while True:
                    if keep:
                        body += self.pending
                    else:
                        body += len(self.pending)
                    self.pending = bytearray()
                    self._fill()
            except ConnectionError:
                pass
            self.close()
        if headers.get("connection", "").lower() == "close":
            self.close()
        return status, headers, body


def expect(status, wanted, what):
    if status not in wanted:
        raise RuntimeError(f"{what}: HTTP {status}")


# ------------------------------------------------------------------ bodies ----

class Body:
    """An upload body: in memory when small, a file (sent with sendfile) when
    large. Stamping changes its first bytes so that every upload is new
    content to a content-addressed store."""

    def __init__(self, folder, name, size):
        self.size = size
        self.path = None
        self.data = None
        if size <= 4 * MiB:
            self.data = bytearray(os.urandom(size))
        else:
            self.path = os.path.join(folder, name)
            block = os.urandom(min(size, 64 * MiB))
            with open(self.path, "wb") as out:
                for offset in range(0, size, len(block)):
                    out.write(block[:size - offset])
            self.fd = os.open(self.path, os.O_RDWR)
        self.sha256 = None

    @classmethod
    def from_bytes(cls, data):
        body = cls.__new__(cls)
        body.size, body.path, body.data, body.sha256 = len(data), None, data, None
        return body

    def stamp(self, text):
        mark = (text + " ").encode().ljust(64, b".")[:min(64, self.size)]
        if self.data is not None:
            self.data[:len(mark)] = mark
            self.sha256 = hashlib.sha256(self.data).hexdigest()
        else:
            os.pwrite(self.fd, mark, 0)
            with open(self.path, "rb") as source:
                self.sha256 = hashlib.file_digest(source, "sha256").hexdigest()
        return self

    def send_args(self):
        if self.data is not None:
            return {"body": self.data}
        return {"body_file": (self.fd, self.size)}


# ----------------------------------------------------------------- servers ----

def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_port(port, process, what):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"{what} exited at start-up (code {process.returncode})")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{what} did not listen on port {port}")


def fill_template(name, values):
    with open(os.path.join(HERE, name)) as source:
        text = source.read()
    for key, value in values.items():
        text = text.replace(f"@{key}@", value)
    return text


def process_status(pid):
    values = {}
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                name, _, rest = line.partition(":")
                if name in ("VmRSS", "VmHWM"):
                    values[name] = int(rest.split()[0]) * KiB
    except OSError:
        pass
    return values


def child_pids(parent):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == parent:
                found.append(int(entry))
        except (OSError, IndexError, ValueError):
            pass
    return found


class Server:
    name = ""
    sections = None  # the sections this server takes part in; None for all
    cpus = None  # --server-cpus: the cores every server is started on (taskset -c)

    def __init__(self, folder):
        self.folder = os.path.join(folder, self.name)
        os.makedirs(self.folder)
        self.port = free_port()
        self.process = None
        self.log = None

    def launch(self, argv, env=None):
        self.log = open(os.path.join(self.folder, "output.log"), "wb")
        if Server.cpus:
            argv = ["taskset", "-c", Server.cpus] + argv
        self.process = subprocess.Popen(argv, stdout=self.log, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, env=env,
                                        start_new_session=True)
        wait_for_port(self.port, self.process, self.name)

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def pids(self):
        return [self.process.pid]

    def connect(self):
        return Connection(self.port)

    # What each server does: upload returns where the object landed on disk,
    # so that the round can remove it again.
    def upload(self, conn, key, body):
        raise NotImplementedError

    def object_path(self, key, body):
        raise NotImplementedError

    def listing_path(self):
        raise NotImplementedError

    def add_key(self, conn, index):
        raise NotImplementedError

    def hash_path(self, key):
        return None


class Crateward(Server):
    name = "crateward"
    sections = None

    def __init__(self, folder, binary, metrics=True, name=None, shared=None, access_log=True,
                 tls=None):
        """shared: the configuration's "index" and "objects" members, for a
        process of a cluster (then `name` tells the processes apart); tls:
        the configuration's "tls" member, for HTTPS alone."""
        if not metrics:
            self.name = "crateward-no-metrics"
        if not access_log:
            self.name = "crateward-no-access-log"
        if name:
            self.name = name
        super().__init__(folder)
        self.store = os.path.join(self.folder, "store")
        home = os.path.join(self.folder, "home")
        config_dir = os.path.join(home, ".config", "crateward")
        os.makedirs(config_dir, mode=0o700)
        # Mode 0600: the service refuses a configuration with secrets others may read.
        descriptor = os.open(os.path.join(config_dir, "config.json"),
                             os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(descriptor, "w") as config:
            json.dump({"write_tokens": [TOKEN], "object_store_path": self.store,
                       "host": "127.0.0.1", "port": self.port, "access_log": access_log,
                       **(shared or {}), **({"tls": tls} if tls else {})}, config)
        env = dict(os.environ, HOME=home)
        env.pop("CRATEWARD_TEST_NO_METRICS", None)
        if not metrics:
            # The service then installs no per-request counting.
            env["CRATEWARD_TEST_NO_METRICS"] = "1"
        self.launch([binary], env=env)

    def upload(self, conn, key, body):
        status, _, answer = conn.request("PUT", f"/{TOKEN}/bench:{key}", keep=True,
                                         **body.send_args())
        expect(status, (200,), f"crateward upload {key}")
        return os.path.join(self.store, answer.decode())

    def object_path(self, key, body):
        return f"/object/bench:{key}"

    def hash_path(self, key):
        return f"/hash/bench:{key}"

    def listing_path(self):
        return "/dir"

    def add_key(self, conn, index):
        status, _, _ = conn.request("PUT", f"/{TOKEN}/list:k{index:06d}",
                                    body=f"listed object {index}\n".encode())
        expect(status, (200,), "crateward listing upload")


class CratewardBefore(Crateward):
    """An earlier build of crateward (--baseline), measured beside the current
    one in the same rounds, in the sections given."""
    name = "crateward-before"

    def __init__(self, folder, binary, sections):
        super().__init__(folder, binary)
        self.sections = sections


class Nginx(Server):
    name = "nginx"

    def __init__(self, folder):
        super().__init__(folder)
        self.root = os.path.join(self.folder, "root")
        for sub in ("root/.body", "root/store", "root/keys", "temp"):
            os.makedirs(os.path.join(self.folder, sub))
        user = "user root root;" if os.geteuid() == 0 else ""
        config = os.path.join(self.folder, "nginx.conf")
        with open(config, "w") as out:
            out.write(fill_template("nginx.conf.in", {"DIR": self.folder, "PORT": str(self.port),
                                                      "USER": user, "WORKERS": nginx_workers()}))
        self.launch(["nginx", "-c", config, "-p", self.folder,
                     "-e", os.path.join(self.folder, "error.log")])

    def pids(self):
        return [self.process.pid] + child_pids(self.process.pid)

    def upload(self, conn, key, body):
        status, _, _ = conn.request("PUT", f"/store/{key}", **body.send_args())
        expect(status, (201, 204), f"nginx upload {key}")
        return os.path.join(self.root, "store", key)

    def object_path(self, key, body):
        return f"/store/{key}"

    def listing_path(self):
        return "/keys/"

    def add_key(self, conn, index):
        status, _, _ = conn.request("PUT", f"/keys/k{index:06d}",
                                    body=f"listed object {index}\n".encode())
        expect(status, (201, 204), "nginx listing upload")


class NginxTls(Server):
    """nginx serving files from a folder over HTTPS, with the certificate
    crateward-tls has."""
    name = "nginx-tls"

    def __init__(self, folder, certificate):
        super().__init__(folder)
        self.root = os.path.join(self.folder, "root")
        os.makedirs(os.path.join(self.root, "store"))
        os.makedirs(os.path.join(self.folder, "temp"))
        user = "user root root;" if os.geteuid() == 0 else ""
        config = os.path.join(self.folder, "nginx.conf")
        with open(config, "w") as out:
            out.write(fill_template("nginx-tls.conf.in", {
                "DIR": self.folder, "PORT": str(self.port), "USER": user,
                "CERT": certificate["certificate"], "KEY": certificate["key"],
                "WORKERS": nginx_workers()}))
        self.launch(["nginx", "-c", config, "-p", self.folder,
                     "-e", os.path.join(self.folder, "error.log")])

    def pids(self):
        return [self.process.pid] + child_pids(self.process.pid)

    def store(self, key, body):
        """Puts the body in place as a file; the path to GET."""
        target = os.path.join(self.root, "store", key)
        if body.data is None:
            shutil.copyfile(body.path, target)
        else:
            with open(target, "wb") as out:
                out.write(body.data)
        return f"/store/{key}"


def make_certificate(folder):
    """A self-signed certificate for 127.0.0.1 and its key, by openssl req:
    the configuration's "tls" member."""
    pair = {"certificate": os.path.join(folder, "bench.crt"), "key": os.path.join(folder, "bench.key")}
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", pair["key"], "-out", pair["certificate"]],
                   check=True, capture_output=True, timeout=60)
    return pair


def https_curl(port, certificate, path, *arguments):
    """curl over HTTPS trusting the bench certificate alone; its output."""
    out = subprocess.run(["curl", "-sS", "-f", "--cacert", certificate["certificate"], *arguments,
                          f"https://127.0.0.1:{port}{path}"],
                         capture_output=True, check=True, timeout=600)
    return out.stdout.decode()


def nginx_workers():
    """One worker per core the servers may run on: nginx 1.22's "auto"
    counts the machine's cores, not the ones taskset allows."""
    if not Server.cpus:
        return "auto"
    probe = subprocess.run(["taskset", "-c", Server.cpus, "nproc"], capture_output=True,
                           text=True, check=True)
    return probe.stdout.strip()


class Registry(Server):
    name = "registry"

    def __init__(self, folder):
        super().__init__(folder)
        self.data = os.path.join(self.folder, "data")
        os.makedirs(self.data)
        config = os.path.join(self.folder, "config.yml")
        with open(config, "w") as out:
            out.write(fill_template("registry.yml.in", {"DIR": self.folder,
                                                        "PORT": str(self.port)}))
        self.launch(["docker-registry", "serve", config])
        self.manifest = None

    def blob_file(self, digest):
        return os.path.join(self.data, "docker/registry/v2/blobs/sha256", digest[:2], digest)

    def put_blob(self, conn, data=None, body=None, digest=None):
        """Monolithic blob upload: POST for a session, PUT with the digest."""
        status, headers, _ = conn.request("POST", f"/v2/{REPOSITORY}/blobs/uploads/")
        expect(status, (202,), "registry upload session")
        location = urllib.parse.urlsplit(headers["location"])
        path = location.path + "?" + (location.query + "&" if location.query else "")
        args = {"body": data} if data is not None else body.send_args()
        status, _, _ = conn.request("PUT", f"{path}digest=sha256:{digest}",
                                    headers=[("Content-Type", "application/octet-stream")],
                                    **args)
        expect(status, (201,), "registry blob upload")

    def upload(self, conn, key, body):
        self.put_blob(conn, body=body, digest=body.sha256)
        return self.blob_file(body.sha256)

    def object_path(self, key, body):
        return f"/v2/{REPOSITORY}/blobs/sha256:{body.sha256}"

    def listing_path(self):
        return f"/v2/{REPOSITORY}/tags/list"

    def prepare_listing(self, conn):
        image_config = b'{"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}}'
        digest = hashlib.sha256(image_config).hexdigest()
        self.put_blob(conn, data=image_config, digest=digest)
        self.manifest = json.dumps({
            "schemaVersion": 2, "mediaType": MANIFEST_TYPE,
            "config": {"mediaType": "application/vnd.docker.container.image.v1+json",
                       "size": len(image_config), "digest": f"sha256:{digest}"},
            "layers": []}).encode()

    def add_key(self, conn, index):
        status, _, _ = conn.request("PUT", f"/v2/{REPOSITORY}/manifests/k{index:06d}",
                                    headers=[("Content-Type", MANIFEST_TYPE)], body=self.manifest)
        expect(status, (201,), "registry tag push")


# -------------------------------------------------------------- measuring ----

class PeakMemory:
    """Peak resident memory of a server's processes during a block, above
    what they held just before it: VmHWM after clear_refs has reset it, or,
    where that reset is refused, VmRSS sampled every 2 ms."""

    def __init__(self, server):
        self.pids = server.pids()
        self.above_idle = None

    def __enter__(self):
        self.idle = {pid: process_status(pid).get("VmRSS", 0) for pid in self.pids}
        self.reset = True
        for pid in self.pids:
            try:
                with open(f"/proc/{pid}/clear_refs", "w") as clear:
                    clear.write("5")
            except OSError:
                self.reset = False
        self.peak = dict(self.idle)
        self.sampling = not self.reset
        if self.sampling:
            self.sampler = threading.Thread(target=self._sample, daemon=True)
            self.sampler.start()
        return self

    def _sample(self):
        while self.sampling:
            for pid in self.pids:
                self.peak[pid] = max(self.peak[pid], process_status(pid).get("VmRSS", 0))
            time.sleep(0.002)

    def __exit__(self, *exc):
        if self.reset:
            for pid in self.pids:
                self.peak[pid] = max(self.peak[pid], process_status(pid).get("VmHWM", 0))
        else:
            self.sampling = False
            self.sampler.join()
        self.above_idle = sum(max(0, self.peak[p] - self.idle[p]) for p in self.pids)
        return False


def cpu_seconds(pid):
    """CPU time the threads of a process have used, in seconds: the sum of
    their schedstat run times (nanoseconds, finer than the clock ticks of
    /proc/PID/stat, which miss short workloads)."""
    total = 0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return 0.0
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as stat:
                total += int(stat.read().split()[0])
        except (OSError, IndexError, ValueError):
            pass
    return total / 1e9


class ServerCpu:
    """CPU seconds a server's processes used during a block."""

    def __init__(self, server):
        self.pids = server.pids()
        self.used = None

    def __enter__(self):
        self.start = {pid: cpu_seconds(pid) for pid in self.pids}
        return self

    def __exit__(self, *exc):
        self.used = sum(max(0.0, cpu_seconds(pid) - self.start[pid]) for pid in self.pids)
        return False


def drop_file(path):
    try:
        if os.path.isdir(path):
            shutil.rmtree(path)
        else:
            os.remove(path)
    except FileNotFoundError:
        pass


def timed_uploads(server, bodies_and_keys):
    """Sequential uploads on one connection; MB/s over the time spent in them."""
    conn = server.connect()
    spent, total, stored = 0.0, 0, []
    for key, body in bodies_and_keys:
        start = time.perf_counter()
        stored.append(server.upload(conn, key, body))
        spent += time.perf_counter() - start
        total += body.size
    conn.close()
    return total / spent / MB, stored


def concurrent_uploads(server, bodies_and_keys):
    """One connection and thread per upload, all started together."""
    results, errors = [None] * len(bodies_and_keys), []
    start_gate = threading.Barrier(len(bodies_and_keys) + 1)

    def one(i, key, body):
        conn = server.connect()
        try:
            start_gate.wait()
            results[i] = server.upload(conn, key, body)
        except Exception as error:  # reported after the join
            errors.append(error)
        finally:
            conn.close()

    threads = [threading.Thread(target=one, args=(i, k, b)) for i, (k, b) in
               enumerate(bodies_and_keys)]
    for thread in threads:
        thread.start()
    start_gate.wait()
    start = time.perf_counter()
    for thread in threads:
        thread.join()
    elapsed = time.perf_counter() - start
    if errors:
        raise errors[0]
    return sum(b.size for _, b in bodies_and_keys) / elapsed / MB, results


def timed_downloads(server, path, size, count):
    conn = server.connect()
    spent = 0.0
    for _ in range(count):
        start = time.perf_counter()
        status, _, length = conn.request("GET", path)
        spent += time.perf_counter() - start
        expect(status, (200,), f"{server.name} download {path}")
        if length != size:
            raise RuntimeError(f"{server.name} sent {length} bytes of {size} for {path}")
    conn.close()
    return size * count / spent / MB


def small_upload_worker(server, worker, duration, start_at, queue):
    """One of the parallel clients: distinct 4 KiB bodies until the time is up."""
    conn = server.connect()
    done, failed, latencies = 0, 0, []
    while time.time() < start_at:
        time.sleep(0.001)
    deadline = time.perf_counter() + duration
    while time.perf_counter() < deadline:
        body = Body.from_bytes(os.urandom(SMALL_BODY))
        body.sha256 = hashlib.sha256(body.data).hexdigest()
        start = time.perf_counter()
        try:
            server.upload(conn, f"small-{worker}-{done}-{os.getpid()}", body)
            done += 1
        except Exception:
            failed += 1
            conn.close()
        latencies.append(time.perf_counter() - start)
    conn.close()
    queue.put((done, failed, latencies, duration))


def run_clients(server_for, clients, worker, args, duration):
    """Starts `clients` worker processes together, client i on server_for(i)
    with args(i); each puts (done, failed, latencies, seconds) on the queue.
    Returns their sums, the latencies sorted and the longest run."""
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    start_at = time.time() + 0.3
    workers = [context.Process(target=worker, args=(server_for(i), *args(i), start_at, queue))
               for i in range(clients)]
    for process in workers:
        process.start()
    results = [queue.get(timeout=duration + 120) for _ in workers]
    for process in workers:
        process.join()
    return (sum(r[0] for r in results), sum(r[1] for r in results),
            sorted(x for r in results for x in r[2]), max(r[3] for r in results))


def percentile_ms(latencies, share):
    return latencies[int(share * (len(latencies) - 1))] * 1000 if latencies else float("nan")


def run_small_uploads(server, clients, duration):
    done, failed, latencies, _ = run_clients(lambda _: server, clients, small_upload_worker,
                                             lambda i: (i, duration), duration)
    return done / duration, failed, percentile_ms(latencies, 0.99)


def key_filler(server, first, last, queue):
    conn = server.connect()
    for index in range(first, last):
        server.add_key(conn, index)
    conn.close()
    queue.put(last - first)


def fill_keys(server, count, clients):
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    share = (count + clients - 1) // clients
    workers = []
    for i in range(clients):
        first, last = i * share, min(count, (i + 1) * share)
        if first < last:
            workers.append(context.Process(target=key_filler,
                                           args=(server, first, last, queue)))
    start = time.perf_counter()
    for worker in workers:
        worker.start()
    added = sum(queue.get(timeout=1800) for _ in workers)
    for worker in workers:
        worker.join()
    if added != count or any(w.exitcode for w in workers):
        raise RuntimeError(f"{server.name}: filling {count} keys failed")
    return time.perf_counter() - start


def wrk_percentile(out, percent):
    """A latency percentile of wrk's --latency output, in ms (nan without)."""
    match = re.search(rf"^\s+{percent}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}
    return float(match.group(1)) * scale[match.group(2)] if match else float("nan")


def wrk_threads():
    """wrk's threads: one per client core when --client-cpus gives them,
    else a quarter of the machine's cores."""
    if Server.cpus is not None or len(os.sched_getaffinity(0)) < (os.cpu_count() or 1):
        return max(1, len(os.sched_getaffinity(0)))
    return max(2, (os.cpu_count() or 2) // 4)


def run_wrk(port, path, connections, duration, threads=None, p50=None, scheme="http"):
    """GET rate with keep-alive connections: (requests/s, p99 ms, errors);
    the p50 in ms is appended to the list `p50` when one is given."""
    threads = min(connections, threads or wrk_threads())
    out = subprocess.run(["wrk", f"-t{threads}", f"-c{connections}", f"-d{duration}s",
                          "--latency", "--timeout", "10s", f"{scheme}://127.0.0.1:{port}{path}"],
                         capture_output=True, text=True, timeout=duration + 60)
    out = out.stdout + out.stderr
    match = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if not match:
        raise RuntimeError(f"wrk on {path} printed no rate:\n{out}")
    rate = float(match.group(1))
    p99 = wrk_percentile(out, "99")
    if p50 is not None:
        p50.append(wrk_percentile(out, "50"))
    errors = 0
    match = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    if match:
        errors += int(match.group(1))
    match = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if match:
        errors += sum(int(x) for x in match.groups())
    return rate, p99, errors


def machine_limit(limits, *args):
    out = subprocess.run([limits, *args], capture_output=True, text=True, check=True,
                         timeout=600).stdout
    return float(out.strip())


REFERENCE_SERVERS = ((["nginx", "-v"], r"nginx/(\S+)"),
                     (["docker-registry", "--version"], r"distribution (\S+?)(?:\+ds\d*)?\s*$"),
                     (["wrk", "--version"], r"wrk (\S+)"))


def machine_description(folder, tools=REFERENCE_SERVERS, label="reference servers"):
    cpu = platform.processor()
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    memory = ""
    with open("/proc/meminfo") as info:
        for line in info:
            if line.startswith("MemTotal"):
                memory = f"{int(line.split()[1]) / (1 << 20):.1f} GiB"
    filesystem = subprocess.run(["df", "-T", folder], capture_output=True,
                                text=True).stdout.splitlines()[-1].split()[1]
    versions = []
    for argv, pattern in tools:
        text = subprocess.run(argv, capture_output=True, text=True)
        match = re.search(pattern, text.stdout + text.stderr, re.M)
        versions.append(f"{os.path.basename(argv[0])} {match.group(1) if match else '?'}")
    pinned = (f"; servers on cores {Server.cpus}, clients on cores "
              f"{','.join(str(c) for c in sorted(os.sched_getaffinity(0)))}" if Server.cpus else "")
    return [f"cores: {os.cpu_count()}{pinned}, CPU: {cpu}, memory: {memory}",
            f"kernel: {platform.release()}, temporary folder on {filesystem}",
            f"{label}: " + ", ".join(versions)]


# ---------------------------------------------------------------- results ----

class Results:
    """Samples per (row, server), and the rows in the order they were first
    named. A row may name another row whose nginx median is its reference
    (for "/hash", which nginx has no counterpart of)."""

    def __init__(self):
        self.samples = {}
        self.errors = {}
        self.rows = []

    def row(self, name, unit, higher=True, target=None, reference=None):
        if all(r["name"] != name for r in self.rows):
            self.rows.append({"name": name, "unit": unit, "higher": higher, "target": target,
                              "reference": reference or name})

    def add(self, name, server, value, errors=0):
        self.samples.setdefault((name, server), []).append(value)
        if errors:
            self.errors[(name, server)] = self.errors.get((name, server), 0) + errors

    def median(self, name, server):
        values = self.samples.get((name, server))
        return statistics.median(values) if values else None


def figure(value):
    if value is None or value != value:
        return "-"
    if value >= 100:
        return f"{value:.0f}"
    if value >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


def spread(values):
    return f"{figure(statistics.median(values))} [{figure(min(values))}-{figure(max(values))}]"


def target_verdict(results, row, limits):
    """The crateward targets of a row, each ('nginx', 'registry' or
    'crateward-before', factor) against that server's median of the reference
    row (of the row itself for 'crateward-before'), ('at most', amount), or
    ('limit', factor, name) against the median of a machine limit. For a
    row where less is better, a server's factor is an upper bound."""
    targets = row["target"]
    if targets is None:
        return ""
    if isinstance(targets, tuple):
        targets = [targets]
    return "; ".join(v for v in (one_verdict(results, row, t, limits) for t in targets) if v)


def one_verdict(results, row, target, limits):
    ours = results.median(row["name"], "crateward")
    if ours is None:
        return ""
    kind, amount = target[0], target[1]
    if kind == "at most":
        return f"<= {amount:g}: {'ok' if ours <= amount else 'MISSED'}"
    if kind == "limit":
        # The limit measured beside the row in each round, else the one of the
        # limits section.
        values = results.samples.get((row["name"], LIMIT)) or limits.get(target[2])
        if not values:
            return f">= {amount:g}x {target[2]} (not measured)"
        ratio = ours / statistics.median(values)
        return f">= {amount:g}x write+fsync: {ratio:.2f}x {'ok' if ratio >= amount else 'MISSED'}"
    theirs = results.median(row["name"] if kind == "crateward-before" else row["reference"], kind)
    if not theirs:
        return ""
    ratio = ours / theirs
    if not row["higher"]:
        return f"<= {amount:g}x {kind}: {ratio:.2f}x {'ok' if ratio <= amount else 'MISSED'}"
    return f">= {amount:g}x {kind}: {ratio:.2f}x {'ok' if ratio >= amount else 'MISSED'}"


def print_table(results, servers, limits, description, rounds, out=sys.stdout):
    header = ["workload", "unit"]
    for server in servers:
        header += [server] if server == "nginx" else [server, "/nginx"]
    with_limits = any(server == LIMIT for _, server in results.samples)
    if with_limits:
        header += [LIMIT, "crateward/limit"]
    header.append("target for crateward")
    lines = [header]
    for row in results.rows:
        line = [row["name"], row["unit"] + ("" if row["higher"] else ", less is better")]
        reference = results.median(row["reference"], "nginx")
        for server in servers:
            values = results.samples.get((row["name"], server))
            cell = spread(values) if values else "-"
            if (row["name"], server) in results.errors:
                cell += f" ({results.errors[(row['name'], server)]} failed)"
            line.append(cell)
            if server != "nginx":
                line.append(f"{statistics.median(values) / reference:.2f}x"
                            if values and reference else "-")
        if with_limits:
            limit, ours = results.median(row["name"], LIMIT), results.median(row["name"], "crateward")
            line.append(spread(results.samples[(row["name"], LIMIT)]) if limit else "-")
            line.append(f"{ours / limit:.2f}x" if limit and ours else "-")
        line.append(target_verdict(results, row, limits))
        lines.append(line)
    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    print(f"\ncrateward HTTP benchmark: median [min-max] of {rounds} interleaved round(s); "
          "MB = 10^6 bytes; /nginx = ratio of medians to nginx's", file=out)
    for text in description:
        print("  " + text, file=out)
    print("", file=out)
    for i, line in enumerate(lines):
        print("  ".join(cell.ljust(widths[j]) for j, cell in enumerate(line)).rstrip(), file=out)
        if i == 0:
            print("  ".join("-" * w for w in widths), file=out)
    if limits:
        print("\nmachine limits, in the same rounds (median [min-max]):", file=out)
        for name, values in limits.items():
            print(f"  {name:<42} {spread(values)} MB/s", file=out)
    print("", file=out, flush=True)


# -------------------------------------------------------------------- run ----

SECTIONS = ("upload", "small", "download", "rate", "listing", "idle", "slow", "limits", "metrics",
            "accesslog", "tls")
IDLE_CONNECTIONS = 1000
# Connections that each announce a 1 MB body with no token and send 1 byte.
SLOW_BODY_CONNECTIONS = (300, 3000)


# The column of the machine limits measured beside a row (limit_beside).
LIMIT = "machine limit"


def fsync_limit_name(size):
    """The machine limit an upload of `size` bytes is held against."""
    label = f"{size // GiB} GiB" if size % GiB == 0 else f"{size // MiB} MiB"
    return f"write + fsync of a new {label} file and its folder"


class Benchmark:
    """The workloads, one method per section; each runs once per round on
    every server, in an order that rotates from round to round."""

    def __init__(self, args, folder, servers, unmetered=None, unlogged=None, https=None):
        self.args = args
        # crateward and nginx over HTTPS, with their certificate.
        self.https = https
        self.unmetered = unmetered
        self.unlogged = unlogged
        self.folder = folder
        self.servers = servers
        self.results = Results()
        self.limits = {}
        self.stamp = 0
        self.order = servers
        self.large = args.large * MiB
        self.large_name = (f"{args.large // 1024} GiB" if args.large % 1024 == 0
                           else f"{args.large} MiB")
        self.fill_row = f"fill the listing: uploads from {FILL_CLIENTS} clients (once)"
        self.downloads = {"1 MiB": (1 * MiB, 64), "64 MiB": (64 * MiB, 4),
                          "256 MiB": (256 * MiB, 1), self.large_name: (self.large, 1)}

    def each(self, action, section):
        for server in self.order:
            if server.sections is None or section in server.sections:
                action(server)

    def next_stamp(self):
        self.stamp += 1
        return f"u{self.stamp}"

    # -- set-up --

    def make_bodies(self, sections):
        log("bench: making bodies")
        folder = os.path.join(self.folder, "bodies")
        os.makedirs(folder)
        if "upload" in sections:
            self.body_1m = Body(folder, "1m", 1 * MiB)
            self.body_64m = Body(folder, "64m", 64 * MiB)
            self.body_large = Body(folder, "large", self.large)
            self.bodies_256m = [Body(folder, f"256m-{i}", 256 * MiB) for i in range(8)]
        self.rate_body = Body(folder, "1k", RATE_OBJECT).stamp("rate object")
        self.download_bodies = {}
        if "download" in sections:
            for label, (size, _) in self.downloads.items():
                self.download_bodies[label] = Body(folder, f"dl-{size}", size).stamp(
                    f"download {label}")
        log("bench: storing the objects to download")
        for server in self.servers:
            conn = server.connect()
            for body in (self.download_bodies.values() if server.sections is None or "download" in server.sections else ()):
                server.upload(conn, f"dl-{body.size}", body)
            stored = server.upload(conn, "rate-1k", self.rate_body)
            if isinstance(server, Crateward):
                server.rate_hash = os.path.basename(stored)
            conn.close()

    def fill_listings(self):
        keys, clients = self.args.dir_keys, FILL_CLIENTS
        log(f"bench: filling the listings with {keys} keys each from {clients} clients")
        for server in self.servers:
            if server.sections is not None and "listing" not in server.sections:
                continue
            if isinstance(server, Registry):
                conn = server.connect()
                server.prepare_listing(conn)
                conn.close()
            seconds = fill_keys(server, keys, clients)
            log(f"bench:   {server.name}: {seconds:.1f} s, {keys / seconds:.0f} keys/s")
            self.results.add(self.fill_row, server.name, keys / seconds)

    # -- sections --

    def upload(self):
        results = self.results
        row = "upload 1 MiB x32, one client"
        results.row(row, "MB/s", target=("nginx", 0.5))
        batch = []
        for _ in range(32):
            stamp = self.next_stamp()
            batch.append((f"up1m-{stamp}", Body.from_bytes(bytearray(self.body_1m.data)).stamp(stamp)))

        def upload_batch(server):
            rate, stored = timed_uploads(server, batch)
            results.add(row, server.name, rate)
            for path in stored:
                drop_file(path)
        self.each(upload_batch, "upload")
        self.limit_beside(row, "files", 32, MiB, 1)

        for body, label in ((self.body_64m, "64 MiB"), (self.body_large, self.large_name)):
            stamp = self.next_stamp()
            body.stamp(stamp)
            row = f"upload {label}, one client"
            memory_row = f"peak RSS above idle, {label} upload"
            if body is self.body_large:
                target = [("nginx", 0.7), ("limit", 0.8, fsync_limit_name(body.size))]
            else:
                target = ("limit", 0.9, fsync_limit_name(body.size))
            results.row(row, "MB/s", target=target)
            results.row(memory_row, "MiB", higher=False,
                        target=("at most", 64) if body is self.body_large else None)
            cpu_row = f"CPU per GiB, {label} upload"
            results.row(cpu_row, "s", higher=False, target=("nginx", 1.5))

            def upload_one(server, body=body, row=row, memory_row=memory_row, cpu_row=cpu_row, stamp=stamp):
                os.sync()
                with PeakMemory(server) as memory, ServerCpu(server) as cpu:
                    rate, stored = timed_uploads(server, [(f"up-{stamp}", body)])
                results.add(row, server.name, rate)
                results.add(memory_row, server.name, memory.above_idle / MiB)
                results.add(cpu_row, server.name, cpu.used / (body.size / GiB))
                drop_file(stored[0])
            self.each(upload_one, "upload")
            self.limit_beside(row, "files", 1, body.size, 1)

        stamp = self.next_stamp()
        for i, body in enumerate(self.bodies_256m):
            body.stamp(f"{stamp}-{i}")
        row, memory_row = "upload 8 x 256 MiB concurrently", "peak RSS above idle, 8 x 256 MiB uploads"
        results.row(row, "MB/s")
        results.row(memory_row, "MiB", higher=False, target=("at most", 64))
        cpu_row = "CPU per GiB, 8 x 256 MiB uploads"
        results.row(cpu_row, "s", higher=False, target=("nginx", 1.5))

        def upload_eight(server):
            os.sync()
            with PeakMemory(server) as memory, ServerCpu(server) as cpu:
                rate, stored = concurrent_uploads(
                    server, [(f"up8-{stamp}-{i}", b) for i, b in enumerate(self.bodies_256m)])
            results.add(row, server.name, rate)
            results.add(memory_row, server.name, memory.above_idle / MiB)
            results.add(cpu_row, server.name, cpu.used / (sum(b.size for b in self.bodies_256m) / GiB))
            for path in stored:
                drop_file(path)
        self.each(upload_eight, "upload")
        self.limit_beside(row, "files", len(self.bodies_256m), 256 * MiB, len(self.bodies_256m))
        os.sync()

    def small(self):
        results = self.results
        row = "upload 4 KiB, 16 clients"
        results.row(row, "objects/s", target=("registry", 5.0))
        results.row(row + ": p99", "ms", higher=False, target=("at most", 20))

        def small_uploads(server):
            rate, failed, p99 = run_small_uploads(server, 16, self.args.duration)
            results.add(row, server.name, rate, failed)
            results.add(row + ": p99", server.name, p99)
        self.each(small_uploads, "small")

    def download(self):
        results = self.results
        for label, (size, count) in self.downloads.items():
            body = self.download_bodies[label]
            row = f"download {label}" + (f" x{count}" if count > 1 else "")
            memory_row = f"peak RSS above idle, {label} download"
            target = ("nginx", 1.1) if size in (64 * MiB, self.large) else None
            results.row(row, "MB/s", target=target)
            if size >= 256 * MiB:
                results.row(memory_row, "MiB", higher=False, target=("at most", 64))
            cpu_row = f"CPU per GiB, {label} download" + (f" x{count}" if count > 1 else "")
            results.row(cpu_row, "s", higher=False)

            def download(server, body=body, size=size, count=count, row=row,
                         memory_row=memory_row, cpu_row=cpu_row):
                with PeakMemory(server) as memory, ServerCpu(server) as cpu:
                    rate = timed_downloads(server, server.object_path(f"dl-{size}", body),
                                           size, count)
                results.add(row, server.name, rate)
                results.add(cpu_row, server.name, cpu.used / (size * count / GiB))
                if size >= 256 * MiB:
                    results.add(memory_row, server.name, memory.above_idle / MiB)
            self.each(download, "download")
            self.limit_beside(row, "tcp", size * count)

    def rate(self):
        results = self.results
        get_row, hash_row = "GET 1 KiB object, 64 connections", "GET /hash/KEY, 64 connections"
        results.row(get_row, "requests/s", target=("nginx", 1.0))
        results.row(get_row + ": p99", "ms", higher=False, target=("nginx", 1.5))
        results.row(hash_row, "requests/s", target=("nginx", 0.5), reference=get_row)
        results.row(hash_row + ": p99", "ms", higher=False, reference=get_row + ": p99")
        # The same object by its hash text, which skips the index: what the
        # HTTP layer alone allows.
        direct_row = "GET 1 KiB object by hash text (no index), 64 connections"
        results.row(direct_row, "requests/s", reference=get_row)

        cpu_row = "CPU per 1000 requests, GET 1 KiB object, 64 connections"
        results.row(cpu_row, "ms", higher=False)
        one_row = "GET 1 KiB object, one connection"
        results.row(one_row + ": p50", "ms", higher=False, target=("nginx", 1.0))
        results.row(one_row + ": p99", "ms", higher=False)

        def rates(server):
            path = server.object_path("rate-1k", self.rate_body)
            with ServerCpu(server) as cpu:
                rate, p99, errors = run_wrk(server.port, path, 64, self.args.duration)
            results.add(get_row, server.name, rate, errors)
            results.add(get_row + ": p99", server.name, p99)
            if rate > 0:
                results.add(cpu_row, server.name, cpu.used * 1000 / (rate * self.args.duration) * 1000)
            p50 = []
            _, p99, errors = run_wrk(server.port, path, 1, self.args.duration, threads=1, p50=p50)
            results.add(one_row + ": p50", server.name, p50[0], errors)
            results.add(one_row + ": p99", server.name, p99)
            path = server.hash_path("rate-1k")
            if path:
                rate, p99, errors = run_wrk(server.port, path, 64, self.args.duration)
                results.add(hash_row, server.name, rate, errors)
                results.add(hash_row + ": p99", server.name, p99)
            if isinstance(server, Crateward):
                rate, _, errors = run_wrk(server.port, f"/object/{server.rate_hash}", 64,
                                          self.args.duration)
                results.add(direct_row, server.name, rate, errors)
        self.each(rates, "rate")

    def listing(self):
        results = self.results
        row = f"listing of {self.args.dir_keys} keys"
        memory_row = f"peak RSS above idle, {row}"
        results.row(self.fill_row, "objects/s")
        results.row(row, "ms", higher=False)
        results.row(memory_row, "MiB", higher=False, target=("at most", 16))

        def list_keys(server):
            conn = server.connect()
            with PeakMemory(server) as memory:
                start = time.perf_counter()
                status, _, _ = conn.request("GET", server.listing_path())
                elapsed = time.perf_counter() - start
            conn.close()
            expect(status, (200,), f"{server.name} listing")
            results.add(row, server.name, elapsed * 1000)
            results.add(memory_row, server.name, memory.above_idle / MiB)
        self.each(list_keys, "listing")

    def metrics(self):
        """The GET rate of crateward with its metrics against the same binary
        with per-request counting switched off, run back to back in each
        round, the order swapped from round to round."""
        self.paired_rate(self.unmetered,
                         "metrics: GET 1 KiB object, 64 connections, counting on",
                         "metrics: the same, counting off (CRATEWARD_TEST_NO_METRICS)",
                         "metrics: rate with counting / without, same round")

    def access_log(self):
        """The GET rate of crateward with its access log (to a file) against
        the same binary with "access_log": false, as metrics() does."""
        self.paired_rate(self.unlogged,
                         "access log: GET 1 KiB object, 64 connections, log on",
                         "access log: the same, \"access_log\": false",
                         "access log: rate with the log / without, same round")

    def tls(self):
        """crateward and nginx over HTTPS with the same certificate: the 1 KiB
        GET rate (wrk) and a download of the large body (curl, to
        /dev/null), in the columns of crateward and nginx, the order swapped
        from round to round."""
        results = self.results
        servers, certificate = self.https
        get_row = "HTTPS: GET 1 KiB object, 64 connections"
        download_row = f"HTTPS: download of {self.large_name}, one client"
        results.row(get_row, "requests/s")
        results.row(download_row, "MB/s")
        if not getattr(self, "https_paths", None):
            folder = os.path.join(self.folder, "bodies")
            large = Body(folder, "https-large", self.large).stamp("https download")
            self.https_paths = {}
            for server in servers:
                if isinstance(server, NginxTls):
                    self.https_paths[server.name] = (server.store("rate-1k", self.rate_body),
                                                     server.store("large", large))
                    continue
                paths = []
                for key, body in (("rate-1k", self.rate_body), ("large", large)):
                    file = body.path
                    if file is None:
                        file = os.path.join(folder, "https-" + key)
                        with open(file, "wb") as out:
                            out.write(body.data)
                    https_curl(server.port, certificate, f"/bench:{key}", "-T", file,
                               "--oauth2-bearer", TOKEN)
                    paths.append(f"/object/bench:{key}")
                self.https_paths[server.name] = tuple(paths)
        rounds = getattr(self, "https_rounds", 0)
        self.https_rounds = rounds + 1
        order = servers if rounds % 2 == 0 else list(reversed(servers))
        for server in order:
            column = "nginx" if isinstance(server, NginxTls) else "crateward"
            rate_path, large_path = self.https_paths[server.name]
            rate, _, errors = run_wrk(server.port, rate_path, 64, self.args.duration, scheme="https")
            results.add(get_row, column, rate, errors)
            seconds = float(https_curl(server.port, certificate, large_path, "-o", "/dev/null",
                                       "-w", "%{time_total}"))
            results.add(download_row, column, self.large / seconds / 1e6)

    def paired_rate(self, other, on_row, off_row, ratio_row):
        results = self.results
        first = next(s for s in self.servers if isinstance(s, Crateward))
        results.row(on_row, "requests/s")
        results.row(off_row, "requests/s")
        results.row(ratio_row, "ratio")
        if not getattr(other, "rate_ready", False):
            conn = other.connect()
            other.upload(conn, "rate-1k", self.rate_body)
            conn.close()
            other.rate_ready = True
        rates = {}
        pair = [(first, on_row), (other, off_row)]
        rounds = getattr(self, "paired_rounds", {})
        rounds[ratio_row] = rounds.get(ratio_row, 0) + 1
        self.paired_rounds = rounds
        if rounds[ratio_row] % 2 == 0:
            pair.reverse()
        for server, row in pair:
            path = server.object_path("rate-1k", self.rate_body)
            rate, _, errors = run_wrk(server.port, path, 64, self.args.duration)
            results.add(row, "crateward", rate, errors)
            rates[row] = rate
        results.add(ratio_row, "crateward", rates[on_row] / rates[off_row])

    def idle(self):
        results = self.results
        row = f"peak RSS above idle, {IDLE_CONNECTIONS} idle connections"
        results.row(row, "MiB", higher=False, target=("at most", 64))

        def hold_idle(server):
            status, above_idle = self.peak_while_held(server, IDLE_CONNECTIONS, b"")
            expect(status, (200,), f"{server.name} GET beside idle connections")
            results.add(row, server.name, above_idle / MiB)
        self.each(hold_idle, "idle")

    def peak_while_held(self, server, count, first_bytes):
        """Opens `count` connections that each send `first_bytes` and then
        wait; the status of a GET beside them and the server's peak memory
        above idle meanwhile."""
        sockets = []
        with PeakMemory(server) as memory:
            for _ in range(count):
                sock = socket.create_connection(("127.0.0.1", server.port))
                if first_bytes:
                    sock.sendall(first_bytes)
                sockets.append(sock)
            # Each server has accepted them, read what they sent and set up
            # what it keeps.
            time.sleep(1.0)
            conn = server.connect()
            status, _, _ = conn.request("GET", server.object_path("rate-1k", self.rate_body))
            conn.close()
        for sock in sockets:
            sock.close()
        return status, memory.above_idle

    def slow_bodies(self):
        results = self.results
        head = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\nb"
        for count in SLOW_BODY_CONNECTIONS:
            row = f"peak RSS above idle, {count} slow 1 MB bodies"
            results.row(row, "MiB", higher=False, target=("at most", 64) if count == 300 else None)

            def hold_slow(server, count=count, row=row):
                status, above_idle = self.peak_while_held(server, count, head)
                expect(status, (200,), f"{server.name} GET beside slow bodies")
                results.add(row, server.name, above_idle / MiB)
            self.each(hold_slow, "slow")

    def limit_beside(self, row, mode, *sizes):
        """The machine's limit for the workload of `row`, measured in the
        same round right after the servers ran it: for uploads the same
        files written and fsynced with their folder (from as many threads
        as there are clients), for downloads as many bytes over one
        loopback connection, memory to memory."""
        argv = [mode] + ([os.path.join(self.folder, "limit-file")] if mode == "files" else [])
        os.sync()
        self.results.add(row, LIMIT, machine_limit(self.args.limits, *argv, *map(str, sizes)))

    def machine_limits(self):
        scratch = os.path.join(self.folder, "limit-file")
        for name, argv in (("loopback TCP, one connection (4 GiB)", ["tcp", str(4 * GiB)]),
                           ("the same, 4 KiB reads each after a poll", ["tcp4k", str(GiB)]),
                           ("page-cache write of a new 1 GiB file", ["write", scratch, str(GiB)]),
                           (fsync_limit_name(64 * MiB), ["fsync", scratch, str(64 * MiB)]),
                           (fsync_limit_name(self.large), ["fsync", scratch, str(self.large)]),
                           ("XXH64 in memory", ["xxh64", str(4 * GiB)])):
            os.sync()
            self.limits.setdefault(name, []).append(machine_limit(self.args.limits, *argv))

    def run(self, sections):
        self.make_bodies(sections)
        if "listing" in sections:
            self.fill_listings()
        os.sync()
        steps = {"upload": self.upload, "small": self.small, "download": self.download,
                 "rate": self.rate, "listing": self.listing, "idle": self.idle, "slow": self.slow_bodies,
                 "limits": self.machine_limits, "metrics": self.metrics,
                 "accesslog": self.access_log, "tls": self.tls}
        for index in range(self.args.rounds):
            log(f"bench: round {index + 1} of {self.args.rounds}")
            shift = index % len(self.servers)
            self.order = self.servers[shift:] + self.servers[:shift]
            for section in SECTIONS:
                if section in sections:
                    steps[section]()


# ---------------------------------------------------------------- cluster ----

ENGINES = os.path.normpath(os.path.join(HERE, "..", "..", "scripts", "cluster", "engines"))
POSTGRES_BIN = "/usr/lib/postgresql/15/bin"
CLUSTER_SIZES = (1, 3)
CLUSTER_CLIENTS = 16
CLUSTER_CONNECTIONS = 64
# Upload bytes one upload run may add to the bucket: the engines' one OSD
# lives on an 8 GiB file, and every round adds to it.
CLUSTER_UPLOAD_BYTES = 256 * MiB
CLUSTER_UPLOADS = {"4 KiB": 4 * KiB, "1 MiB": 1 * MiB}
CLUSTER_DOWNLOADS = {"1 MiB": (1 * MiB, CLUSTER_CLIENTS), "64 MiB": (64 * MiB, 4)}
# The downloads also measured through the twin processes that keep a cache.
CLUSTER_CACHED_DOWNLOADS = ("64 MiB",)
CLUSTER_CACHE_BYTES = 1024 * MiB
# Requests that hang on a paused engine while the latency of the others is
# measured, and how long each pause lasts.
STALLED_REQUESTS = 70
STALL_SECONDS = 5
ENGINE_VERSIONS = (([os.path.join(POSTGRES_BIN, "postgres"), "--version"], r"\(PostgreSQL\) (\S+)"),
                   (["ceph", "--version"], r"ceph version (\S+)"),
                   (["wrk", "--version"], r"wrk (\S+)"))
# libpq's connection-string keywords and the environment variables that carry
# them to psql, so that the password never shows on a command line.
LIBPQ_ENVIRONMENT = {"host": "PGHOST", "port": "PGPORT", "dbname": "PGDATABASE",
                     "user": "PGUSER", "password": "PGPASSWORD",
                     "connect_timeout": "PGCONNECT_TIMEOUT"}


class Engines:
    """PostgreSQL 15 and a one-node Ceph with two S3 gateways, started by
    scripts/cluster/engines in a folder of their own and stopped by it."""

    def __init__(self, folder):
        self.folder = os.path.join(folder, "engines")
        self.started = False
        self.ready_line = None
        self.settings = {}

    def start(self):
        # From here on a stop is due: a start that failed half-way may have
        # left daemons behind.
        self.started = True
        out = subprocess.run([ENGINES, "start", self.folder], stdout=subprocess.PIPE,
                             stdin=subprocess.DEVNULL, text=True, timeout=300)
        for line in out.stdout.splitlines():
            log("bench:   " + line)
            if line.startswith("engines ready"):
                self.ready_line = line
        if out.returncode != 0:
            raise RuntimeError(f"the engines did not start (code {out.returncode})")
        with open(os.path.join(self.folder, "engines.env")) as env_file:
            for line in env_file:
                name, _, value = line.rstrip("\n").partition("=")
                self.settings[name] = value

    def stop(self):
        if self.started:
            subprocess.run([ENGINES, "stop", self.folder], stdin=subprocess.DEVNULL, timeout=180)
            self.started = False

    def create_schema(self, schema):
        env = dict(os.environ)
        for pair in self.settings["PG_URL"].split():
            name, _, value = pair.partition("=")
            env[LIBPQ_ENVIRONMENT[name]] = value
        subprocess.run([os.path.join(POSTGRES_BIN, "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1",
                        "-c", f"CREATE SCHEMA {schema}"], env=env, check=True, timeout=60,
                       stdin=subprocess.DEVNULL)

    def pause(self, engine, resume=False):
        """SIGSTOP (or SIGCONT) of PostgreSQL ("postgres") or gateway "a"."""
        command = ("resume-" if resume else "pause-") + ("postgres" if engine == "postgres" else "gateway")
        arguments = [ENGINES, command, self.folder] + ([] if engine == "postgres" else [engine])
        subprocess.run(arguments, stdin=subprocess.DEVNULL, check=True, timeout=60)

    def shared_config(self, schema, process):
        """The configuration members of one process: the index in `schema`,
        the bucket through gateway A for even processes, B for odd ones."""
        s = self.settings
        return {"index": {"postgres": f"{s['PG_URL']} options='-csearch_path={schema}'"},
                "objects": {"s3": {"endpoint": s["S3_ENDPOINT_A" if process % 2 == 0 else "S3_ENDPOINT_B"],
                                   "bucket": s["S3_BUCKET"], "region": s["S3_REGION"],
                                   "access_key": s["S3_ACCESS_KEY"],
                                   "secret_key": s["S3_SECRET_KEY"]}}}


class ClusterSetup:
    """crateward as `count` processes over one fresh schema and the bucket;
    client i talks to process i modulo count. Beside each process runs a twin
    on the same schema and gateway with a local cache of objects, for the
    cached rows."""

    def __init__(self, count):
        self.count = count
        self.name = f"{count} process" + ("es" if count > 1 else "")
        self.processes = []
        self.cached = []

    def start(self, folder, binary, engines):
        schema = f"bench_{self.count}p"
        engines.create_schema(schema)
        for i in range(self.count):
            self.processes.append(Crateward(folder, binary, name=f"crateward-{self.count}p-{i}",
                                            shared=engines.shared_config(schema, i)))
            cache = {"path": os.path.join(folder, f"cache-{self.count}p-{i}"),
                     "max_bytes": CLUSTER_CACHE_BYTES}
            self.cached.append(Crateward(folder, binary, name=f"crateward-{self.count}p-{i}-cached",
                                         shared=dict(engines.shared_config(schema, i), cache=cache)))

    def stop(self):
        for process in self.processes + self.cached:
            process.stop()

    def server_for(self, client):
        return self.processes[client % self.count]

    def cached_for(self, client):
        return self.cached[client % self.count]


def cluster_upload_worker(server, client, size, limit, duration, stamp, start_at, queue):
    """Distinct uploads of `size` bytes until the time is up or `limit` are made."""
    conn = server.connect()
    body = Body.from_bytes(bytearray(os.urandom(size)))
    done, failed, latencies = 0, 0, []
    while time.time() < start_at:
        time.sleep(0.001)
    start = time.perf_counter()
    while time.perf_counter() < start + duration and done + failed < limit:
        mark = f"{stamp} {client} {done + failed} ".encode()
        body.data[:len(mark)] = mark
        began = time.perf_counter()
        try:
            server.upload(conn, f"cl-{stamp}-{client}-{done + failed}", body)
            done += 1
        except Exception:
            failed += 1
            conn.close()
        latencies.append(time.perf_counter() - began)
    conn.close()
    queue.put((done, failed, latencies, time.perf_counter() - start))


def cluster_download_worker(server, path, size, duration, start_at, queue):
    """GET of one object, again and again until the time is up."""
    conn = server.connect()
    done, failed = 0, 0
    while time.time() < start_at:
        time.sleep(0.001)
    start = time.perf_counter()
    while time.perf_counter() < start + duration:
        try:
            status, _, length = conn.request("GET", path)
            if status == 200 and length == size:
                done += 1
            else:
                failed += 1
        except Exception:
            failed += 1
            conn.close()
    conn.close()
    queue.put((done, failed, [], time.perf_counter() - start))


def latencies_of(server, path, seconds):
    """One client asking for `path` again and again: the latencies of the
    answers and how many were not 200."""
    conn = server.connect()
    latencies, failed = [], 0
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        began = time.perf_counter()
        try:
            status, _, _ = conn.request("GET", path)
            failed += status != 200
        except Exception:
            failed += 1
            conn.close()
        latencies.append(time.perf_counter() - began)
    conn.close()
    latencies.sort()
    return latencies, failed


def hanging_requests(server, path, stop):
    """STALLED_REQUESTS clients asking for `path` until `stop` is set; a
    refused one waits as its Retry-After says."""
    def ask():
        conn = server.connect()
        while not stop.is_set():
            try:
                status, _, _ = conn.request("GET", path)
                if status == 503:
                    stop.wait(1)
            except Exception:
                conn.close()
        conn.close()
    threads = [threading.Thread(target=ask) for _ in range(STALLED_REQUESTS)]
    for thread in threads:
        thread.start()
    return threads


class ClusterBenchmark:
    """The same workloads through each set-up, interleaved round by round."""

    def __init__(self, args, folder, setups, engines):
        self.engines = engines
        self.args = args
        self.folder = folder
        self.setups = setups
        self.order = setups
        self.results = Results()
        self.stamp = 0

    def each(self, action):
        for setup in self.order:
            action(setup)

    def store_objects(self):
        log("bench: storing the objects to download")
        folder = os.path.join(self.folder, "bodies")
        os.makedirs(folder)
        bodies = [("rate-1k", Body(folder, "1k", RATE_OBJECT))]
        bodies += [(f"dl-{size}", Body(folder, f"dl-{size}", size))
                   for size, _ in CLUSTER_DOWNLOADS.values()]
        for key, body in bodies:
            body.stamp(key)
        for setup in self.setups:
            conn = setup.processes[0].connect()
            for key, body in bodies:
                setup.processes[0].upload(conn, key, body)
            conn.close()

    def uploads(self):
        results = self.results
        for label, size in CLUSTER_UPLOADS.items():
            row = f"upload {label}, {CLUSTER_CLIENTS} clients"
            results.row(row, "requests/s")
            results.row(row + ": data", "MiB/s")
            results.row(row + ": p99", "ms", higher=False)
            limit = max(1, CLUSTER_UPLOAD_BYTES // size // CLUSTER_CLIENTS)
            self.stamp += 1
            stamp = f"u{self.stamp}"

            def upload(setup, size=size, row=row, limit=limit, stamp=stamp):
                done, failed, latencies, elapsed = run_clients(
                    setup.server_for, CLUSTER_CLIENTS, cluster_upload_worker,
                    lambda i: (i, size, limit, self.args.duration, f"{stamp}{setup.count}"),
                    self.args.duration)
                results.add(row, setup.name, done / elapsed, failed)
                results.add(row + ": data", setup.name, done * size / elapsed / MiB)
                results.add(row + ": p99", setup.name, percentile_ms(latencies, 0.99))
            self.each(upload)

    def downloads(self):
        results = self.results
        runs = [(label, size, clients, False) for label, (size, clients) in CLUSTER_DOWNLOADS.items()]
        runs += [(label, *CLUSTER_DOWNLOADS[label], True) for label in CLUSTER_CACHED_DOWNLOADS]
        for label, size, clients, cached in runs:
            row = f"download {label}, {clients} clients" + (", cached" if cached else "")
            results.row(row, "MiB/s")

            def download(setup, size=size, clients=clients, row=row, cached=cached):
                done, failed, _, elapsed = run_clients(
                    setup.cached_for if cached else setup.server_for, clients, cluster_download_worker,
                    lambda i: (f"/object/bench:dl-{size}", size, self.args.duration),
                    self.args.duration)
                results.add(row, setup.name, done * size / elapsed / MiB, failed)
            self.each(download)

    def rates(self):
        """wrk on every process of a set-up at once, the connections and wrk's
        threads shared out among them; the rates summed."""
        results = self.results
        total_threads = max(2, (os.cpu_count() or 2) // 4)
        for what, path, cached in (("GET /hash/KEY", "/hash/bench:rate-1k", False),
                                   ("GET 1 KiB object", "/object/bench:rate-1k", False),
                                   ("GET 1 KiB object", "/object/bench:rate-1k", True)):
            row = f"{what}, {CLUSTER_CONNECTIONS} connections" + (", cached" if cached else "")
            results.row(row, "requests/s")
            results.row(row + ": p99 (slowest process)", "ms", higher=False)

            def rate(setup, path=path, row=row, cached=cached):
                n = setup.count
                outcomes = [None] * n
                processes = setup.cached if cached else setup.processes

                def one(i):
                    connections = CLUSTER_CONNECTIONS // n + (i < CLUSTER_CONNECTIONS % n)
                    outcomes[i] = run_wrk(processes[i].port, path, connections,
                                          self.args.duration, threads=max(2, total_threads // n))
                threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join()
                if any(o is None for o in outcomes):
                    raise RuntimeError(f"wrk failed on {setup.name} for {path}")
                results.add(row, setup.name, sum(o[0] for o in outcomes), sum(o[2] for o in outcomes))
                results.add(row + ": p99 (slowest process)", setup.name, max(o[1] for o in outcomes))
            self.each(rate)

    def stalled(self):
        """The latency of requests that do not need a paused engine, with
        STALLED_REQUESTS clients hanging on it: /hash with gateway A paused,
        GET /object/HASH with PostgreSQL paused, each beside the same
        requests with nothing paused. Process 0 of a set-up answers."""
        results = self.results
        for what, path, engine, hanging in (
                ("GET /hash/KEY", "/hash/bench:rate-1k", "a", "/object/bench:dl-1048576"),
                ("GET /object/HASH", f"/object/{self.rate_hash}", "postgres", "/hash/bench:rate-1k")):
            paused_name = "gateway A" if engine == "a" else "PostgreSQL"
            rows = [f"{what}, 1 client{state}: {q}" for state in ("", f", {paused_name} paused")
                    for q in ("p50", "p99")]
            for row in rows:
                results.row(row, "ms", higher=False)

            def measure(setup, what=what, path=path, engine=engine, hanging=hanging, rows=rows):
                server = setup.processes[0]
                latencies, failed = latencies_of(server, path, STALL_SECONDS)
                results.add(rows[0], setup.name, percentile_ms(latencies, 0.5), failed)
                results.add(rows[1], setup.name, percentile_ms(latencies, 0.99))
                stop = threading.Event()
                self.engines.pause(engine)
                try:
                    threads = hanging_requests(server, hanging, stop)
                    time.sleep(0.5)
                    latencies, failed = latencies_of(server, path, STALL_SECONDS)
                finally:
                    stop.set()
                    self.engines.pause(engine, resume=True)
                for thread in threads:
                    thread.join()
                results.add(rows[2], setup.name, percentile_ms(latencies, 0.5), failed)
                results.add(rows[3], setup.name, percentile_ms(latencies, 0.99))
            self.each(measure)

    def run(self):
        self.store_objects()
        conn = self.setups[0].processes[0].connect()
        _, _, self.rate_hash = conn.request("GET", "/hash/bench:rate-1k", keep=True)
        self.rate_hash = bytes(self.rate_hash).decode()
        conn.close()
        for index in range(self.args.rounds):
            log(f"bench: round {index + 1} of {self.args.rounds}")
            shift = index % len(self.setups)
            self.order = self.setups[shift:] + self.setups[:shift]
            self.uploads()
            self.downloads()
            self.rates()
            self.stalled()


def print_cluster_table(results, setups, engines_line, description, rounds, out=sys.stdout):
    first, last = setups[0], setups[-1]
    header = ["workload", "unit"] + setups + [f"{last.split()[0]}/{first.split()[0]}"]
    lines = [header]
    for row in results.rows:
        line = [row["name"], row["unit"] + ("" if row["higher"] else ", less is better")]
        for setup in setups:
            values = results.samples.get((row["name"], setup))
            cell = spread(values) if values else "-"
            if (row["name"], setup) in results.errors:
                cell += f" ({results.errors[(row['name'], setup)]} failed)"
            line.append(cell)
        low, high = results.median(row["name"], first), results.median(row["name"], last)
        line.append(f"{high / low:.2f}x" if low and high is not None else "-")
        lines.append(line)
    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    print(f"\ncrateward cluster benchmark: median [min-max] of {rounds} interleaved round(s); "
          f"MiB = 2^20 bytes; {header[-1]} = ratio of medians", file=out)
    print("  index in PostgreSQL, objects in Ceph through two S3 gateways (process i on "
          "gateway A when i is even, B when odd); clients round-robin over the processes",
          file=out)
    for text in description:
        print("  " + text, file=out)
    print("  " + (engines_line or "engines: no start-up line"), file=out)
    print("", file=out)
    for i, line in enumerate(lines):
        print("  ".join(cell.ljust(widths[j]) for j, cell in enumerate(line)).rstrip(), file=out)
        if i == 0:
            print("  ".join("-" * w for w in widths), file=out)
    print("", file=out, flush=True)


def run_cluster(args, folder):
    """The --cluster mode: starts the engines, the set-ups, runs the rounds
    and prints the table; everything is stopped on the way out."""
    if os.geteuid() != 0:
        raise SystemExit("bench --cluster must run as root, as the engines do")
    # PostgreSQL's own user must reach the engines' folder inside this one.
    os.chmod(folder, 0o711)
    description = machine_description(folder, ENGINE_VERSIONS, "engines")
    engines = Engines(folder)
    setups = [ClusterSetup(count) for count in CLUSTER_SIZES]
    try:
        log("bench: starting the engines in " + engines.folder)
        engines.start()
        for setup in setups:
            log(f"bench: starting {setup.name}")
            setup.start(folder, args.crateward, engines)
        bench = ClusterBenchmark(args, folder, setups, engines)
        bench.run()
    finally:
        for setup in setups:
            setup.stop()
        log("bench: stopping the engines")
        engines.stop()
    print_cluster_table(bench.results, [s.name for s in setups], engines.ready_line,
                        description, args.rounds)
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"description": description, "engines": engines.ready_line,
                       "samples": {f"{row} | {setup}": values for (row, setup), values
                                   in bench.results.samples.items()}}, out, indent=1)


def parse_cpus(text):
    """The cores of a taskset -c list ("0-1,3")."""
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--crateward", required=True, help="the service binary")
    parser.add_argument("--limits", required=True, help="the machine-limits binary")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--duration", type=int, default=3,
                        help="seconds of each request-rate run")
    parser.add_argument("--dir-keys", type=int, default=20000,
                        help="keys in the listing, added by uploads from 32 clients")
    parser.add_argument("--large", type=int, default=1024, help="MiB of the large upload and download (above 256)")
    parser.add_argument("--only", default=",".join(SECTIONS),
                        help="comma-separated sections: " + ", ".join(SECTIONS))
    parser.add_argument("--tmp", default=None, help="folder for the temporary folder")
    parser.add_argument("--baseline", default=None,
                        help="an earlier crateward binary, measured beside the current one")
    parser.add_argument("--baseline-only", default="rate,small",
                        help="the sections the earlier binary takes part in (default rate,small)")
    parser.add_argument("--json", default=None, help="write every sample to this file")
    parser.add_argument("--server-cpus", default=None,
                        help="cores the servers run on, as taskset -c takes them (default any)")
    parser.add_argument("--client-cpus", default=None,
                        help="cores the clients (wrk, the uploads, the limits tool) run on")
    parser.add_argument("--cluster", action="store_true",
                        help="1 against 3 processes over PostgreSQL and S3 in place of the sections")
    args = parser.parse_args()
    if args.cluster and args.baseline:
        parser.error("--baseline does not take part in --cluster")
    if args.large <= 256:
        parser.error("--large must be above 256 (MiB), the size of the other large bodies")
    sections = set(args.only.split(","))
    if not sections <= set(SECTIONS):
        parser.error("unknown section in --only: " + ", ".join(sorted(sections - set(SECTIONS))))

    Server.cpus = args.server_cpus
    if args.client_cpus:
        # wrk, curl and the limits tool inherit it from this process.
        os.sched_setaffinity(0, parse_cpus(args.client_cpus))
    # The idle-connection workload holds a thousand sockets.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    folder = tempfile.mkdtemp(prefix="crateward-bench-", dir=args.tmp)
    servers = []
    extra = []  # the HTTPS servers
    unmetered = None
    unlogged = None

    def on_signal(number, _frame):
        raise SystemExit(128 + number)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    if args.cluster:
        try:
            run_cluster(args, folder)
        finally:
            log("bench: removing " + folder)
            shutil.rmtree(folder, ignore_errors=True)
        return
    try:
        try:
            description = machine_description(folder)
            log("bench: starting servers in " + folder)
            servers.append(Crateward(folder, args.crateward))
            if args.baseline:
                servers.append(CratewardBefore(folder, args.baseline,
                                               set(args.baseline_only.split(","))))
            servers.append(Nginx(folder))
            servers.append(Registry(folder))
            if "metrics" in sections:
                unmetered = Crateward(folder, args.crateward, metrics=False)
            if "accesslog" in sections:
                unlogged = Crateward(folder, args.crateward, access_log=False)
            https = None
            if "tls" in sections:
                certificate = make_certificate(folder)
                https = ([Crateward(folder, args.crateward, name="crateward-tls", tls=certificate),
                          NginxTls(folder, certificate)], certificate)
                extra.extend(https[0])
            bench = Benchmark(args, folder, servers, unmetered, unlogged, https)
            bench.run(sections)
        finally:
            for server in servers + [s for s in (unmetered, unlogged) if s] + extra:
                server.stop()
        print_table(bench.results, [s.name for s in servers], bench.limits, description,
                    args.rounds)
        if args.json:
            with open(args.json, "w") as out:
                json.dump({"description": description, "limits": bench.limits,
                           "samples": {f"{row} | {server}": values for (row, server), values
                                       in bench.results.samples.items()}}, out, indent=1)
    finally:
        log("bench: removing " + folder)
        shutil.rmtree(folder, ignore_errors=True)

if __name__ == "__main__":
    main()
