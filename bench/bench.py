"""Benchmarks of the console tool, each beside a floor in C that does the
same work (bench/*.c): the CPU a listed line costs, loss under a flood,
key latency to the wire and to the screen, start-up and memory, the cost
of a search by number of links; and burst capacity and idle cost. Tool and
floor are measured in interleaved rounds; a row gives the medians and the
median of the per-round ratios. They report a Markdown table and the
machine's load; they assert nothing.

Run through bench/run, which puts them in a private network namespace:
every datagram here goes to 127.0.0.1 and never leaves the machine.
"""
import argparse
import os
import signal
import socket
import statistics
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from harness import (BANNER, PORT, REPLY, REQUEST, Console, assert_private_namespace,  # noqa: E402
                     send_datagram, udp_socket_row, wait_for_own_namespace)

TOOL = os.environ.get("FINDWERK") or os.path.join(os.path.dirname(__file__), "..", "build", "default",
                                                  "findwerk")
# The C programs bench/run builds beside the tool.
BUILT = os.environ.get("FINDWERK_BENCH_BUILT", "")
LISTING_FLOOR = os.path.join(BUILT, "listing_floor")
KEY_FLOOR = os.path.join(BUILT, "key_floor")
FLOOD = os.path.join(BUILT, "flood")
PTY_PROBE = os.path.join(BUILT, "pty_probe")
SEND_FLOOR = os.path.join(BUILT, "send_floor")
SEARCH_FLOOR = os.path.join(BUILT, "search_floor")
RESPONDER_FLOOR = os.path.join(BUILT, "responder_floor")
RESPONDER = os.environ.get("FINDWERK_RESPONDER") or os.path.join(os.path.dirname(TOOL), "findwerk-responder")


def source(i):
    """A distinct loopback source address for the i-th reply."""
    return f"127.0.{1 + i // 250}.{1 + i % 250}"


def send_burst(count):
    for i in range(count):
        send_datagram(REPLY + b"dev-%d" % i, source=source(i))


def queued_bytes(port=PORT):
    """Bytes waiting in the receive queue of the socket bound to port (0 if none)."""
    row = udp_socket_row(port)
    return int(row[4].split(":")[1], 16) if row else 0


def wait_for_port(timeout=10):
    deadline = time.monotonic() + timeout
    while udp_socket_row() is None:
        if time.monotonic() > deadline:
            raise RuntimeError("nothing bound the discovery port")
        time.sleep(0.005)


def start_tool(stderr, path=TOOL):
    tool = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=stderr)
    wait_for_port()
    return tool


def stop_tool(tool):
    tool.stdin.write(b"x")
    tool.stdin.close()
    tool.wait(10)


def wait_for_drain(timeout=120):
    deadline = time.monotonic() + timeout
    while queued_bytes() and time.monotonic() < deadline:
        time.sleep(0.001)


def burst_into_tool(count):
    """(lines listed, numbered 1..count in order?) for a burst into the frozen tool."""
    path = f"/tmp/findwerk-bench-{os.getpid()}.txt"
    with open(path, "wb") as output:
        tool = start_tool(output)
        tool.send_signal(signal.SIGSTOP)
        send_burst(count)
        tool.send_signal(signal.SIGCONT)
        wait_for_drain()
        time.sleep(0.5)
        stop_tool(tool)
    with open(path, "rb") as output:
        lines = [line for line in output.read().decode("latin-1").splitlines() if line.startswith("#")]
    os.unlink(path)
    numbers = [int(line[1:].split()[0]) for line in lines]
    return len(lines), numbers == list(range(1, count + 1))


def burst_into_default_socket(count):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as plain:
        plain.bind(("0.0.0.0", PORT))
        send_burst(count)
        plain.setblocking(False)
        received = 0
        while True:
            try:
                plain.recv(2048)
            except BlockingIOError:
                return received
            received += 1


def idle_cpu(seconds):
    with open(os.devnull, "wb") as null:
        tool = start_tool(null)
        with open(f"/proc/{tool.pid}/stat") as stat:
            before = stat.read().split()
        time.sleep(seconds)
        with open(f"/proc/{tool.pid}/stat") as stat:
            after = stat.read().split()
        stop_tool(tool)
    ticks = (int(after[13]) + int(after[14])) - (int(before[13]) + int(before[14]))
    return 100.0 * ticks / os.sysconf("SC_CLK_TCK") / seconds


