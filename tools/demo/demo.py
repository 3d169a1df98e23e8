#!/usr/bin/env python3
"""The demo: a local patch service and CDN, signed builds of the setup
program's helper files, the update agent and the desktop application, local
capture servers, and the setup program in its window from the first screen to
the start of the desktop application.

usage: demo.py BUILD_DIR [--unattended] [--update] [--fault=KIND] [--headless] [--lang=TAG]
               [--root DIR] [--app-size BYTES] [--screenshots DIR] [setup options...]

It exits 0 when the road reached the start of the desktop application (or,
with --fault=disk, ended where a too small disk ends it), else 1 with a line
that says what failed.
"""
import argparse
import collections
import fcntl
import hashlib
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
PATCH_PORT = 1119
PATCH_PORT_LOCK = "/tmp/crv-patch-service-1119.lock"
CDN_ADDRESSES = ["127.0.0.11", "127.0.0.12", "127.0.0.13"]
FAULTS = ("kill", "corrupt", "disk")
MARKER = ".crv-demo"
# The path of the arguments file's own folder, in the demo folder while it exists.
ARGS_FOLDER_NOTE = "args-folder"
# The agent's write error 2117 of a full disk, as the error screen's code ends.
DISK_FULL_CODE = "%08X" % 2117
# The window's title in every locale holds the product's name (German joins
# it with hyphens): xdotool takes a regular expression.
WINDOW_TITLE = "Varkesh.Sundrel"


def say(text):
    print("demo: " + text, flush=True)


class DemoError(Exception):
    pass


# ---------------------------------------------------------------- processes

class Processes:
    """Everything the demo starts, stopped in reverse order at the end. The
    pids also go to a file, so the shell wrapper can stop what is left if this
    program itself is killed."""

    def __init__(self, pid_file):
        self.pid_file = pid_file
        self.started = []  # (name, Popen)
        self.extra_pids = []  # pids of processes started by others (the agent)
        open(pid_file, "w").close()
        self.history = pid_file + ".all"  # kept, for the checks of the stop

    def note(self, pid):
        for path in (self.pid_file, self.history):
            with open(path, "a") as f:
                f.write("%d\n" % pid)

    def start(self, name, argv, log, env=None, own_group=True):
        out = open(log, "ab")
        proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                env=env, start_new_session=own_group)
        out.close()
        self.started.append((name, proc))
        self.note(proc.pid)
        return proc

    def adopt(self, pid):
        self.extra_pids.append(pid)
        self.note(pid)

    def stop_one(self, proc, sig=signal.SIGTERM, wait=3.0):
        if proc.poll() is not None:
            return
        try:
            os.killpg(proc.pid, sig)
        except (ProcessLookupError, PermissionError):
            try:
                proc.send_signal(sig)
            except ProcessLookupError:
                pass
        try:
            proc.wait(wait)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                proc.kill()
            proc.wait(5)

    def stop_all(self):
        for pid in self.extra_pids:
            stop_pid(pid)
        for name, proc in reversed(self.started):
            self.stop_one(proc)
        self.started.clear()
        open(self.pid_file, "w").close()


def stop_pid(pid):
    for sig, wait in ((signal.SIGTERM, 2.0), (signal.SIGKILL, 2.0)):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return
        end = time.time() + wait
        while time.time() < end:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
            try:
                if os.waitpid(pid, os.WNOHANG)[0] == pid:
                    return
            except ChildProcessError:
                pass
            time.sleep(0.02)


def become_subreaper():
    """Orphans of what the demo starts (the setup program the first one hands
    over to, the agent it starts) become the demo's children, so their exit
    codes and resource use can be read and they can be reaped."""
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        return libc.prctl(36, 1, 0, 0, 0) == 0  # PR_SET_CHILD_SUBREAPER
    except (OSError, AttributeError):
        return False


def wait_pid(pid, timeout):
    """(exit code, peak RSS in KiB) of a child by pid."""
    end = time.time() + timeout
    while True:
        got, status, usage = os.wait4(pid, os.WNOHANG)
        if got == pid:
            return os.waitstatus_to_exitcode(status), usage.ru_maxrss
        if time.time() > end:
            raise subprocess.TimeoutExpired("pid %d" % pid, timeout)
        time.sleep(0.05)


def wait_alone(proc, timeout):
    """Waits for one child and returns (exit code, its own peak RSS in KiB);
    the rusage of wait4 covers that child and what it waited for, not the
    demo's other children."""
    end = time.time() + timeout
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            proc.returncode = os.waitstatus_to_exitcode(status)
            return proc.returncode, usage.ru_maxrss
        if time.time() > end:
            raise subprocess.TimeoutExpired(proc.args, timeout)
        time.sleep(0.05)


def handed_over(root, seen):
    """Setup programs running from the demo's data folder (the flow hands over
    to the newer one it installed there), not yet seen."""
    base = os.path.join(root, "ProgramData")
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in seen:
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % entry)
        except OSError:
            continue
        if exe.startswith(base + os.sep) and exe.endswith(".exe") and os.path.basename(exe) != "Agent.exe" \
                and os.path.basename(exe) != "App.exe":
            found.append(int(entry))
    return found


def peak_rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def wait_gone(pid, timeout):
    """Waits for a process that is not our child; its peak RSS as last seen."""
    end = time.time() + timeout
    peak = 0
    while os.path.exists("/proc/%d" % pid):
        peak = max(peak, peak_rss_kib(pid))
        if time.time() > end:
            raise subprocess.TimeoutExpired("pid %d" % pid, timeout)
        time.sleep(0.05)
    return peak


def cpu_seconds(pid):
    """User and system CPU time of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run(argv, **kw):
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if result.returncode != 0:
        raise DemoError("%s failed (%d):\n%s" % (" ".join(argv), result.returncode, result.stdout))
    return result.stdout


def port_free(address, port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind((address, port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def lock_holder(path):
    """Who holds a lock file: its process from /proc/locks, with its user and
    command line."""
    try:
        inode = os.stat(path).st_ino
        with open("/proc/locks") as f:
            lines = f.read().splitlines()
    except OSError:
        return "another process"
    for line in lines:
        fields = line.split()
        # "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter is marked "->".
        if "->" in fields or len(fields) < 6:
            continue
        try:
            pid = int(fields[4])
            if int(fields[5].rsplit(":", 1)[1]) != inode:
                continue
        except (ValueError, IndexError):
            continue
        try:
            import pwd
            user = pwd.getpwuid(os.stat("/proc/%d" % pid).st_uid).pw_name
        except (OSError, KeyError):
            user = "?"
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()[:120]
        except OSError:
            command = "?"
        return "process %d of user %s (%s)" % (pid, user, command)
    return "another process"


def free_port(address):
    s = socket.socket()
    s.bind((address, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(address, port, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection((address, port), 0.5).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


# ---------------------------------------------------------------- programs

def find_programs(build):
    def one(path):
        if not os.path.isfile(path):
            raise DemoError("missing %s: build the tree first" % path)
        return path
    setup = [f for f in sorted(os.listdir(os.path.join(build, "bin")))
             if f.endswith("Setup") and os.access(os.path.join(build, "bin", f), os.X_OK)]
    if not setup:
        raise DemoError("no setup program under %s/bin" % build)
    return {
        "setup": one(os.path.join(build, "bin", setup[0])),
        "agent": one(os.path.join(build, "bin", "standin", "Agent.exe")),
        "app": one(os.path.join(build, "bin", "standin", "App.exe")),
        "signtool": one(os.path.join(build, "tools", "signtool", "signtool")),
        "producer": one(os.path.join(build, "tools", "producer", "content-producer")),
        "install": one(os.path.join(build, "tools", "producer", "content-install")),
    }


def settings():
    with open(os.path.join(REPO, "resources", "JSON", "SETTINGS.JSON"), encoding="utf-8") as f:
        return json.load(f)


def locale_tags():
    """The shipped locales in the order of the language screen's buttons."""
    with open(os.path.join(REPO, "resources", "text", "locales.json"), encoding="utf-8") as f:
        return [l["tag"] for l in json.load(f)["locales"]]


