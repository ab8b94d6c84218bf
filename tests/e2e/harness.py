"""Drives the real programs for the end-to-end tests.

Every test here runs inside a private network namespace that has only
loopback (tests/netns/run): the datagrams the programs and the tests send
are delivered on this host and never leave it.
"""
import ctypes
import errno
import fcntl
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import termios
import threading
import time

import unittest

# Every test fails within a bound of its own: a fault that makes it wait
# for ever (a mutation, a hung program) fails that test in seconds, where
# ctest's time-out would only end the whole module. A class may set BOUND
# where its cases take longer; FINDWERK_TEST_BOUND sets the default.
DEFAULT_BOUND = int(os.environ.get("FINDWERK_TEST_BOUND", "180"))


class BoundExceeded(AssertionError):
    pass


def _run_within_bound(run):
    def bounded(self, result=None):
        bound = getattr(self, "BOUND", DEFAULT_BOUND)

        def expired(signum, frame):
            raise BoundExceeded(f"{self.id()} still running after its bound of {bound} s")
        previous = signal.signal(signal.SIGALRM, expired)
        signal.alarm(bound)
        try:
            return run(self, result)
        finally:
            signal.alarm(0)
            signal.signal(signal.SIGALRM, previous)
    return bounded


unittest.TestCase.run = _run_within_bound(unittest.TestCase.run)

PORT = 21999
REQUEST = b"0x12D687, QEL Discover Host"
REPLY = b"0x12D687, QEL Client "


def version_text():
    """The banner's version text for the project's version: 2.0.6 gives
    "V 02.00.06"."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")) as project:
        version = re.search(r"project\(findwerk VERSION ([0-9.]+)", project.read()).group(1)
    return "V " + ".".join(f"{int(part):02d}" for part in version.split("."))


BANNER = (
    "----------------------------\n"
    f"   Findwerk [{version_text()}]- QEL Morv Geraete\n"
    "\n"
    " - Beenden mit [x] oder [strg]+[c]    \n"
    " - Suche starten mit [s]\n"
    "----------------------------\n"
)
NOTICE = "\nStarte Suche ... \n"
TIMEOUT = 10.0
SO_TIMESTAMPNS = 35


def tool_path(variable="FINDWERK"):
    path = os.environ.get(variable)
    if not path:
        raise RuntimeError(f"{variable} must name the program under test")
    return path


def assert_private_namespace():
    """Refuses to go on outside a network namespace holding only loopback."""
    with open("/proc/self/net/dev") as devices:
        names = [line.split(":")[0].strip() for line in devices.readlines()[2:]]
    if names != ["lo"]:
        raise RuntimeError(f"not in a private network namespace: {names}")


def wait_until(condition, what, timeout=TIMEOUT, between=lambda: time.sleep(0.005)):
    """Waits until condition() holds, calling between() (a short sleep, or
    reading what has come) before each further look. On time-out raises,
    saying what was awaited: `what`, or what `what()` says then."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting until {what() if callable(what) else what}")
        between()


class Terminal:
    """A pseudo-terminal whose slave side is a program's controlling terminal."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
        self.output = b""

    def settings(self):
        return termios.tcgetattr(self.slave)

    def spawn(self, argv, **kwargs):
        """argv in a session of its own, with this terminal as its controlling
        terminal and, unless kwargs say otherwise, its standard streams."""
        slave = self.slave

        def become_session_leader():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        streams = {"stdin": slave, "stdout": slave, "stderr": slave}
        streams.update(kwargs)
        return subprocess.Popen(argv, preexec_fn=become_session_leader, **streams)

    def type(self, keys):
        os.write(self.master, keys if isinstance(keys, bytes) else keys.encode())

    def read_available(self, wait=0.0):
        deadline = time.monotonic() + wait
        while True:
            remaining = max(0.0, deadline - time.monotonic())
            ready, _, _ = select.select([self.master], [], [], remaining)
            if not ready:
                return
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                return
            if not chunk:
                return
            self.output += chunk

    def text(self):
        """What the program wrote, with the terminal's CR LF as LF."""
        return self.output.decode("latin-1").replace("\r\n", "\n")

    def wait_for(self, text, timeout=TIMEOUT, count=1):
        wait_until(lambda: self.text().count(text) >= count, lambda: f"{text!r} shows; got {self.text()!r}",
                   timeout, between=lambda: self.read_available(0.05))

    def close(self):
        os.close(self.master)
        os.close(self.slave)