def pasted_line(tool):
    """Seconds from twenty keys written at once, the last x, to the tool's end."""
    console = Console([tool])
    try:
        console.wait_for(BANNER)
        start = time.monotonic()
        console.press("a" * 19 + "x")
        console.process.wait(60)
        return time.monotonic() - start
    finally:
        console.close()


def idle_wakeups(tool, seconds):
    """Context switches a second while the tool waits with nothing to do."""
    def switches(pid):
        with open(f"/proc/{pid}/status") as status:
            return sum(int(line.split()[1]) for line in status if "ctxt_switches" in line)

    with open(os.devnull, "wb") as null:
        running = start_tool(null, tool)
        before = switches(running.pid)
        time.sleep(seconds)
        after = switches(running.pid)
        stop_tool(running)
    return (after - before) / seconds


SO_TIMESTAMPNS = 35


class Links:
    """count veth links out of this namespace, each up with an address of
    its own; their far ends are up in a namespace held by a process of ours."""

    def __init__(self, count):
        self.far = subprocess.Popen(["unshare", "--net", "sleep", "infinity"])
        wait_for_own_namespace(self.far.pid)
        near = "".join(f"link add fwb{i} type veth peer name fwf{i} netns {self.far.pid}\n"
                       f"addr add 198.18.{i // 64}.{i % 64 * 4 + 1}/30 dev fwb{i}\nlink set fwb{i} up\n"
                       for i in range(count))
        subprocess.run(["ip", "-batch", "-"], input=near.encode(), check=True)
        far = "".join(f"link set fwf{i} up\n" for i in range(count))
        subprocess.run(["nsenter", "-t", str(self.far.pid), "-n", "ip", "-batch", "-"], input=far.encode(), check=True)
        self.indices = [socket.if_nametoindex(f"fwb{i}") for i in range(count)]

    def close(self):
        subprocess.run(["ip", "-batch", "-"], check=True,
                       input="".join(f"link del fwb{i}\n" for i in range(len(self.indices))).encode())
        self.far.kill()
        self.far.wait()


def outgoing_requests():
    """A socket that sees every discovery request leaving by any link, with
    the kernel's time of each."""
    tap = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
    tap.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 * 1024 * 1024)
    tap.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    tap.settimeout(5)
    return tap


def last_copy_time(tap, indices, copies):
    """The kernel's time of the last of `copies` requests leaving by the
    links `indices`."""
    seen = 0
    latest = 0.0
    while seen < copies:
        frame, ancillary, _, (name, _, packet_type, _, _) = tap.recvmsg(2048, 64)
        if packet_type != socket.PACKET_OUTGOING or not name.startswith("fwb") or REQUEST not in frame:
            continue
        seen += 1
        for level, kind, data in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                seconds, nanoseconds = struct.unpack("qq", data[:16])
                latest = max(latest, seconds + nanoseconds / 1e9)
    return latest


def cpu_seconds(pid):
    with open(f"/proc/{pid}/schedstat") as stat:
        return int(stat.read().split()[0]) / 1e9


def search_cost(argv, indices, searches, ready):
    """(median seconds from key to the last copy on the wire, CPU seconds a
    search) for a program that searches on every byte of its input."""
    with outgoing_requests() as tap, open(os.devnull, "wb") as null:
        program = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=null)
        try:
            ready(program)
            before = cpu_seconds(program.pid)
            took = []
            for _ in range(searches):
                time.sleep(0.15)
                start = time.time()
                program.stdin.write(b"s")
                program.stdin.flush()
                took.append(last_copy_time(tap, indices, len(indices)) - start)
            time.sleep(0.3)  # its own requests, looped back to it, are taken off
            spent = cpu_seconds(program.pid) - before
        finally:
            program.kill()
            program.wait()
    return statistics.median(took), spent / searches


def floor_ready(program):
    if program.stdout.readline() != b"ready\n":
        raise RuntimeError("the floor never opened its socket")


def step(what, measure, *args):
    """measure(*args), with a line on the error stream as it starts and as
    it ends, with the time it took: a run of minutes shows where it is."""
    started = time.monotonic()
    print(f"bench: {time.strftime('%H:%M:%S')} {what} ...", file=sys.stderr, flush=True)
    result = measure(*args)
    print(f"bench: {time.strftime('%H:%M:%S')} {what}: done in {time.monotonic() - started:.1f} s",
          file=sys.stderr, flush=True)
    return result


