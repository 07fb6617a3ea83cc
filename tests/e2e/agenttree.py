"""A sandbox agent tree for running the real program: the database made from the schema
fixture, package archives, the core program's configuration files, a stand-in core program
that answers "Version", a stand-in listener on the installer pipe and a stand-in init script
for the core service that records each call.

Everything that lies outside the tree (/tmp/installerpipe, /etc/init.d) is meant to be made
inside a private mount namespace; see sandbox()."""

import base64
import hashlib
import json
import os
import socket
import sqlite3
import struct
import subprocess
import sys
import threading
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA = os.path.join(HERE, "..", "fixtures", "schema.sql")
SCHEMA_TEXT = None
PIPE = "/tmp/installerpipe"
INIT_DIR = "/etc/init.d"

CORE_CONFIG = {
    "HeartbeatServiceURL": "http://heartbeat.invalid",
    "HeartbeatServiceSecureURL": "https://heartbeat.invalid",
    "AgentServiceURL": "https://agent.invalid",
    "EndpointID": "endpoint-1",
    "ProxySetting": {"IP": "", "Port": 0, "UserName": "", "Password": "", "Protocol": ""},
}
PLUGIN_CONFIG = {
    "PluginHealthCheckIntervalInSeconds": 60,
    "PluginsLocation": {name: {"Path": "/opt/" + name, "Type": "plugin", "Active": True}
                        for name in ("alpha", "beta", "gamma", "delta")},
}


def sandbox(argv, binary):
    """Re-runs this program inside a private mount namespace with its own /tmp and
    /etc/init.d, unless it already runs there; the machine is left untouched. Inside, it
    answers the path of a copy of the binary, since the checkout may itself lie under /tmp."""
    global SCHEMA_TEXT
    if os.environ.get("TOVRIN_SANDBOX") == "1":
        with open(binary, "rb") as f:
            program = f.read()
        with open(SCHEMA) as f:
            SCHEMA_TEXT = f.read()
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/tmp"], check=True)
        os.makedirs("/tmp/bin")
        copy = "/tmp/bin/platform-tovrin"
        with open(copy, "wb") as f:
            f.write(program)
        os.chmod(copy, 0o755)
        os.makedirs("/tmp/init.d")
        os.makedirs(INIT_DIR, exist_ok=True)
        subprocess.run(["mount", "--bind", "/tmp/init.d", INIT_DIR], check=True)
        if os.path.isdir("/run/systemd/system"):
            subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run/systemd"], check=True)
        return copy
    env = dict(os.environ, TOVRIN_SANDBOX="1")
    cmd = ["unshare", "-m", "--propagation", "private", sys.executable] + argv
    sys.exit(subprocess.run(cmd, env=env).returncode)