class Console:
    """The console tool running on its own pseudo-terminal."""

    def __init__(self, argv=None):
        self.terminal = Terminal()
        self.before = self.terminal.settings()
        self.process = self.terminal.spawn(argv or [tool_path()])

    def wait_for(self, text, **kwargs):
        self.terminal.wait_for(text, **kwargs)

    def text(self):
        self.terminal.read_available(0.05)
        return self.terminal.text()

    def press(self, keys):
        self.terminal.type(keys)

    def wait(self, timeout=TIMEOUT):
        status = self.process.wait(timeout)
        self.terminal.read_available(0.1)
        return status

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.terminal.close()


def interactive_shell(terminal):
    """An interactive bash with job control on terminal, prompting "$ "."""
    shell = terminal.spawn(["bash", "--norc", "--noprofile", "--noediting", "-i"],
                           env={"PS1": "$ ", "PATH": os.environ["PATH"], "HISTFILE": "/dev/null"})
    terminal.wait_for("$ ")
    return shell


class Flood:
    """Replies sent to the console tool without pause until end(): `burst`
    datagrams, then a `pause` of seconds, over and over. Its terminal is read
    meanwhile by this flood alone, so that the listing never blocks the tool;
    look at console.terminal.text() then, without reading it."""

    def __init__(self, console, burst, pause):
        self.console = console
        self.burst = burst
        self.pause = pause
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.send), threading.Thread(target=self.read)]
        for thread in self.threads:
            thread.start()

    def send(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            while not self.stop.is_set():
                for i in range(self.burst):
                    s.sendto(REPLY + b"flood-%d" % i, ("127.0.0.1", PORT))
                time.sleep(self.pause)

    def read(self):
        while not self.stop.is_set():
            self.console.terminal.read_available(0.01)

    def end(self):
        self.stop.set()
        for thread in self.threads:
            thread.join()


def send_datagram(payload, source="127.0.0.2", destination="127.0.0.1", port=PORT):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((source, 0))
        s.sendto(payload, (destination, port))


def kernel_time(ancillary):
    """The time the kernel stamped a received frame with (SO_TIMESTAMPNS)."""
    for level, kind, data in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
            seconds, nanoseconds = struct.unpack("qq", data[:16])
            return seconds + nanoseconds / 1e9
    return time.time()


class Sniffer:
    """Sees every UDP datagram to the discovery port (or another) on
    loopback, or on another interface of this network namespace."""

    def __init__(self, broadcasts_only=False, interface="lo", port=PORT):
        self.port = port
        self.socket = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
        if broadcasts_only:
            self._keep_only_broadcasts()
        self.socket.bind((interface, 0))
        self.socket.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.socket.settimeout(0.05)
        self.seen = []
        self.times = []  # the kernel's time of each datagram in seen, in seconds
        self.senders = []  # the Ethernet source of each datagram in seen

    def _keep_only_broadcasts(self):
        """A kernel filter that passes only frames to 255.255.255.255, so that
        a flood sent to one address cannot crowd them out."""
        program = [(0x20, 0, 0, 14 + 16),        # load the IPv4 destination
                   (0x15, 0, 1, 0xFFFFFFFF),     # limited broadcast?
                   (0x06, 0, 0, 0x40000),        # keep the frame
                   (0x06, 0, 0, 0)]              # drop it
        self._filter = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *i) for i in program))
        attach_filter = 26
        self.socket.setsockopt(socket.SOL_SOCKET, attach_filter,
                               struct.pack("HL", len(program), ctypes.addressof(self._filter)))

    def collect(self):
        """Takes every datagram that has arrived into seen, without waiting
        beyond the socket's short time-out."""
        while True:
            try:
                frame, ancillary, _, (_, _, packet_type, _, _) = self.socket.recvmsg(65536, 64)
            except socket.timeout:
                return
            except OSError as error:
                if error.errno == errno.ENETDOWN:
                    return  # an interface that is down has nothing to see
                raise
            if packet_type == socket.PACKET_OUTGOING:
                continue  # each loopback frame is seen twice: leaving and arriving
            if len(frame) < 14 + 20 + 8 or frame[12:14] != b"\x08\x00":
                continue
            ip = frame[14:]
            header = (ip[0] & 0x0F) * 4
            if ip[9] != 17:
                continue
            destination = socket.inet_ntoa(ip[16:20])
            source = socket.inet_ntoa(ip[12:16])
            port = struct.unpack("!H", ip[header + 2:header + 4])[0]
            length = struct.unpack("!H", ip[header + 4:header + 6])[0]
            if port == self.port:
                self.seen.append((source, destination, ip[header + 8:header + length]))
                self.times.append(kernel_time(ancillary))
                self.senders.append(frame[6:12].hex(":"))

    def datagrams(self, wait=0.3):
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            self.collect()
        self.collect()
        return list(self.seen)

    def wait_for(self, count, timeout=TIMEOUT):
        """Every datagram seen, once there are `count`."""
        wait_until(lambda: len(self.seen) >= count, lambda: f"{count} datagrams are seen; got {self.seen}",
                   timeout, between=self.collect)
        return list(self.seen)

    def close(self):
        self.socket.close()