def interleaved(rounds, tool, floor):
    """(tool's values, floor's values, per-round ratios tool/floor) of
    `rounds` rounds, each measuring both, the order alternating."""
    tools, floors = [], []
    for number in range(rounds):
        if number % 2 == 0:
            tools.append(tool())
            floors.append(floor())
        else:
            floors.append(floor())
            tools.append(tool())
    ratios = [t / f for t, f in zip(tools, floors) if isinstance(t, float) and f]
    return tools, floors, ratios


def median(values):
    return statistics.median(values) if values else float("nan")


def ratio_text(ratios):
    """The median of per-round ratios, and their spread."""
    if not ratios:
        return "ratio n/a"
    return f"ratio {median(ratios):.2f}x (rounds {min(ratios):.2f}-{max(ratios):.2f})"


def udp_counters():
    """This namespace's UDP counters: InDatagrams, RcvbufErrors and the rest."""
    with open("/proc/net/snmp") as snmp:
        rows = [line.split()[1:] for line in snmp if line.startswith("Udp:")]
    return dict(zip(rows[0], map(int, rows[1])))


def wait_until_queue_empty(timeout=60):
    deadline = time.monotonic() + timeout
    while queued_bytes() and time.monotonic() < deadline:
        time.sleep(0.001)


class Listing:
    """A program listing a flood: the tool or the floor, its output to
    /dev/null, a file or a pseudo-terminal that a C reader drains."""

    def __init__(self, floor, target):
        """floor: False for the tool, True for the floor, "keys" for the
        floor that waits on its keys too."""
        self.target = target
        argv = [TOOL] if not floor else [LISTING_FLOOR] + (["--watch-keys"] if floor == "keys" else [])
        self.file = None
        if target == "pty":
            self.probe = subprocess.Popen([PTY_PROBE, "run"] + argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            self.pid = int(self.probe.stdout.readline().split()[1])
        else:
            self.file = open(os.devnull if target == "/dev/null" else f"/tmp/findwerk-bench-{os.getpid()}.txt", "wb")
            self.program = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=self.file, stderr=self.file)
            self.pid = self.program.pid
        wait_for_port()

    def cpu(self):
        return cpu_seconds(self.pid)

    def end(self):
        """Lines listed, counted where they can be; None for /dev/null."""
        if self.target == "pty":
            out, _ = self.probe.communicate(b"", timeout=60)
            return int(out.split()[-1])
        self.program.kill()
        self.program.wait()
        self.file.close()
        if self.target == "/dev/null":
            return None
        with open(self.file.name, "rb") as listing:
            lines = sum(1 for line in listing if line.startswith(b"#"))
        os.unlink(self.file.name)
        return lines


def flood_into(listing, rate, seconds, kind):
    """(µs of CPU a listed line, datagrams a second the kernel took, replies
    the kernel dropped) for a flood of `kind` replies at `rate` a second."""
    before, cpu_before = udp_counters(), listing.cpu()
    sent = int(subprocess.run([FLOOD, str(rate), str(seconds), kind], check=True, capture_output=True).stdout)
    wait_until_queue_empty()
    time.sleep(0.05)  # the last batch's write
    spent = listing.cpu() - cpu_before
    after = udp_counters()
    taken = after["InDatagrams"] - before["InDatagrams"]
    dropped = after["RcvbufErrors"] - before["RcvbufErrors"]
    counted = listing.end()
    listed = counted if counted is not None else taken
    return spent * 1e6 / max(listed, 1), (taken + dropped) / seconds, dropped, sent


# A flood that reached less than this share of its target rate is said
# to have fallen short: the row then measures a smaller flood than it names.
SHORT = 0.95


def achieved(rate, target):
    """The rate the kernel counted, and a word where it fell short of the target."""
    short = f", SHORT of the {target:,}/s asked" if rate < SHORT * target else ""
    return f"{rate:,.0f}/s{short}"