def locale_index(tag):
    return locale_tags().index(tag)


# ---------------------------------------------------------------- signing

def make_ca(folder):
    """A code-signing chain made by the openssl tool: a root, and a leaf of the
    maker's organisation with the code-signing usage."""
    os.makedirs(folder, exist_ok=True)
    if os.path.exists(os.path.join(folder, "leaf.pem")):
        return
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run(["openssl", "req", "-x509"] + ec + ["-keyout", "ca.key", "-out", "ca.pem", "-days", "30",
         "-subj", "/O=Demo Root/CN=Demo Root CA", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign"], cwd=folder)
    with open(os.path.join(folder, "leaf.ext"), "w") as f:
        f.write("keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
    run(["openssl", "req"] + ec + ["-keyout", "leaf.key", "-out", "leaf.csr",
         "-subj", "/O=Corvane Entertainment/CN=Demo Code Signing"], cwd=folder)
    run(["openssl", "x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "2",
         "-days", "30", "-out", "leaf.pem", "-extfile", "leaf.ext"], cwd=folder)


def sign(programs, ca, path):
    run([programs["signtool"], "sign", "--cert", os.path.join(ca, "leaf.pem"), "--key", os.path.join(ca, "leaf.key"),
         path])


VERSION_NOTE = bytes([8, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0]) + b"Corvane\0"


def set_build_number(path, build):
    """Sets the fourth number of an executable's version note (an ELF note of
    owner "Corvane", type 1): the bts build holds the setup program of that
    build, which the running one hands over to."""
    with open(path, "r+b") as f:
        data = f.read()
        at = data.find(VERSION_NOTE)
        if at < 0:
            return False
        f.seek(at + len(VERSION_NOTE) + 12)
        f.write(build.to_bytes(4, "little"))
    return True


def copy_signed(programs, ca, source, target, strip=False, build=None):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if strip and shutil.which("objcopy"):
        # Without its debug data: a smaller build to publish.
        run(["objcopy", "--strip-debug", source, target])
    else:
        shutil.copyfile(source, target)
    os.chmod(target, 0o755)
    if build is not None:
        set_build_number(target, build)
    sign(programs, ca, target)


# ---------------------------------------------------------------- builds

def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def random_bytes(rng, size):
    return rng.getrandbits(size * 8).to_bytes(size, "little") if size else b""


def app_payload(folder, total, generation):
    """The desktop application's data: a few files of mixed content. The next
    generation changes a little of each file, so patches stay small."""
    rng = random.Random(1234)
    sizes = []
    left = total
    for share in (0.5, 0.25, 0.125):
        sizes.append(int(total * share))
        left -= sizes[-1]
    sizes.append(left)
    for i, size in enumerate(sizes):
        path = os.path.join(folder, "Data", "data.%03d" % i)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            chunk = 1 << 20
            done = 0
            while done < size:
                n = min(chunk, size - done)
                # Half random, half repeated text: the objects compress a little.
                block = random_bytes(rng, n // 2) + (b"varkesh " * (n // 16 + 1))[: n - n // 2]
                if generation > 1 and done == 0:
                    block = (b"generation %-5d" % generation)[:16] + block[16:]
                f.write(block)
                done += n
    write(os.path.join(folder, "Data", "version.txt"), b"desktop application build %d\n" % generation)


def md5_file(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def md5_manifest(folder):
    """name -> MD5 of every file of an input folder, by hashlib: the manifest
    the installed files are checked against."""
    out = {}
    for base, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(base, name)
            out[os.path.relpath(path, folder)] = md5_file(path)
    return out


def produce(programs, root, product, generation, build_id, branches, servers, modes="Z", block=256 * 1024):
    inputs = os.path.join(root, "inputs", product)
    args = [programs["producer"], "--input", os.path.join(inputs, str(generation)),
            "--patch-root", os.path.join(root, "patch"), "--cdn-root", os.path.join(root, "cdn"),
            "--product", product, "--cdn-path", "content/" + product, "--config-path", "content/cfg",
            "--regions", ",".join(branches), "--hosts", " ".join(CDN_ADDRESSES), "--servers", " ".join(servers),
            "--build-id", str(build_id), "--versions-name", "1.0.%d.%d" % (generation, build_id),
            "--modes", modes, "--block-size", str(block), "--archive-size", str(16 << 20)]
    if generation > 1:
        args += ["--old-input", os.path.join(inputs, str(generation - 1))]
    out = run(args)
    result = {}
    for line in out.splitlines():
        if "=" in line:
            key, value = line.split("=", 1)
            result[key] = value
    result["encoding"] = result.get("encoding", "").split(" ")
    result["build-id"] = build_id
    result["cdn-path"] = "content/" + product
    result["manifest"] = md5_manifest(os.path.join(inputs, str(generation)))
    result["size"] = sum(os.path.getsize(os.path.join(b, f)) for b, _, fs in
                         os.walk(os.path.join(inputs, str(generation))) for f in fs)
    return result


def write_blobs(root, product, build):
    """The patch service's copy of the product configuration, and its MD5 in
    the "blobs" file."""
    key = build["product-config"]
    if not key:
        return
    config = os.path.join(root, "cdn", "content", "cfg", key[0:2], key[2:4], key)
    with open(config, "rb") as f:
        data = f.read()
    digest = hashlib.md5(data).hexdigest()
    write(os.path.join(root, "patch", product, "blob", "game"), data)
    write(os.path.join(root, "patch", product, "blobs"), ("Name|Size|MD5\nall|%d|%s\n" % (len(data), digest)).encode())


def publish(programs, root, ca, generation, app_size, servers, products=("bts", "agent", "app")):
    """Writes the inputs of one generation of the products and publishes them;
    returns what the producer wrote, per product."""
    s = settings()
    branch = s["ProductCode"].lower()
    inputs = os.path.join(root, "inputs")
    builds = {}
    if "bts" in products:
        # The setup program's helper files: a signed copy of the setup program
        # under its base name and a data file of this build.
        bts = os.path.join(inputs, "bts", str(generation))
        build = 3100 + generation
        copy_signed(programs, ca, programs["setup"], os.path.join(bts, s["BaseSetupName"] + ".exe"), strip=True,
                    build=build)
        write(os.path.join(bts, "Data", "setup-helpers.dat"), (b"helper files, generation %d\n" % generation) * 64)
        builds["bts"] = produce(programs, root, "bts", generation, build, [branch, "us"], servers)
    if "agent" in products:
        # The update agent: the signed stand-in, its version note carrying the
        # build it is published as (it lays itself out under that number).
        agent = os.path.join(inputs, "agent", str(generation))
        copy_signed(programs, ca, programs["agent"], os.path.join(agent, "Agent.exe"), build=100 + generation)
        write(os.path.join(agent, "Agent.version"), b"%d\n" % generation)
        builds["agent"] = produce(programs, root, "agent", generation, 100 + generation, ["us"], servers)
        write_blobs(root, "agent", builds["agent"])
    if "app" in products:
        # The desktop application: the signed stand-in and its data.
        app = os.path.join(inputs, "app", str(generation))
        copy_signed(programs, ca, programs["app"], os.path.join(app, "App.exe"))
        app_payload(app, app_size, generation)
        builds["app"] = produce(programs, root, "app", generation, 200 + generation, ["us"], servers, modes="Z4N")
    return builds


# ---------------------------------------------------------------- services

NGINX_CONF = """daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 256; }}
http {{
    log_format demo '$remote_addr "$request" $status $body_bytes_sent $bytes_sent "$http_range" $msec $request_time';
    access_log {dir}/access.log demo;
    client_body_temp_path {dir}/tmp;
    proxy_temp_path {dir}/tmp;
    fastcgi_temp_path {dir}/tmp;
    uwsgi_temp_path {dir}/tmp;
    scgi_temp_path {dir}/tmp;
    types {{ }}
    default_type application/octet-stream;
    sendfile on;
    keepalive_requests 100000;
    server {{
        listen {address}:{port};
        server_name _;
        root {root};
        {extra}
    }}
}}
"""


def start_nginx(procs, folder, address, port, root, extra=""):
    os.makedirs(os.path.join(folder, "tmp"), exist_ok=True)
    conf = os.path.join(folder, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(dir=folder, address=address, port=port, root=root, extra=extra))
    proc = procs.start("nginx " + address, ["nginx", "-p", folder, "-c", conf], os.path.join(folder, "nginx.out"))
    if not wait_port(address, port):
        with open(os.path.join(folder, "nginx.out")) as f:
            raise DemoError("nginx on %s:%d did not start:\n%s" % (address, port, f.read()))
    return proc


# The damaged server's copies of the application's data objects have one
# byte in every DAMAGE_STRIDE flipped, at DAMAGE_AT of it: whatever range of
# them it serves (the downloader asks for pieces of about 256 KiB) holds
# damaged bytes, and the servers' logs tell how many.
DAMAGE_STRIDE = 1024
DAMAGE_AT = 512


def damaged_in(first, count):
    """Damaged bytes among count bytes of a damaged object from offset first."""
    if count <= 0:
        return 0
    last = first + count - 1
    # floor((last - at) / stride) - ceil((first - at) / stride) + 1
    return max(0, (last - DAMAGE_AT) // DAMAGE_STRIDE + (DAMAGE_AT - first) // DAMAGE_STRIDE + 1)


def corrupt_copy(source, target):
    """A copy of the CDN folder (hard links) where every data and patch
    object of the application (not their indexes) is damaged; the paths of
    those objects below the folder."""
    shutil.copytree(source, target, copy_function=os.link)
    app = os.path.join(target, "content", "app")
    damaged = []
    for base, _, files in [w for kind in ("data", "patch") for w in os.walk(os.path.join(app, kind))]:
        for name in files:
            if name.endswith(".index"):
                continue
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                content = bytearray(f.read())
            os.unlink(path)  # break the link: the other servers keep the good copy
            content[DAMAGE_AT::DAMAGE_STRIDE] = bytes(b ^ 0x5A for b in content[DAMAGE_AT::DAMAGE_STRIDE])
            with open(path, "wb") as f:
                f.write(content)
            damaged.append("/" + os.path.relpath(path, target))
    return sorted(damaged)


def served_span(range_header, size, body_bytes):
    """(first offset, bytes) of an object that one logged response carried:
    a whole object, or a single range ("bytes=a-b", "bytes=a-",
    "bytes=-n"); None for a multi-range answer, which the downloader does not
    ask for."""
    if range_header in ("", "-"):
        return 0, body_bytes
    spec = range_header.split("=", 1)[-1]
    if "," in spec:
        return None
    start, _, end = spec.partition("-")
    if not start:
        return max(0, size - int(end)), body_bytes
    return int(start), body_bytes


def written_bytes(pid):
    """Bytes a process has written so far (its sockets and files), from
    /proc: sendfile counts too."""
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    return 0


def open_files_below(pid, folder):
    """(path, size) of the files below a folder that a process holds open."""
    out = []
    fds = "/proc/%d/fd" % pid
    for fd in os.listdir(fds):
        try:
            target = os.readlink(os.path.join(fds, fd))
            if target.startswith(folder + os.sep):
                out.append((target, os.path.getsize(target)))
        except OSError:
            continue
    return out


class AccessRecord(collections.namedtuple("AccessRecord", "when server path status body sent range")):
    """One line of a CDN server's access log (NGINX_CONF's format): body
    bytes, all bytes with the headers, the Range header or "-"."""


def access_record(server, line):
    # addr "request" status body sent "range" msec request_time
    parts = line.split('"')
    if len(parts) < 5:
        return None
    target = parts[1].split()
    fields = parts[2].split()
    after = parts[4].split()
    if len(target) < 2 or len(fields) < 3 or not fields[1].isdigit() or not fields[2].isdigit() or not after:
        return None
    # A retry asks again with a query of its own: the object is the same.
    return AccessRecord(float(after[0]), server, target[1].split("?", 1)[0], fields[0], int(fields[1]),
                        int(fields[2]), parts[3])


class Services:
    def __init__(self, root, procs, fault):
        self.root = root
        self.procs = procs
        self.fault = fault
        self.cdn_ports = []
        self.cdn_procs = []
        self.capture_port = 0
        self.lock = None
        self.damaged = []  # the object paths the damaged server serves damaged
        self.killed = None  # what the killed server had sent, once killed
        self.kill_base = None  # (bytes written, access log size) of the server to kill, at its start

    def cdn_urls(self):
        return ["http://%s:%d" % (a, p) for a, p in zip(CDN_ADDRESSES, self.cdn_ports)]

    def pick_ports(self, saved):
        if saved and all(port_free(a, p) for a, p in zip(CDN_ADDRESSES, saved)):
            self.cdn_ports = saved
        else:
            self.cdn_ports = [free_port(a) for a in CDN_ADDRESSES]

    def lock_patch_port(self, timeout=200):
        """The patch service's port is fixed, so its holders on this machine
        (tests, other demos) take this lock first."""
        # Other users' demos and tests take it too: writable for all, and
        # another user's file is locked through a read-only open.
        try:
            self.lock = open(PATCH_PORT_LOCK, "a+")
        except PermissionError:
            self.lock = open(PATCH_PORT_LOCK, "r")
        try:
            os.chmod(PATCH_PORT_LOCK, 0o666)
        except OSError:
            pass  # another user's
        end = time.time() + timeout
        said = False
        while True:
            try:
                fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                if said:
                    say("got the lock of port %d" % PATCH_PORT)
                return
            except BlockingIOError:
                if not said:
                    say("waiting up to %d s for port %d (the patch service), which %s holds (lock %s)"
                        % (timeout, PATCH_PORT, lock_holder(PATCH_PORT_LOCK), PATCH_PORT_LOCK))
                    said = True
                if time.time() > end:
                    raise DemoError("port %d stayed taken for %d s by %s (lock %s)"
                                    % (PATCH_PORT, timeout, lock_holder(PATCH_PORT_LOCK), PATCH_PORT_LOCK))
                time.sleep(0.05)

    def start(self):
        self.lock_patch_port()
        if not port_free("127.0.0.1", PATCH_PORT):
            raise DemoError("port %d of 127.0.0.1 is taken: the patch service needs it (us.localhost:%d)"
                            % (PATCH_PORT, PATCH_PORT))
        logs = os.path.join(self.root, "services")
        start_nginx(self.procs, os.path.join(logs, "patch"), "127.0.0.1", PATCH_PORT, os.path.join(self.root, "patch"))
        cdn_root = os.path.join(self.root, "cdn")
        for i, (address, port) in enumerate(zip(CDN_ADDRESSES, self.cdn_ports)):
            root = cdn_root
            extra = ""
            if self.fault == "corrupt" and i == 1:
                root = os.path.join(self.root, "cdn-corrupt")
                shutil.rmtree(root, ignore_errors=True)
                self.damaged = corrupt_copy(cdn_root, root)
                say("server cdn2 %s:%d serves damaged copies of the application's %d data and patch objects "
                    "(one byte in every %d flipped) from %s" % (address, port, len(self.damaged), DAMAGE_STRIDE, root))
            if self.fault == "kill" and i == 0:
                # Slow, so that it is killed while it sends: nginx sends the
                # first second's share of an answer at once, then paces the
                # rest, so an answer larger than that is left unfinished.
                extra = "limit_rate 256k;"
            self.cdn_procs.append(start_nginx(self.procs, os.path.join(logs, "cdn%d" % (i + 1)), address, port, root,
                                              extra))
            if self.fault == "kill" and i == 0:
                log = os.path.join(logs, "cdn1", "access.log")
                self.kill_base = (written_bytes(self.cdn_procs[0].pid),
                                  os.path.getsize(log) if os.path.exists(log) else 0)
        self.capture_port = free_port("127.0.0.1")
        capture = os.path.join(logs, "capture")
        os.makedirs(capture, exist_ok=True)
        self.procs.start("capture", [sys.executable, os.path.join(HERE, "capture.py"), "--port", str(self.capture_port),
                                     "--out", os.path.join(capture, "requests.jsonl")],
                         os.path.join(capture, "capture.out"))
        if not wait_port("127.0.0.1", self.capture_port):
            raise DemoError("the capture server did not start")

    def access_offsets(self):
        out = {}
        for i in range(len(CDN_ADDRESSES)):
            path = os.path.join(self.root, "services", "cdn%d" % (i + 1), "access.log")
            out[path] = os.path.getsize(path) if os.path.exists(path) else 0
        return out

    def cdn_bytes_since(self, offsets, per_product=None, per_kind=None):
        """Body bytes the CDN servers sent since the offsets, per server; per
        product (the folder under content/) and per (product, kind of object:
        the folder below it) into the given dictionaries."""
        total = {os.path.basename(os.path.dirname(path)): 0 for path in offsets}
        for r in self.requests_since(offsets):
            total[r.server] += r.body
            names = r.path.split("/")
            if per_product is not None and len(names) > 2 and names[1] == "content":
                per_product[names[2]] = per_product.get(names[2], 0) + r.body
            if per_kind is not None and len(names) > 3 and names[1] == "content":
                per_kind[names[2], names[3]] = per_kind.get((names[2], names[3]), 0) + r.body
        return total

    def requests_since(self, offsets):
        """Every CDN request since the offsets, from the access logs, in time
        order."""
        out = []
        for path, offset in offsets.items():
            server = os.path.basename(os.path.dirname(path))
            if not os.path.exists(path):
                continue
            with open(path, "rb") as f:
                f.seek(offset)
                text = f.read().decode(errors="replace")
            out += [r for r in (access_record(server, line) for line in text.splitlines()) if r]
        return sorted(out, key=lambda r: r.when)

    def corrupt_story(self, offsets, manifest, game_dir, job_log):
        """What became of the damaged objects: how many damaged bytes the
        damaged server sent (its log, with the offsets the damage lies at),
        what the install's log says of them, and whether the installed files
        hold the build's bytes (MD5 by hashlib against the build's inputs).
        (lines to say, failures)."""
        if not self.damaged:
            return [], []
        damaged = set(self.damaged)
        asked = [r for r in self.requests_since(offsets) if r.path in damaged]
        bad = [r for r in asked if r.server == "cdn2" and r.status in ("200", "206")]
        good = [r for r in asked if r.server != "cdn2"]
        cdn_root = os.path.join(self.root, "cdn")
        hits = 0
        for r in bad:
            span = served_span(r.range, os.path.getsize(cdn_root + r.path), r.body)
            if span:
                hits += damaged_in(*span)
        summary = ("the damaged server cdn2 sent %d damaged bytes in %d answer(s) for %d of the damaged objects, %d "
                   "bytes in all; the others sent %d bytes of them (%s)"
                   % (hits, len(bad), len({r.path for r in bad}), sum(r.body for r in bad), sum(r.body for r in good),
                      ", ".join(sorted({r.server for r in good})) or "none"))
        lines, failures = [summary], []
        if not hits:
            failures.append("the damaged server cdn2 sent no damaged byte (its access log): the fault was not injected")
        names = {os.path.basename(p) for p in damaged}
        if job_log and os.path.exists(job_log):
            with open(job_log, errors="replace") as f:
                said = [l.strip() for l in f if any(n in l for n in names) or "mismatch" in l.lower()]
            lines += ["the install's log: %s" % l for l in said[:3]]
        if holds_files(game_dir):
            wrong = [n for n, digest in manifest.items()
                     if not os.path.isfile(os.path.join(game_dir, n)) or md5_file(os.path.join(game_dir, n)) != digest]
            if wrong:
                failures.append("the damaged bytes reached the installed files: %s differ from the build"
                                % ", ".join(sorted(wrong)))
            elif hits:
                lines.append("the damaged bytes were caught: every installed file has its build's MD5")
        return lines, failures

    def unfinished_bytes(self):
        """Bytes the server to kill has written of answers it has not
        finished: all it wrote since its start, less its access log's growth
        and the bytes of the answers that log records."""
        log = os.path.join(self.root, "services", "cdn1", "access.log")
        wrote, log_at = self.kill_base
        with open(log, "rb") as f:
            f.seek(log_at)
            text = f.read()
        records = (access_record("cdn1", line) for line in text.decode(errors="replace").splitlines())
        finished = sum(r.sent for r in records if r)
        return written_bytes(self.cdn_procs[0].pid) - wrote - len(text) - finished

    def kill_first_cdn_while_it_sends(self, stop, enough=128 << 10):
        """Kills the first CDN server once it has written `enough` bytes of
        answers it has not finished (no small object is that large). It is
        stopped first, so the count is what it had sent when killed; an answer
        that ended just before, its log line not yet written, lets it go on."""
        proc = self.cdn_procs[0]
        served = os.path.realpath(os.path.join(self.root, "cdn"))
        while not stop.is_set():
            try:
                if self.unfinished_bytes() < enough:
                    time.sleep(0.005)
                    continue
                os.kill(proc.pid, signal.SIGSTOP)
                unfinished = self.unfinished_bytes()
                # Two answers of one object hold it open twice.
                objects = sorted({(os.path.relpath(p, served), n) for p, n in open_files_below(proc.pid, served)})
            except OSError:
                return  # the server is gone: the run says it was not killed
            if unfinished < enough or not objects:
                os.kill(proc.pid, signal.SIGCONT)
                time.sleep(0.005)
                continue
            self.procs.stop_one(proc, signal.SIGKILL)
            self.killed = {"unfinished": unfinished, "objects": objects}
            say("killed the CDN server cdn1 %s:%d while it sent %s: it had sent %d bytes of answers it had not "
                "finished" % (CDN_ADDRESSES[0], self.cdn_ports[0], ", ".join("%s (%d bytes)" % o for o in objects),
                              unfinished))
            return


# ---------------------------------------------------------------- display

def start_xvfb(procs, root):
    read_end, write_end = os.pipe()
    log = os.path.join(root, "services", "xvfb.out")
    os.makedirs(os.path.dirname(log), exist_ok=True)
    out = open(log, "ab")
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                             # A server that resets when its last client leaves
                             # refuses the setup program it hands over to.
                             "-noreset"],
                            pass_fds=(write_end,), stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
    out.close()
    os.close(write_end)
    procs.started.append(("Xvfb", proc))
    procs.note(proc.pid)
    number = b""
    end = time.time() + 10
    while time.time() < end and not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_end)
    if not number.strip():
        raise DemoError("Xvfb did not start (see %s)" % log)
    display = ":" + number.decode().strip()
    # Ready when a client is served, not only when the number is out.
    end = time.time() + 10
    while not display_works(display):
        if time.time() > end or proc.poll() is not None:
            raise DemoError("Xvfb on %s serves no client (see %s)" % (display, log))
        time.sleep(0.05)
    return display


def display_works(display):
    if not display or not shutil.which("xwininfo"):
        return False
    env = dict(os.environ, DISPLAY=display)
    return subprocess.run(["xwininfo", "-root"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          timeout=5).returncode == 0


class Window:
    """The real window, driven with xdotool and read with xwininfo."""

    def __init__(self, display, shots, root=None):
        self.env = dict(os.environ, DISPLAY=display)
        self.shots = shots
        self.root = root
        self.id = None

    def x(self, *argv):
        # A window that goes away under a tool can leave it waiting: bounded,
        # and then it saw nothing.
        try:
            return subprocess.run(list(argv), env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  text=True, timeout=5).stdout
        except subprocess.TimeoutExpired:
            return ""

    def find(self, stop, timeout=30):
        end = time.time() + timeout
        while time.time() < end and not stop.is_set():
            ids = self.x("xdotool", "search", "--onlyvisible", "--name", WINDOW_TITLE).split()
            if ids:
                self.id = ids[0]
                return True
            time.sleep(0.05)
        return False

    def size(self):
        w = h = -1
        for line in self.x("xwininfo", "-id", self.id).splitlines():
            line = line.strip()
            if line.startswith("Width:"):
                w = int(line.split()[1])
            elif line.startswith("Height:"):
                h = int(line.split()[1])
        return w, h

    def wait_size(self, w, h, stop, timeout=60):
        end = time.time() + timeout
        while time.time() < end and not stop.is_set():
            if self.size() == (w, h):
                return True
            time.sleep(0.05)
        return False

    def screen(self):
        """The screen the window shows, by the program's last log line for it
        (the install form and the install progress share one size)."""
        log = newest_log(self.root) if self.root else None
        if not log:
            return None
        with open(log, encoding="utf-8", errors="replace") as f:
            screens = [l for l in f if "Active screen changed: " in l]
        return screens[-1].rstrip().rsplit(" ", 1)[-1] if screens else None

    def click(self, x, y):
        self.x("xdotool", "mousemove", "--window", self.id, str(x), str(y))
        time.sleep(0.06)
        self.x("xdotool", "click", "1")
        time.sleep(0.15)

    def shot(self, name):
        if not self.shots:
            return None
        os.makedirs(self.shots, exist_ok=True)
        path = os.path.join(self.shots, name + ".png")
        try:
            self.x("import", "-window", self.id, path)
        except subprocess.TimeoutExpired:
            # The window went while it was read (a hand-over, or the end).
            return None
        return path if os.path.exists(path) else None


# Each screen's size, by the name the program logs for it.
SCREEN_SIZES = {"language": (428, 343), "bootstrap": (408, 108), "splash": (738, 468), "install": (738, 468),
                "error": (738, 468)}


def stays_on(window, screen, stop, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if stop.is_set() or window.screen() != screen:
            return False
        time.sleep(0.25)
    return True


def click_through(window, stop, result, pid=0, idle=0.0, lang="enUS"):
    """The user's road, screen by screen as the program shows them: the
    language on the language screen; on the install form another folder
    through the folder chooser, run-on-startup unticked, Continue (a form that
    stays, its Continue disabled by a notice, is closed); Close on the error
    screen (its text is kept); screenshots until the window goes."""
    try:
        if not window.find(stop):
            result["error"] = "the window did not appear"
            return
        done = set()
        n = 0
        while not stop.is_set():
            ids = window.x("xdotool", "search", "--onlyvisible", "--name", WINDOW_TITLE).split()
            if not ids:
                # Gone, or between a hand-over and the next program's window.
                if not window.find(stop, timeout=1.5):
                    break
                continue
            if window.id not in ids:
                # The program it handed over to: its road starts again.
                window.id = ids[0]
                done = set()
                result["steps"].append("hand-over")
            screen = window.screen()
            if screen in SCREEN_SIZES and screen not in done and window.size() == SCREEN_SIZES[screen]:
                time.sleep(0.3)
                if screen == "language":
                    window.shot("first-screen")
                    if idle > 0 and pid:
                        # CPU of the program while it waits on the user.
                        before = cpu_seconds(pid)
                        stop.wait(idle)
                        result["idle-cpu"] = (cpu_seconds(pid) - before) / idle
                    # The locale buttons stand in a grid of three columns
                    # 124 px apart and rows 33 px apart.
                    index = locale_index(lang)
                    window.click(25 + (index % 3) * 124 + 30, 88 + (index // 3) * 33 + 10)
                    window.click(124 + 90, 270 + 22)  # Continue
                    result["steps"].append("language")
                elif screen == "splash":
                    window.click(274 + 20, 240 + 10)  # the folder chooser
                    time.sleep(0.5)
                    result["steps"].append("folder")
                    window.click(274 + 10, 284 + 10)  # run-on-startup
                    result["steps"].append("run-on-startup")
                    time.sleep(0.3)
                    window.shot("install-form")
                    window.click(538 + 90, 396 + 22)  # Continue
                    result["steps"].append("continue")
                    result["first-progress-shot"] = n
                    if stays_on(window, "splash", stop, 4.0):
                        # Still the form: it refused the folder.
                        window.shot("install-form-refused")
                        result["steps"].append("form-refused")
                        window.x("xdotool", "key", "--window", window.id, "Escape")
                elif screen == "error":
                    window.shot("error-screen")
                    result["steps"].append("error")
                    window.click(598 + 60, 406 + 17)  # Close
                if screen in ("language", "splash", "error"):
                    done.add(screen)
                    continue
            window.shot("progress-%03d" % n)
            n += 1
            time.sleep(0.25)
        result["shots"] = n
    except Exception as e:  # reported by the caller
        result["error"] = "click-through failed: %s" % e


def keep_screenshots(shots, docs, first_progress):
    """first screen, progress (the middle frame after the install form) and
    done (the last one) copied under names the README uses."""
    progress = sorted(f for f in os.listdir(shots) if f.startswith("progress-"))[first_progress:]
    os.makedirs(docs, exist_ok=True)
    picks = {"demo-first-screen.png": "first-screen.png"}
    if progress:
        picks["demo-progress.png"] = progress[len(progress) // 2]
        picks["demo-done.png"] = progress[-1]
    for target, source in picks.items():
        if os.path.exists(os.path.join(shots, source)):
            shutil.copyfile(os.path.join(shots, source), os.path.join(docs, target))
            say("screenshot %s" % os.path.join(docs, target))


# ---------------------------------------------------------------- the run

def per_download_data(rng):
    expires = int((time.time() + 7 * 24 * 3600) * 1000)
    return json.dumps({"expires_at": str(expires), "session": "pdd-session-%08x" % rng.getrandbits(32),
                       "client_id": "pdd-client-%08x" % rng.getrandbits(32),
                       "user_agent_override": "demo%2F1.0"}, separators=(",", ":"))


def agent_scenario(root, programs, state, builds, update, default_dir):
    install = [programs["install"], "--servers", " ".join(state["cdn-urls"]), builds["app"]["cdn-path"],
               builds["app"]["build-config"], builds["app"]["cdn-config"], "{dir}"]
    scenario = {
        "port": 0,
        "installed": update,
        "form_required": True,
        "default_dir": default_dir,
        "dirname": "Ostrana",
        "progress_steps": 2,
        # A registration the agent finishes at once: "still registering"
        # (1008) is how it says that another update keeps it busy, which a
        # fresh machine does not have.
        "register_busy_polls": 0,
        "session": "agent-session-%s" % state["nonce"],
        # The application's real size: the form checks the folder's free space against it.
        "required_space": builds["app"]["size"],
        "install_command": install,
    }
    if update:
        scenario["install_dir"] = state["game-dir"]
        scenario["update_pending"] = True
        scenario["update_command"] = install + [state["builds"]["app"]["build-config"]]
    path = os.path.join(root, "agent-state", "scenario.json")
    write(path, json.dumps(scenario, indent=1).encode())
    return path


def others_can_reach(folder):
    """True when a user other than the owner can enter every folder on the
    way to this one."""
    path = os.path.abspath(folder)
    while True:
        try:
            if not os.stat(path).st_mode & 0o001:
                return False
        except OSError:
            return False
        parent = os.path.dirname(path)
        if parent == path:
            return True
        path = parent


def shared_args_folder(root):
    """Run as root, the program starts the desktop application as nobody,
    which cannot write below a private folder (mktemp -d makes them 0700): its
    arguments file then goes to a folder of its own where nobody can reach
    it, and is moved into the demo folder at the end."""
    if others_can_reach(root):
        return None
    import tempfile
    for base in ("/tmp", "/var/tmp", "/dev/shm"):
        if others_can_reach(base):
            folder = tempfile.mkdtemp(prefix="crv-demo-args-", dir=base)
            os.chmod(folder, 0o755)
            # For the wrapper, should the demo be killed before it takes it away.
            with open(os.path.join(root, ARGS_FOLDER_NOTE), "w") as f:
                f.write(folder + "\n")
            return folder
    raise DemoError("%s lies below a private folder and no shared folder is at hand for the desktop "
                    "application's arguments: give a --root= that other users can reach" % root)


def drop_args_folder(root, folder):
    shutil.rmtree(folder, ignore_errors=True)
    try:
        os.unlink(os.path.join(root, ARGS_FOLDER_NOTE))
    except FileNotFoundError:
        pass


def setup_environment(root, services, display, zenity_dir, scenario, args_file):
    # The agent's named pipes live here; only the user may enter it.
    os.makedirs(os.path.join(root, "agent-state", "pipes"), mode=0o700, exist_ok=True)
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "display")}
    env.update({
        "CORVANE_PROGRAMDATA": os.path.join(root, "ProgramData"),
        "CRV_REGISTRY_ROOT": os.path.join(root, "registry"),
        "CRV_PIPE_DIR": os.path.join(root, "agent-state", "pipes"),
        "CRV_STANDIN_SCENARIO": scenario,
        "CRV_APP_ARGS_FILE": args_file,
        "CORVANE_CODESIGN_CA_FILE": os.path.join(root, "ca", "ca.pem"),
        "CRV_PATCH_DOMAIN": "localhost",
        "CRV_HELP_HOST": "127.0.0.1:%d" % services.capture_port,
        "CORVANE_BI_HOST": "127.0.0.1",
        "CORVANE_BI_PORT": str(services.capture_port),
        "CORVANE_WEB_ANALYTICS_URL": "http://127.0.0.1:%d/collect" % services.capture_port,
        "CORVANE_PAGE_VIEW_HOST": "demo.localhost",
        "CORVANE_TELEMETRY_URL": "http://127.0.0.1:%d/telemetry" % services.capture_port,
        "no_proxy": "localhost,.localhost,127.0.0.1",
        "LANG": "en_US.UTF-8",
    })
    if os.geteuid() == 0 and not env.get("PKEXEC_UID") and not env.get("SUDO_UID"):
        # Run as root, the program starts the desktop application as the
        # desktop user; without one to name, that user is "nobody".
        env["SUDO_UID"] = "65534"
        open(args_file, "a").close()
        os.chmod(args_file, 0o666)
    if display:
        env["DISPLAY"] = display
    if zenity_dir:
        env["PATH"] = zenity_dir + ":" + env.get("PATH", "/usr/bin:/bin")
    return env


def folder_chooser(root, answer):
    """A folder chooser on PATH that answers the given folder, for the
    unattended road (the window starts zenity by name)."""
    folder = os.path.join(root, "bin")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "zenity")
    with open(path, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$@\" > '%s/zenity.args'\necho '%s'\n" % (root, answer))
    os.chmod(path, 0o755)
    return folder


def prepare_root(root, update):
    if update:
        if not os.path.exists(os.path.join(root, "state.json")):
            raise DemoError("--update needs an earlier run in %s: run the demo once without --update" % root)
        return
    if os.path.exists(root):
        if not os.path.isdir(root) or not os.path.exists(os.path.join(root, MARKER)):
            raise DemoError("%s exists and is not a demo folder; give another --root" % root)
        subprocess.run(["umount", "-l", os.path.join(root, "small-disk")], stderr=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL)
        shutil.rmtree(root)
    try:
        os.makedirs(root)
        open(os.path.join(root, MARKER), "w").close()
    except OSError as e:
        raise DemoError("cannot make the demo folder %s (%s); give another --root" % (root, e.strerror or e))


def mount_small_disk(root):
    mount = os.path.join(root, "small-disk")
    os.makedirs(mount, exist_ok=True)
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", mount], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        raise DemoError("--fault=disk mounts a 2 MiB tmpfs and needs the rights to: %s" % result.stdout.strip())
    return mount


def newest_log(root):
    best = None
    for base, _, files in os.walk(os.path.join(root, "ProgramData")):
        for name in files:
            if name.endswith(".log") and os.sep + "Logs" in base:
                path = os.path.join(base, name)
                if best is None or os.path.getmtime(path) > os.path.getmtime(best):
                    best = path
    return best


def frames_folder(root):
    for base, dirs, _ in os.walk(os.path.join(root, "ProgramData")):
        if os.path.basename(base) == "Frames":
            return base
    return None


def log_says(root, text):
    path = newest_log(root)
    if not path:
        return False
    with open(path, encoding="utf-8", errors="replace") as f:
        return text in f.read()


def read_launches(path):
    """The argument lists the desktop application was started with, oldest
    first (its file holds one list per start, each ended by "--end--")."""
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [l.split("\n")[:-1] for l in f.read().split("--end--\n") if l.strip()]


def holds_files(folder):
    for _, _, files in os.walk(folder):
        if files:
            return True
    return False


def agent_requests(root):
    for base, _, files in os.walk(os.path.join(root, "ProgramData")):
        if "Agent.requests.jsonl" in files:
            with open(os.path.join(base, "Agent.requests.jsonl"), encoding="utf-8", errors="replace") as f:
                return [json.loads(l) for l in f if l.strip()]
    return []


def chosen_install_folder(root):
    """The folder of the install form's final answer to the agent, or None."""
    for r in reversed(agent_requests(root)):
        if r.get("method") == "POST" and r.get("path") == "/install/ostrana":
            try:
                body = json.loads(r.get("body") or "{}")
            except ValueError:
                continue
            if body.get("finalized") and body.get("game_dir"):
                return body["game_dir"]
    return None


def road_end(root, result):
    """Where a road that did not start the desktop application ended, in
    words, or None when it is not known."""
    if "form-refused" in result.get("steps", []):
        return "the install form refused the folder (%s)" % result.get("form-refused", "see the screenshot")
    path = newest_log(root)
    text = open(path, encoding="utf-8", errors="replace").read() if path else ""
    marker = "Posting exception to controller: "
    if marker in text:
        return "the error screen, " + text.rsplit(marker, 1)[1].splitlines()[0].strip()
    if "error" in result.get("steps", []):
        return "the error screen"
    return None


def adopt_as_they_start(root, procs, stop):
    """Notes each setup program handed over to and each agent as soon as it
    runs, not only at the end: the wrapper then stops them too when the demo
    itself is killed."""
    seen = set()
    while not stop.is_set():
        for pid in handed_over(root, seen) + [agent_pid(root)]:
            if not pid or pid in seen:
                continue
            try:
                exe = os.readlink("/proc/%d/exe" % pid)
            except OSError:
                continue
            # A pid file left by an earlier run may name another process.
            if exe.startswith(root + os.sep):
                seen.add(pid)
                procs.adopt(pid)
        stop.wait(0.05)


def agent_pid(root):
    for base, _, files in os.walk(os.path.join(root, "ProgramData")):
        if "Agent.pid" in files:
            try:
                with open(os.path.join(base, "Agent.pid")) as f:
                    return int(f.read().strip() or 0)
            except (OSError, ValueError):
                return 0
    return 0


def parse_options():
    parser = argparse.ArgumentParser(
        prog="scripts/demo", usage="%(prog)s [options] [--option=value ...]",
        description="Publishes signed builds to local services and runs the setup program from its first screen to "
                    "the start of the desktop application. Exit code 0 when the road got there (with --fault=disk: "
                    "ended where a too small disk ends it), else 1 after a \"FAILED: ...\" line for each thing "
                    "that went wrong.",
        epilog="Other --option=value arguments go to the setup program.")
    parser.add_argument("build", help=argparse.SUPPRESS)
    parser.add_argument("--unattended", action="store_true",
                        help="drive the window under Xvfb even when there is a display")
    parser.add_argument("--headless", action="store_true",
                        help="no window: drawn off-screen, each screen's last frame written as PNG")
    parser.add_argument("--lang", default="enUS", metavar="TAG",
                        help="the locale the road is driven in (default enUS): %s" % " ".join(locale_tags()))
    parser.add_argument("--update", action="store_true",
                        help="publish the next build of the products (the application's by patches) into the folder "
                             "of an earlier run and run again")
    parser.add_argument("--fault", choices=FAULTS,
                        help="kill: kill one CDN server while it sends a large object; corrupt: one server sends "
                             "damaged copies of the application's objects; disk: the application's folder on a 2 MiB "
                             "tmpfs (needs mount rights; not with --update)")
    parser.add_argument("--root", metavar="DIR",
                        help="the demo folder (default ${TMPDIR:-/tmp}/crv-demo-<uid>)")
    parser.add_argument("--app-size", type=int, default=24 << 20, metavar="BYTES",
                        help="bytes of the desktop application's data (default 24 MiB)")
    parser.add_argument("--screenshots", metavar="DIR",
                        help="copy the first-screen, progress and done screenshots here")
    parser.add_argument("--timeout", type=float, default=300, metavar="SECONDS",
                        help="stop the setup program after this long (default 300)")
    parser.add_argument("--idle", type=float, default=0, metavar="SECONDS",
                        help="seconds to measure CPU on the language screen")
    parser.add_argument("--setup", metavar="PROGRAM", help="another build of the setup program to run")
    args, setup_options = parser.parse_known_args()
    if args.lang not in locale_tags():
        parser.error("--lang=%s: the locales are %s" % (args.lang, " ".join(locale_tags())))
    if args.app_size < 0:
        parser.error("--app-size=%d: a size in bytes" % args.app_size)
    return args, setup_options


def failure_text(error):
    if isinstance(error, OSError) and error.filename:
        return "%s: %s" % (error.filename, error.strerror or error)
    return str(error) or type(error).__name__


def main():
    args, setup_options = parse_options()
    try:
        return run_demo(args, setup_options)
    except (DemoError, OSError, ValueError, subprocess.SubprocessError) as e:
        # A set-up that failed ends in one line, like every other failure.
        say("FAILED: " + failure_text(e))
        return 1


def run_demo(args, setup_options):
    if args.fault == "disk" and args.update:
        raise DemoError("--fault=disk puts a fresh install's folder on a small disk, and an update keeps the folder "
                        "it has: run --fault=disk without --update")
    build = os.path.abspath(args.build)
    root = os.path.abspath(args.root or os.path.join(os.environ.get("TMPDIR", "/tmp"), "crv-demo-%d" % os.getuid()))
    become_subreaper()
    programs = find_programs(build)
    if args.setup:
        programs["setup"] = os.path.abspath(args.setup)
    prepare_root(root, args.update)
    procs = Processes(os.path.join(root, "pids"))
    stop = threading.Event()

    def on_signal(signum, _frame):
        raise KeyboardInterrupt("signal %d" % signum)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    small_disk = None
    args_folder = None
    status = 1
    try:
        state_file = os.path.join(root, "state.json")
        state = {}
        if args.update:
            with open(state_file) as f:
                state = json.load(f)
        rng = random.Random()
        services = Services(root, procs, args.fault)
        services.pick_ports(state.get("cdn-ports"))
        state["cdn-ports"] = services.cdn_ports
        state["cdn-urls"] = services.cdn_urls()
        ca = os.path.join(root, "ca")
        make_ca(ca)
        generation = state.get("generation", 0) + 1
        say("publishing generation %d of bts, agent and app (%d bytes of application data)" % (generation, args.app_size))
        builds = publish(programs, root, ca, generation, args.app_size, state["cdn-urls"])
        # The setup program itself, signed, with its per-download data.
        # A name of its own per run: the program stops when another process
        # of its file name runs, as another user's demo or a test run of the
        # built program elsewhere on the machine does.
        setup = os.path.join(root, "download", "%s-demo-%08x" % (os.path.basename(find_programs(build)["setup"]),
                                                                 rng.getrandbits(32)))
        shutil.rmtree(os.path.dirname(setup), ignore_errors=True)
        os.makedirs(os.path.dirname(setup), exist_ok=True)
        shutil.copyfile(programs["setup"], setup)
        os.chmod(setup, 0o755)
        pdd = per_download_data(rng)
        run([programs["signtool"], "set-data", "--text", pdd, setup])
        sign(programs, ca, setup)
        services.start()
        state["nonce"] = "%08x" % rng.getrandbits(32)
        # The agent's form proposes <root>/Games; the unattended road chooses
        # another folder through the folder chooser. With --fault=disk both
        # are the small disk, so that the install meets it in every display
        # mode: off-screen the form is taken as it stands.
        games = os.path.join(root, "Games")
        chosen = os.path.join(root, "Chosen Games")
        if args.fault == "disk":
            small_disk = mount_small_disk(root)
            games = chosen = small_disk
            say("the install form proposes the 2 MiB disk %s (and the folder chooser answers it)" % small_disk)
        for folder in (games, chosen):
            os.makedirs(folder, exist_ok=True)
        if not args.update:
            state["game-dir"] = os.path.join(games, "Ostrana")
        scenario = agent_scenario(root, programs, state, builds, args.update, games)

        # Where the window goes.
        display = None
        attended = not args.unattended
        if args.headless:
            say("headless: the window is drawn off-screen and its frames written as PNG")
        elif attended and display_works(os.environ.get("DISPLAY")):
            display = os.environ["DISPLAY"]
            say("the window opens on your display %s: click through it" % display)
        elif shutil.which("Xvfb"):
            display = start_xvfb(procs, root)
            attended = False
            say("the window runs on a private display %s (Xvfb), driven by xdotool" % display)
        else:
            say("no display and no Xvfb: headless, frames written as PNG")
        chooser = None
        if display and not attended:
            chooser = folder_chooser(root, chosen)
        args_folder = shared_args_folder(root)
        args_file = os.path.join(args_folder or root, "app.args")
        # The application appends to its file: a run counts only the launches
        # it caused.
        for stale in (args_file, os.path.join(root, "app.args")):
            if os.path.exists(stale):
                os.unlink(stale)
        env = setup_environment(root, services, display, chooser, scenario, args_file)
        # With nobody to choose, the language screen would end the run: the
        # road starts in the language given.
        options = ["--lang=" + args.lang] + (["--selectlang"] if display else []) + setup_options
        say("setup program: %s %s" % (setup, " ".join(options)))
        offsets = services.access_offsets()
        started = time.time()
        proc = procs.start("setup", [setup] + options, os.path.join(root, "setup.out"), env=env)
        helpers = []
        result = {"steps": []}
        shots = os.path.join(root, "screenshots", "run-%d" % generation)
        if display and not attended:
            shutil.rmtree(shots, ignore_errors=True)
            window = Window(display, shots, root)
            helpers.append(threading.Thread(target=click_through,
                                            args=(window, stop, result, proc.pid, args.idle, args.lang),
                                            daemon=True))
        if args.fault == "kill":
            helpers.append(threading.Thread(target=services.kill_first_cdn_while_it_sends, args=(stop,), daemon=True))
        helpers.append(threading.Thread(target=adopt_as_they_start, args=(root, procs, stop), daemon=True))
        for h in helpers:
            h.start()
        peak_rss = 0
        try:
            code, peak_rss = wait_alone(proc, args.timeout)
            # A hand-over: the program it started in the setup folder goes on.
            seen = {proc.pid}
            for _ in range(3):
                time.sleep(0.3)
                later = handed_over(root, seen)
                if not later:
                    break
                for pid in later:
                    seen.add(pid)
                    try:
                        exe = os.readlink("/proc/%d/exe" % pid)
                    except OSError:
                        # Gone while the one before it ran: a child of the
                        # program between its fork and its exec, no hand-over.
                        continue
                    procs.adopt(pid)
                    say("the setup program handed over to %s (pid %d)" % (exe, pid))
                    left = max(1, started + args.timeout - time.time())
                    result["first-exit"] = code
                    try:
                        code, rss = wait_pid(pid, left)
                    except ChildProcessError:
                        # Not ours to wait for (no subreaper): its code is unknown.
                        rss = wait_gone(pid, left)
                    peak_rss = max(peak_rss, rss)
                    result["handed-over"] = True
        except subprocess.TimeoutExpired:
            say("the setup program did not end within %d s: stopped" % args.timeout)
            procs.stop_one(proc)
            code = 124
        elapsed = time.time() - started
        stop.set()
        for h in helpers:
            h.join(5)
        pid = agent_pid(root)
        if pid:
            procs.adopt(pid)
        if not args.update:
            state["game-dir"] = chosen_install_folder(root) or state["game-dir"]
        if "form-refused" in result["steps"]:
            st = os.statvfs(chosen)
            result["form-refused"] = "%s: %d bytes free, %d needed" % (chosen, st.f_bavail * st.f_frsize,
                                                                      builds["app"]["size"])

        # What happened.
        failures = []
        say("setup program exit code %d after %.1f s, peak RSS %d KiB" % (code, elapsed, peak_rss))
        if code == 124:
            failures.append("the setup program did not end within %d s" % args.timeout)
        elif code != 0:
            failures.append("the setup program exited with code %d" % code)
        if "idle-cpu" in result:
            say("CPU while waiting on the language screen: %.3f%% of a core over %.0f s"
                % (100 * result["idle-cpu"], args.idle))
        if result.get("error"):
            say("window road: %s" % result["error"])
        elif result["steps"]:
            say("window road: %s" % ", ".join(result["steps"]))
        log = newest_log(root)
        off_screen = display and log_says(root, "No display: the window is drawn off-screen")
        if off_screen:
            failures.append("the setup program found no display on %s and ran off-screen (see %s)"
                            % (display, os.path.join(root, "setup.out")))
        launches = read_launches(args_file)
        if args_folder:
            # Into the demo folder, where the checks read it.
            if os.path.exists(args_file):
                shutil.copyfile(args_file, os.path.join(root, "app.args"))
            drop_args_folder(root, args_folder)
            args_folder = None
        if launches:
            say("desktop application started with: %s" % " ".join(launches[-1]))
        else:
            say("the desktop application was not started")
        by_product = {}
        by_kind = {}
        sent = services.cdn_bytes_since(offsets, by_product, by_kind)
        full = sum(b["size"] for b in builds.values())
        say("bytes from the CDN servers: %s; %d in all against %d bytes of full builds (%.1f%%)"
            % (", ".join("%s %d" % kv for kv in sorted(sent.items())), sum(sent.values()), full,
               100.0 * sum(sent.values()) / max(full, 1)))
        for product, build_info in sorted(builds.items()):
            got = by_product.get(product, 0)
            # Whether the update went by patches is what the servers sent: an
            # install older than the patches' base fetches the data whole.
            say("  %s: %d bytes fetched against its full size %d (%.1f%%)%s"
                % (product, got, build_info["size"], 100.0 * got / max(build_info["size"], 1),
                   ", %d of them of patches" % by_kind.get((product, "patch"), 0)
                   if args.update and product == "app" else ""))
        if args.fault == "kill" and not services.killed:
            failures.append("the CDN server cdn1 never sent 128 KiB of an answer while the setup program ran: it was "
                            "not killed")
        if args.fault == "corrupt":
            job_log = os.path.join(root, "ProgramData", "Ostrana", "Agent", "Agent.jobs.log")
            lines, failed = services.corrupt_story(offsets, builds["app"]["manifest"], state["game-dir"], job_log)
            for line in lines:
                say(line)
            failures += failed
        say("log: %s" % (log or "none written"))
        data = os.path.join(root, "ProgramData", "Ostrana")
        helper_dirs = [b for b, _, fs in os.walk(os.path.join(data, "Setup")) if "setup-helpers.dat" in fs]
        installed = [(folder, what) for folder, what, there in
                     ((os.path.dirname(helper_dirs[0]) if helper_dirs else None, "setup helpers", bool(helper_dirs)),
                      (os.path.join(data, "Agent"), "update agent",
                       os.path.exists(os.path.join(data, "Agent", "Agent.exe"))),
                      (state["game-dir"], "desktop application" if launches else "desktop application, not started",
                       holds_files(state["game-dir"]))) if there]
        if installed:
            say("installed files: %s" % ", ".join("%s (%s)" % fw for fw in installed))
        else:
            say("no files were installed")
        frames = frames_folder(root)
        if frames:
            say("frames: %s" % frames)
        if display and not attended:
            say("screenshots: %s" % window.shots)
            if args.screenshots:
                keep_screenshots(window.shots, args.screenshots, result.get("first-progress-shot", 0))
        if not launches:
            ended = road_end(root, result)
            if args.fault == "disk" and ended and ("form-refused" in result["steps"] or DISK_FULL_CODE in ended):
                # The end a too small disk is meant to show: the form's notice,
                # or the agent's write error of a full disk.
                say("the disk fault ended as it should: %s" % ended)
                failures = [f for f in failures if "exited with code" not in f]
            else:
                failures.append("the road did not reach the desktop application%s" % (": " + ended if ended else ""))
        if result.get("error"):
            failures.append("window road: %s" % result["error"])
        state["generation"] = generation
        state["lang"] = args.lang
        state["chooser-answer"] = chosen if chooser else None
        state["screenshots"] = shots
        state["builds"] = builds
        state["setup-exit"] = code
        state["setup-options"] = setup_options
        state["per-download-data"] = pdd
        state["window-road"] = result
        state["cdn-bytes"] = sent
        state["started"] = started
        state["elapsed"] = elapsed
        state["launches"] = launches
        state["peak-rss-kib"] = peak_rss
        state["idle-cpu"] = result.get("idle-cpu")
        state["failures"] = failures
        with open(state_file, "w") as f:
            json.dump(state, f, indent=1)
        for failure in failures:
            say("FAILED: " + failure)
        status = 1 if failures else 0
    except KeyboardInterrupt as e:
        say("stopped (%s)" % (e or "interrupt"))
        status = 130
    finally:
        stop.set()
        pid = agent_pid(root)
        if pid:
            procs.adopt(pid)
        procs.stop_all()
        if args_folder:
            drop_args_folder(root, args_folder)
        if small_disk:
            subprocess.run(["umount", "-l", small_disk], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return status


if __name__ == "__main__":
    sys.exit(main())