def uid_mapped(uid):
    """Whether `uid` exists in this user namespace: as a user other than
    root the tests run as root mapped from that user alone."""
    with open("/proc/self/uid_map") as mapping:
        for line in mapping:
            inside, _, count = (int(field) for field in line.split())
            if inside <= uid < inside + count:
                return True
    return False


def as_nobody(argv):
    """argv run as the user nobody, without any capability and no way to
    gain one."""
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
            "--bounding-set=-all", "--no-new-privs"] + argv


def udp_socket_row(port=PORT):
    """The fields of the system's UDP table row for the socket bound to port,
    or None when there is none."""
    with open("/proc/net/udp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port:
                return fields
    return None


def kernel_drops(port=PORT):
    """Datagrams the kernel dropped for the socket bound to port."""
    row = udp_socket_row(port)
    return int(row[-1]) if row else 0


def queue_empty(port=PORT):
    """True once the socket bound to port has taken every datagram queued
    for it (and it is there)."""
    row = udp_socket_row(port)
    return row is not None and int(row[4].split(":")[1], 16) == 0


def run_piped(argv, keys=b"", timeout=TIMEOUT, **kwargs):
    """Runs a program with its keys from a pipe; returns (status, stderr)."""
    result = subprocess.run(argv, input=keys, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            timeout=timeout, **kwargs)
    return result.returncode, result.stderr.decode("latin-1")


def in_namespace_without_route(argv):
    """argv run in a further network namespace with loopback up and no route."""
    return ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"] + argv


def with_port_taken(argv, port=PORT):
    """argv run in a further network namespace (loopback up, no route)
    where `port` is taken: a socket bound to it stays open across the exec
    of argv, held while argv runs and gone with the namespace. A holder
    that the test itself opened and closed has been seen to outlive its
    close under Wine's tests on a loaded machine, the port still taken
    for the tests after it."""
    code = ("import os, socket, sys; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
            "s.bind(('0.0.0.0', int(sys.argv[1]))); os.set_inheritable(s.fileno(), True); "
            "os.execvp(sys.argv[2], sys.argv[2:])")
    return in_namespace_without_route([sys.executable, "-c", code, str(port)] + argv)


class RefusedBroadcasts:
    """While it stands, the system refuses every datagram this host sends to
    255.255.255.255 on `port`: a netfilter rule on output drops it, so the
    send itself fails (EPERM), whichever link it was meant for. Lifted by
    lift() or when the test ends, whichever comes first."""

    TABLE = "findwerk_refuse"

    def __init__(self, test, port=PORT):
        rules = (f"table ip {self.TABLE} {{\n"
                 f"  chain out {{\n"
                 f"    type filter hook output priority 0; policy accept;\n"
                 f"    ip daddr 255.255.255.255 udp dport {port} drop\n"
                 f"  }}\n"
                 f"}}\n")
        subprocess.run(["nft", "-f", "-"], check=True, input=rules.encode())
        self.standing = True
        test.addCleanup(self.lift)

    def lift(self):
        if self.standing:
            subprocess.run(["nft", "delete", "table", "ip", self.TABLE], check=True)
            self.standing = False


SIGNALS = {"SIGTERM": signal.SIGTERM, "SIGHUP": signal.SIGHUP, "SIGQUIT": signal.SIGQUIT}


class ErrorStream:
    """A program's error stream, read as it comes, with CR LF as LF."""

    def __init__(self, process):
        self.process = process
        self.errors = b""

    def text(self):
        while select.select([self.process.stderr], [], [], 0)[0]:
            chunk = os.read(self.process.stderr.fileno(), 65536)
            if not chunk:
                break
            self.errors += chunk
        return self.errors.decode("latin-1").replace("\r\n", "\n")

    def wait_for(self, text, timeout=TIMEOUT, count=1):
        wait_until(lambda: self.text().count(text) >= count, lambda: f"{text!r} shows; got {self.text()!r}",
                   timeout, between=lambda: time.sleep(0.02))

    def close(self):
        """Ends the program the way a user would, so that it can clean up
        after itself."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
        self.process.wait()
        self.process.stderr.close()


class Responder:
    """findwerk-responder with its own host name, its error stream collected."""

    def __init__(self, hostname, argv=None):
        argv = argv or [tool_path("FINDWERK_RESPONDER")]
        # Any bytes a kernel takes for a host name, which the hostname command
        # would refuse.
        set_name = ("import os, socket, sys; socket.sethostname(sys.argv[1].encode('latin-1')); "
                    "os.execvp(sys.argv[2], sys.argv[2:])")
        self.process = subprocess.Popen(
            ["unshare", "--uts", sys.executable, "-c", set_name, hostname] + argv,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.stream = ErrorStream(self.process)

    def text(self):
        return self.stream.text()

    def wait_for(self, text, timeout=TIMEOUT, count=1):
        self.stream.wait_for(text, timeout, count)

    def close(self):
        self.stream.close()


def on_host(name, address, argv, setup="true"):
    """argv as run on a further test host: its own network namespace and host
    name, with address/24 on eth0, the end of a veth pair that join_hosts
    makes, and its default route there; then the shell commands setup."""
    script = (
        'hostname "$0"; '
        'while ! ip link show eth0 >/dev/null 2>&1; do sleep 0.02; done; '
        'ip link set lo up && ip addr add "$1/24" dev eth0 && ip link set eth0 up '
        '&& ip route add default dev eth0 && eval "$2" && shift 2 && exec "$@"')
    return ["unshare", "--net", "--uts", "sh", "-c", script, name, address, setup] + argv


def wait_for_own_namespace(pid, timeout=TIMEOUT):
    """Waits until process pid has left this network namespace: before that,
    a link moved to it would land here."""
    ours = os.readlink("/proc/self/ns/net")
    wait_until(lambda: os.readlink(f"/proc/{pid}/ns/net") != ours,
               f"process {pid} has entered a network namespace of its own", timeout)


def join_hosts(first_pid, second_pid, first_link="eth0"):
    """Joins two hosts made by on_host with a veth pair: first_link on the
    first, eth0 on the second."""
    wait_for_own_namespace(first_pid)
    wait_for_own_namespace(second_pid)
    subprocess.run(["ip", "link", "add", "name", first_link, "netns", str(first_pid), "type", "veth",
                    "peer", "name", "eth0", "netns", str(second_pid)], check=True)


def on_two_link_host(name, argv):
    """argv as run on a test host with two links: eth1, 198.18.1.1/24, which
    holds the default route, and eth2, 198.18.2.1/24, which has none. Join
    each to a host made by on_host with join_hosts(..., first_link)."""
    return on_linked_host(name, ["eth1", "eth2"],
                          "ip addr add 198.18.1.1/24 dev eth1 && ip addr add 198.18.2.1/24 dev eth2", argv)


def on_linked_host(name, links, setup, argv, after="true"):
    """argv as run on a test host whose links (veth ends that join_hosts
    makes) are up once the shell commands setup have given them their
    addresses; the first link holds the default route. The shell commands
    after run then, before argv."""
    script = (
        'hostname "$0"; links="$1"; '
        'for link in $links; do while ! ip link show "$link" >/dev/null 2>&1; do sleep 0.02; done; done; '
        'ip link set lo up && eval "$2" '
        '&& for link in $links; do ip link set "$link" up || exit 1; done '
        '&& ip route add default dev "${links%% *}" && eval "$3" && shift 3 && exec "$@"')
    return ["unshare", "--net", "--uts", "sh", "-c", script, name, " ".join(links), setup, after] + argv


class Capture:
    """A capture of the discovery port's datagrams (or another port's) on an
    interface of process pid's network namespace, running once the
    constructor returns."""

    def __init__(self, pid, interface, port=PORT):
        code = ("import sys, harness; s = harness.Sniffer(interface=sys.argv[1], port=int(sys.argv[2])); "
                "print('ready', flush=True); "
                "sys.stdin.read(); "
                "[print(src, dst, payload.hex(), mac) for (src, dst, payload), mac in zip(s.datagrams(0.2), s.senders)]")
        self.process = subprocess.Popen(
            ["nsenter", "-t", str(pid), "-n", sys.executable, "-c", code, interface, str(port)],
            cwd=os.path.dirname(os.path.abspath(__file__)), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline() != "ready\n":
            raise AssertionError(f"no capture on {interface} of process {pid}")

    def frames(self):
        """Ends the capture: (source, destination, payload, Ethernet source)
        for every datagram seen."""
        if not hasattr(self, "_frames"):
            out, _ = self.process.communicate("", timeout=30)
            self._frames = [(src, dst, bytes.fromhex(payload), mac)
                            for src, dst, payload, mac in (line.split(" ") for line in out.splitlines())]
        return self._frames

    def datagrams(self):
        """Ends the capture: (source, destination, payload) for every datagram seen."""
        return [frame[:3] for frame in self.frames()]

    def requests(self):
        return sum(1 for _, _, payload in self.datagrams() if payload == REQUEST)