def read_head(conn, limit=65536):
    """Reads a request head from conn: gives the head, the bytes read past it, and whether the
    head ended before the peer closed or the head passed limit bytes."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096) if len(data) <= limit else b""
        if not chunk:
            return data, b"", False
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head, rest, True


class Listener(threading.Thread):
    """Accepts connections on the installer pipe, keeps each request's bytes and answers.
    A closing listener reads nothing and closes each connection at once; it keeps the signal
    state of the connecting process (/proc status lines "SigIgn" and "SigBlk") instead."""

    def __init__(self, status=200, closing=False):
        super().__init__(daemon=True)
        self.status = status
        self.closing = closing
        self.requests = []
        self.peer_signals = []
        if os.path.exists(PIPE):
            os.unlink(PIPE)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(PIPE)
        self.sock.listen(4)

    def run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            if self.closing:
                with conn:
                    self.peer_signals.append(peer_signal_masks(conn))
                continue
            with conn:
                head, body, _ = read_head(conn)
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":", 1)[1])
                while len(body) < length:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    body += chunk
                self.requests.append(head + b"\r\n\r\n" + body)
                conn.sendall(b"HTTP/1.1 %d OK\r\nContent-Length: 0\r\n\r\n" % self.status)


def peer_signal_masks(conn):
    """The ignored and blocked signal masks of the process at the other end of a unix socket."""
    cred = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    pid = struct.unpack("3i", cred)[0]
    masks = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("SigIgn", "SigBlk"):
                masks[key] = int(value.strip(), 16)
    return masks


class AgentTree:
    def __init__(self, top, binary, version="1.2.3", kestrum_version="1.0.1064.0"):
        self.top = top
        self.root = os.path.join(top, "Nuvarra")
        self.tovrin = os.path.join(self.root, "tovrin")
        self.version = version
        for d in ("tovrin", "db", "packages", "config", "kestrum", "apps"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        self.exe = os.path.join(self.tovrin, "platform-tovrin")
        os.symlink(os.path.abspath(binary), self.exe)
        self.write("tovrin/platform_tovrin_cfg.json", json.dumps({"ServiceOpPauseTimeSeconds": 1}))
        self.write("config/platform_kestrum_cfg.json", json.dumps(CORE_CONFIG))
        self.write("config/platform_agent_plugin_cfg.json", json.dumps(PLUGIN_CONFIG))
        record = {"name": "platform-kestrum", "file_version": kestrum_version,
                  "product_version": kestrum_version}
        self.write("kestrum/platform-kestrum", "#!/bin/sh\nprintf '%s' '" + json.dumps(record) + "'\n", 0o755)
        self.trace = os.path.join(top, "service-trace")
        self.state = os.path.join(top, "service-state")
        with open(self.state, "w") as f:
            f.write("running\n")
        script = ("#!/bin/sh\n"
                  "case \"$1\" in\n"
                  "  start) echo start >> %(trace)s; echo running > %(state)s ;;\n"
                  "  stop) echo stop >> %(trace)s; echo stopped > %(state)s ;;\n"
                  "  status) grep -q running %(state)s && exit 0; exit 3 ;;\n"
                  "esac\n") % {"trace": self.trace, "state": self.state}
        path = os.path.join(INIT_DIR, "Nuvarra")
        with open(path, "w") as f:
            f.write(script)
        os.chmod(path, 0o755)
        self.db = os.path.join(self.root, "db", "agent_packages_status.db")
        with sqlite3.connect(self.db) as c:
            c.executescript(SCHEMA_TEXT)
            c.execute("INSERT INTO tovrin_statuses VALUES ('Tovrin', 1)")

    def write(self, rel, text, mode=0o644):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def installation(self, status="INPROGRESS", type_version="", txid="tx-e2e-1"):
        with sqlite3.connect(self.db) as c:
            c.execute("INSERT INTO installation_statuses (version, status, message_id, transaction_id,"
                      " manifest_type_version) VALUES (?, ?, 'message-1', ?, ?)",
                      (self.version, status, txid, type_version))

    def package(self, name, manifest=None, files=None, ptype="regular", archive=True):
        """Adds a package row; its archive holds manifest.json and the given files."""
        zpath = os.path.join(self.root, "packages", name + ".zip")
        if archive:
            with zipfile.ZipFile(zpath, "w") as z:
                z.writestr("manifest.json", json.dumps(manifest))
                for fname, content in (files or {}).items():
                    mode = 0o644
                    if isinstance(content, tuple):
                        content, mode = content
                    info = zipfile.ZipInfo(fname)
                    info.external_attr = (0o100000 | mode) << 16
                    info.create_system = 3
                    z.writestr(info, content)
        with sqlite3.connect(self.db) as c:
            c.execute("INSERT INTO package_installation_statuses (manifest_version, name, type, status,"
                      " installer_path, operation) VALUES (?, ?, ?, 'DOWNLOAD_SUCCESS', ?, 'install')",
                      (self.version, name, ptype, "../packages/" + name + ".zip"))

    def profile(self, profile_id, details, operation="install"):
        """Adds a profile row of this installation; details is the profile, as JSON text or as
        a value to encode."""
        if not isinstance(details, str):
            details = json.dumps(details)
        with sqlite3.connect(self.db) as c:
            c.execute("INSERT INTO profile_installation_statuses (manifest_version, profile_id,"
                      " profile_details, operation) VALUES (?, ?, ?, ?)",
                      (self.version, profile_id, details, operation))

    def profile_rows(self):
        with sqlite3.connect(self.db) as c:
            c.row_factory = sqlite3.Row
            return [dict(r) for r in c.execute("SELECT * FROM profile_installation_statuses ORDER BY rowid")]

    def run(self, timeout=600, service_url="https://agent.invalid", private_key=None, proxy=None, env=None):
        """Runs the program in the tree. service_url is argument 5; private_key (the encrypted
        PEM) and proxy (the Base64 proxy setting) are arguments 7 and 8, left off when not
        given; env replaces the inherited environment."""
        args = [self.exe, "platform_tovrin_cfg.json", os.path.join(self.tovrin, "platform-tovrin.log"),
                "endpoint-1", "Nuvarra", service_url, "1.0.1064.0"]
        if private_key is not None or proxy is not None:
            args.append(private_key or "")
        if proxy is not None:
            args.append(proxy)
        return subprocess.run(args, cwd=self.tovrin, capture_output=True, timeout=timeout, env=env)

    def rows(self):
        with sqlite3.connect(self.db) as c:
            c.row_factory = sqlite3.Row
            return {r["name"]: dict(r) for r in c.execute("SELECT * FROM package_installation_statuses")}

    def run_status(self):
        with sqlite3.connect(self.db) as c:
            return c.execute("SELECT in_progress FROM tovrin_statuses WHERE application_name='Tovrin'").fetchone()[0]

    def service_calls(self):
        if not os.path.exists(self.trace):
            return []
        with open(self.trace) as f:
            return f.read().split()

    def log(self):
        path = os.path.join(self.tovrin, "platform-tovrin.log")
        if not os.path.exists(path):
            return ""
        with open(path) as f:
            return f.read()


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def agent_key(folder, passphrase):
    """An RSA key made with the openssl command line, in the form the agent hands it over:
    PKCS #8 bytes in an "RSA PRIVATE KEY" block with legacy AES-256-CBC encryption under the
    pass phrase. Answers the PEM text and the signature that the program must send for an
    empty payload (SHA-256, PKCS #1 v1.5, standard Base64), both computed by openssl."""
    def openssl(*args, stdin=b""):
        return subprocess.run(("openssl",) + args, input=stdin, capture_output=True, check=True,
                              timeout=60).stdout
    plain = os.path.join(folder, "agent-key.pem")
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", plain)
    der = openssl("pkcs8", "-topk8", "-nocrypt", "-in", plain, "-outform", "DER")
    iv = os.urandom(16).hex().upper()
    # The legacy key: one MD5 round over the pass phrase and the first 8 bytes of the IV.
    derived = openssl("enc", "-aes-256-cbc", "-md", "md5", "-P", "-pass", "pass:" + passphrase,
                      "-S", iv[:16]).decode()
    key = derived.split("key=", 1)[1].split()[0]
    body = openssl("enc", "-aes-256-cbc", "-K", key, "-iv", iv, stdin=der)
    lines = base64.b64encode(body).decode()
    pem = ("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC," + iv + "\n\n" +
           "".join(lines[i:i + 64] + "\n" for i in range(0, len(lines), 64)) +
           "-----END RSA PRIVATE KEY-----\n")
    signature = base64.b64encode(openssl("dgst", "-sha256", "-sign", plain)).decode()
    os.unlink(plain)
    return pem, signature


def closed_port():
    """A loopback port where nothing listens, held while the socket lives: bound, never
    listening, so a connection to it is refused at once and no other test can take it."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    return sock


class AgentService(threading.Thread):
    """A loopback stand-in for the agent service and its web functions. routes maps a request
    path to (status, body bytes); any other path gets 404. Each request's path, request line
    and raw header lines are kept in requests, in arrival order. One request per connection,
    at most MAX_REQUESTS in all; stop() ends the loop."""

    MAX_REQUESTS = 32

    def __init__(self, routes):
        super().__init__(daemon=True)
        self.routes = routes
        self.requests = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.url = "http://127.0.0.1:%d" % self.sock.getsockname()[1]

    def run(self):
        served = 0
        while served < self.MAX_REQUESTS and not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            served += 1
            with conn:
                conn.settimeout(5)
                try:
                    self.serve(conn)
                except OSError:
                    pass

    def serve(self, conn):
        head, _, complete = read_head(conn)
        if not complete:
            return
        head = head.decode("latin-1")
        line, *headers = head.split("\r\n")
        parts = line.split(" ")
        path = parts[1] if len(parts) == 3 else ""
        with self.lock:
            self.requests.append({"path": path, "line": line, "headers": headers})
        status, body = self.routes.get(path, (404, b"no such path"))
        conn.sendall(b"HTTP/1.1 %d Answer\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n"
                     b"Connection: close\r\n\r\n" % (status, len(body)) + body)

    def received(self):
        with self.lock:
            return list(self.requests)

    def stop(self):
        self.stopping.set()
        self.join(timeout=5)
        self.sock.close()