def listing_cpu_rows(rounds, rate, seconds):
    rows = []
    for kind, bytes_ in (("short", 40), ("long", 600), ("escapes", 600)):
        for target in ("/dev/null", "file", "pty"):
            rates = []

            def measure(floor):
                per_line, confirmed, _, _ = flood_into(Listing(floor, target), rate, seconds, kind)
                rates.append(confirmed)
                return per_line
            what = f"CPU a line, {kind} replies to {target}"
            tools, floors, ratios = step(what, interleaved, rounds, lambda: measure(False), lambda: measure(True))
            tools2, watching, ratios2 = step(f"{what}, floor watching keys", interleaved, rounds,
                                             lambda: measure(False), lambda: measure("keys"))
            label = {"short": "40-byte", "long": "600-byte", "escapes": "600-byte, a third escaped"}[kind]
            rows.append(f"| CPU a listed line, {label} replies to {target}, {rate:,}/s "
                        f"(kernel: {achieved(median(rates), rate)}) | "
                        f"{median(tools + tools2):.2f} µs | floor: {median(floors):.2f} µs; {ratio_text(ratios)}; "
                        f"floor watching keys too: {median(watching):.2f} µs; {ratio_text(ratios2)} |")
    return rows


def loss_rows(rounds, seconds):
    rows = []
    for rate in (50000, 100000, 200000):
        def measure(floor):
            _, reached, dropped, sent = flood_into(Listing(floor, "/dev/null"), rate, seconds, "short")
            return dropped, sent, reached
        tools, floors, _ = step(f"loss at {rate:,}/s", interleaved, rounds,
                                lambda: measure(False), lambda: measure(True))
        reached = median([r for _, _, r in tools + floors])
        rows.append(f"| loss at {rate:,} replies/s asked (kernel: {achieved(reached, rate)}), {rounds} rounds "
                    f"of {seconds:g} s, 40 bytes, to /dev/null | "
                    f"{sum(d for d, _, _ in tools):,} dropped by the kernel of {sum(n for _, n, _ in tools):,} | "
                    f"floor: {sum(d for d, _, _ in floors):,} dropped of {sum(n for _, n, _ in floors):,} |")
    return rows


def responder_under_flood(argv, rate, seconds, links=None, asking=1):
    """(µs of CPU a request it received, replies a second for each asking
    link, requests a second the kernel counted, requests the kernel dropped
    at its socket) for a responder under a flood of requests: over loopback,
    or where `links` are given as raw frames out of the far ends of `asking`
    of them, one after another. Its CPU is counted from the flood's start to
    a second and a half after its end, when the last requests are answered;
    its replies are the datagrams sent in that time beside the flood's."""
    with open(os.devnull, "wb") as null:
        program = subprocess.Popen(argv, stdout=null, stderr=null)
        try:
            wait_for_port()
            before, cpu_before = udp_counters(), cpu_seconds(program.pid)
            if links:
                flood = ["nsenter", "-t", str(links.far.pid), "-n", FLOOD, str(rate), str(seconds), "links",
                         str(asking)]
            else:
                flood = [FLOOD, str(rate), str(seconds), "requests"]
            sent = int(subprocess.run(flood, check=True, capture_output=True).stdout)
            time.sleep(1.5)
            spent = cpu_seconds(program.pid) - cpu_before
            after = udp_counters()
        finally:
            program.kill()
            program.wait()
    dropped = after["RcvbufErrors"] - before["RcvbufErrors"]
    replies = after["OutDatagrams"] - before["OutDatagrams"] - (0 if links else sent)
    received = max(sent - dropped, 1)
    return spent * 1e6 / received, replies / seconds / asking, sent / seconds, dropped


def responder_row(rounds, seconds, rate, where, links=None, asking=1):
    tools, floors, _ = step(f"responder under {rate:,} requests/s {where}", interleaved, rounds,
                            lambda: responder_under_flood([RESPONDER], rate, seconds, links, asking),
                            lambda: responder_under_flood([RESPONDER_FLOOR], rate, seconds, links, asking))
    ratios = [t[0] / f[0] for t, f in zip(tools, floors) if f[0]]
    reached = median([t[2] for t in tools + floors])
    return (f"| responder under a flood of {rate:,} requests/s {where} (kernel: {achieved(reached, rate)}; "
            f"dropped at the socket: {sum(t[3] for t in tools):,}, floor {sum(f[3] for f in floors):,}): "
            f"CPU a request received, replies a second an asking link | "
            f"{median([t[0] for t in tools]):.2f} µs, {median([t[1] for t in tools]):.2f} | "
            f"recvmmsg floor: {median([f[0] for f in floors]):.2f} µs, {median([f[1] for f in floors]):.2f}; "
            f"{ratio_text(ratios)} |")


def responder_rows(rounds, seconds):
    rows = [responder_row(rounds, seconds, rate, "over loopback") for rate in (10000, 50000)]
    links = step("1,024 links", Links, 1024)
    try:
        for asking in (1, 1024):
            rows.append(responder_row(rounds, seconds, 10000, f"from {asking:,} of 1,024 links", links, asking))
    finally:
        links.close()
    return rows


def key_latencies(argv, presses, flood_rate):
    """(median ms to the request on the wire, median ms to the notice on the
    screen) over `presses` presses of s, under a flood where a rate is given."""
    flooding = None
    if flood_rate:
        flooding = subprocess.Popen([FLOOD, str(flood_rate), "3600", "short"], stdout=subprocess.DEVNULL)
    try:
        out = subprocess.run([PTY_PROBE, "keys", str(presses)] + argv, check=True, capture_output=True,
                             timeout=600).stdout.decode()
    finally:
        if flooding:
            flooding.kill()
            flooding.wait()
    pairs = [tuple(map(float, line.split())) for line in out.splitlines()]
    return median([w for w, _ in pairs]), median([s for _, s in pairs])


def key_rows(rounds, presses, flood_rate):
    rows = []
    for rate in (0, flood_rate):
        where = f"under a flood of {rate:,} replies/s" if rate else "idle"
        tools, floors, _ = step(f"keys, {where}", interleaved, rounds, lambda: key_latencies([TOOL], presses, rate),
                                lambda: key_latencies([KEY_FLOOR], presses, rate))
        for index, to in ((0, "the request on the wire"), (1, "the notice on the screen")):
            tool = median([t[index] for t in tools])
            floor = median([f[index] for f in floors])
            ratios = [t[index] / f[index] for t, f in zip(tools, floors) if f[index]]
            rows.append(f"| key to {to}, {where}, {presses} presses a round | {tool:.2f} ms | "
                        f"raw-mode C floor: {floor:.2f} ms; {ratio_text(ratios)} |")
    return rows


def startup(argv):
    """(ms from exec to the banner, KiB at most resident, ms of CPU to the banner)."""
    out = subprocess.run([PTY_PROBE, "startup"] + argv, check=True, capture_output=True, timeout=60).stdout
    milliseconds, kib, cpu_milliseconds = out.split()
    return float(milliseconds), int(kib), float(cpu_milliseconds)


def startup_rows(rounds):
    tools, floors, _ = step("start-up and memory", interleaved, rounds, lambda: startup([TOOL]),
                            lambda: startup([KEY_FLOOR]))
    ratio_time = ratio_text([t[0] / f[0] for t, f in zip(tools, floors)])
    ratio_rss = ratio_text([t[1] / f[1] for t, f in zip(tools, floors)])
    ratio_cpu = ratio_text([t[2] / f[2] for t, f in zip(tools, floors) if f[2]])
    return [f"| start-up, exec to the banner on a pseudo-terminal, wall time | {median([t[0] for t in tools]):.2f} ms | "
            f"C floor (static): {median([f[0] for f in floors]):.2f} ms; {ratio_time} |",
            f"| start-up, exec to the banner, CPU time | {median([t[2] for t in tools]):.3f} ms | "
            f"C floor (static): {median([f[2] for f in floors]):.3f} ms; {ratio_cpu} |",
            f"| peak resident memory | {median([t[1] for t in tools]):,.0f} KiB | "
            f"C floor (static): {median([f[1] for f in floors]):,.0f} KiB; {ratio_rss} |"]


def search_cost_rows(counts, searches, rounds):
    rows = []
    for count in counts:
        links = Links(count)
        try:
            indices = [str(i) for i in links.indices]
            tool = lambda: search_cost([TOOL], links.indices, searches, lambda program: wait_for_port())  # noqa: E731
            bare = lambda: search_cost([SEND_FLOOR] + indices, links.indices, searches, floor_ready)  # noqa: E731
            same = lambda: search_cost([SEARCH_FLOOR] + indices, links.indices, searches, floor_ready)  # noqa: E731
            tools, bares, _ = step(f"search on {count} links, bare floor", interleaved, rounds, tool, bare)
            tools2, sames, _ = step(f"search on {count} links, floor making the same system calls", interleaved,
                                    rounds, tool, same)
        finally:
            links.close()
        tools += tools2
        pairs = list(zip(tools2, sames))
        plural = "s" if count > 1 else ""
        rows.append(f"| search on {count} link{plural}: key to the last copy, CPU a search | "
                    f"{median([t[0] for t in tools]) * 1000:.2f} ms, {median([t[1] for t in tools]) * 1e6:,.0f} µs | "
                    f"bare floor: {median([b[0] for b in bares]) * 1000:.2f} ms, "
                    f"{median([b[1] for b in bares]) * 1e6:,.0f} µs; floor making the same system calls: "
                    f"{median([r[0] for r in sames]) * 1000:.2f} ms, {median([r[1] for r in sames]) * 1e6:,.0f} µs; "
                    f"to the last copy {ratio_text([t[0] / r[0] for t, r in pairs])}, "
                    f"CPU {ratio_text([t[1] / r[1] for t, r in pairs])} |")
    return rows


def machine():
    with open("/proc/cpuinfo") as info:
        model = next((line.split(":", 1)[1].strip() for line in info if line.startswith("model name")), "?")
    return f"{os.cpu_count()} cores, {model}, Linux {os.uname().release}"


def load():
    return " ".join(f"{value:.2f}" for value in os.getloadavg())


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rounds", type=int, default=3, help="interleaved rounds of tool and floor a row")
    parser.add_argument("--idle-seconds", type=float, default=60)
    parser.add_argument("--presses", type=int, default=20, help="presses of s a round")
    parser.add_argument("--searches", type=int, default=30, help="searches a round per link count")
    parser.add_argument("--flood-rate", type=int, default=50000, help="replies a second for the listing rows")
    parser.add_argument("--only", choices=("listing", "keys", "links", "startup", "responder"),
                        help="only those rows")
    args = parser.parse_args()
    assert_private_namespace()
    load_before = load()
    print(f"bench: {time.strftime('%Y-%m-%d %H:%M')} on {machine()}; load before: {load_before}", file=sys.stderr)

    rows = ["| benchmark | findwerk | baseline |", "| --- | --- | --- |"]
    if args.only in (None, "listing"):
        if args.only is None:
            for count in (256, 1000, 10000):
                listed, in_order = step(f"burst of {count}", burst_into_tool, count)
                plain = step(f"burst of {count}, default buffer", burst_into_default_socket, count)
                rows.append(f"| burst of {count} replies, listed | {listed} of {count}"
                            f"{', numbered in order' if in_order else ', NOT in order'} | "
                            f"{plain} queued by a socket with the default buffer |")
        rows += listing_cpu_rows(args.rounds, args.flood_rate, 2)
        rows += loss_rows(args.rounds, 2)
    if args.only in (None, "keys"):
        rows += key_rows(args.rounds, args.presses, 20000)
    if args.only in (None, "startup"):
        rows += startup_rows(max(args.rounds, 5))
    if args.only is None:
        rows.append(f"| idle CPU over {args.idle_seconds:g} s | "
                    f"{step('idle CPU', idle_cpu, args.idle_seconds):.3f} % of a core | goal < 0.1 % |")
        rows.append(f"| idle wake-ups over {args.idle_seconds:g} s | "
                    f"{step('idle wake-ups', idle_wakeups, TOOL, args.idle_seconds):.2f} a second | "
                    "goal: about one a second |")
        rows.append(f"| pasted line of 20 keys ending in x, to the end | "
                    f"{step('pasted line', pasted_line, TOOL) * 1000:.0f} ms | goal: at once |")
    if args.only in (None, "links"):
        rows += search_cost_rows((1, 64, 256), args.searches, args.rounds)
    if args.only in (None, "responder"):
        rows += responder_rows(args.rounds, 5)
    print("\n".join(rows))
    print(f"\nMeasured {time.strftime('%Y-%m-%d')} on {machine()}, {args.rounds} interleaved rounds a row; "
          f"load averages (1, 5, 15 min) before: {load_before}, after: {load()}.")


if __name__ == "__main__":
    main()
