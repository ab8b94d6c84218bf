"""Benchmarks of the console tool: burst capacity, drain rate, idle cost,
key latency, the cost of a search by number of links. They report figures
as a Markdown table; they assert nothing.

Run through bench/run, which puts them in a private network namespace:
every datagram here goes to 127.0.0.1 and never leaves the machine.
"""
import argparse
import os
import random
import signal
import socket
import statistics
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from harness import (BANNER, PORT, REPLY, REQUEST, Console, Terminal, Flood, assert_private_namespace,  # noqa: E402
                     send_datagram, udp_socket_row, wait_for_own_namespace)

TOOL = os.environ.get("FINDWERK") or os.path.join(os.path.dirname(__file__), "..", "build", "default",
                                                  "findwerk")
# The same tool as it was with a plain one-second receive, where a key waited
# for the receive to end (bench/run builds it).
ONE_SECOND_RECEIVE = os.environ.get("FINDWERK_ONE_SECOND_RECEIVE")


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


def drain_rate(count, target, floor=False):
    """Lines per second for count queued replies, from resume to an empty
    queue: the tool's, or the C floor's."""
    with open(target, "wb") as output:
        program = start_floor(output) if floor else start_tool(output)
        program.send_signal(signal.SIGSTOP)
        send_burst(count)
        start = time.monotonic()
        program.send_signal(signal.SIGCONT)
        wait_for_drain()
        elapsed = time.monotonic() - start
        stop_floor(program) if floor else stop_tool(program)
    return count / elapsed


def drain_rate_on_terminal(count):
    console = Console([TOOL])
    try:
        console.wait_for(BANNER)
        console.process.send_signal(signal.SIGSTOP)
        send_burst(count)
        start = time.monotonic()
        console.process.send_signal(signal.SIGCONT)
        console.wait_for(f"#{count}   ", timeout=120)
        return count / (time.monotonic() - start)
    finally:
        console.close()


def start_floor(stdout):
    floor = subprocess.Popen([DRAIN_FLOOR, "drain"], stdout=stdout, stderr=subprocess.PIPE)
    if floor.stderr.readline() != b"ready\n":
        raise RuntimeError("the drain floor never bound the port")
    return floor


def stop_floor(floor):
    floor.kill()
    floor.wait()
    floor.stderr.close()


def drain_rate_floor_on_terminal(count):
    terminal = Terminal()
    floor = start_floor(terminal.slave)
    try:
        floor.send_signal(signal.SIGSTOP)
        send_burst(count)
        start = time.monotonic()
        floor.send_signal(signal.SIGCONT)
        terminal.wait_for(f"#{count}   ", timeout=120)
        return count / (time.monotonic() - start)
    finally:
        stop_floor(floor)
        terminal.close()


def lost_at_rate(rate, seconds, floor=False):
    """(replies sent, replies listed) when replies come at rate a second for
    seconds, the listing going to a file."""
    path = f"/tmp/findwerk-bench-{os.getpid()}.txt"
    with open(path, "wb") as output:
        program = start_floor(output) if floor else start_tool(output)
        sent = int(subprocess.run([DRAIN_FLOOR, "blast", str(rate), str(seconds)], check=True,
                                  capture_output=True).stdout)
        wait_for_drain()
        time.sleep(0.2)  # the last batch written
        stop_floor(program) if floor else stop_tool(program)
    with open(path, "rb") as output:
        listed = sum(1 for line in output.read().splitlines() if line.startswith(b"#"))
    os.unlink(path)
    return sent, listed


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


def key_latency(tool, presses, flood):
    """Seconds from a key to the banner it brings back, over presses at random moments."""
    console = Console([tool])
    flooding = None
    latencies = []
    try:
        console.wait_for(BANNER)
        flooding = Flood(console, burst=1, pause=0.0002) if flood else None
        for i in range(presses):
            time.sleep(random.uniform(0.0, 1.0))
            start = time.monotonic()
            console.press("a")
            while console.terminal.text().count(BANNER) < i + 2:
                if not flooding:
                    console.terminal.read_available(0.001)
                if time.monotonic() - start > 30:
                    raise RuntimeError("no banner for a key")
            latencies.append(time.monotonic() - start)
    finally:
        if flooding:
            flooding.end()
        console.close()
    return statistics.median(latencies), max(latencies)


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


# The floor for a search's cost (bench/send_floor.c; bench/run builds it).
SEND_FLOOR = os.environ.get("FINDWERK_SEND_FLOOR")
# The floor for listing replies, and the sender at a fixed rate (bench/drain_floor.c).
DRAIN_FLOOR = os.environ.get("FINDWERK_DRAIN_FLOOR")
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


def search_cost_rows(counts, searches):
    rows = []
    for count in counts:
        links = Links(count)
        try:
            tool_time, tool_cpu = step(f"search cost on {count} links", search_cost, [TOOL], links.indices,
                                       searches, lambda program: wait_for_port())
            floor_time, floor_cpu = step(f"search cost on {count} links, floor", search_cost,
                                         [SEND_FLOOR] + [str(i) for i in links.indices], links.indices,
                                         searches, floor_ready)
        finally:
            links.close()
        rows.append(f"| search on {count} link{'s' if count > 1 else ''}: key to the last copy, CPU a search | "
                    f"{tool_time * 1000:.2f} ms, {tool_cpu * 1e6:,.0f} µs | "
                    f"floor: {floor_time * 1000:.2f} ms, {floor_cpu * 1e6:,.0f} µs; "
                    f"ratio {tool_time / floor_time:.1f}x, {tool_cpu / floor_cpu:.1f}x |")
    return rows


def drain_rows():
    rows = []
    tool = step("drain to /dev/null", drain_rate, 10000, os.devnull)
    floor = step("drain to /dev/null, floor", drain_rate, 10000, os.devnull, True)
    rows.append(f"| drain of 10,000 queued replies to /dev/null | {tool:,.0f} lines/s, {tool / floor:.2f}x the floor"
                f" | C recvmmsg floor: {floor:,.0f} lines/s |")
    tool = step("drain to a pseudo-terminal", drain_rate_on_terminal, 10000)
    floor = step("drain to a pseudo-terminal, floor", drain_rate_floor_on_terminal, 10000)
    rows.append(f"| drain of 10,000 queued replies to a pseudo-terminal | {tool:,.0f} lines/s, "
                f"{tool / floor:.2f}x the floor | C recvmmsg floor: {floor:,.0f} lines/s |")
    sent, listed = step("100,000 replies a second", lost_at_rate, 100000, 2)
    floor_sent, floor_listed = step("100,000 replies a second, floor", lost_at_rate, 100000, 2, True)
    rows.append(f"| 100,000 replies a second for 2 s, to /dev/null | {sent - listed:,} lost of {sent:,} | "
                f"C recvmmsg floor: {floor_sent - floor_listed:,} lost of {floor_sent:,} |")
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--idle-seconds", type=float, default=60)
    parser.add_argument("--presses", type=int, default=50)
    parser.add_argument("--searches", type=int, default=30, help="searches per link count")
    parser.add_argument("--only", choices=("drain", "links"), help="only the drain or the search cost rows")
    args = parser.parse_args()
    assert_private_namespace()

    rows = ["| benchmark | findwerk | baseline |", "| --- | --- | --- |"]
    if args.only == "links":
        print("\n".join(rows + search_cost_rows((1, 64, 256), args.searches)))
        return
    if args.only == "drain":
        print("\n".join(rows + drain_rows()))
        return
    for count in (256, 1000, 10000):
        listed, in_order = step(f"burst of {count}", burst_into_tool, count)
        plain = step(f"burst of {count}, default buffer", burst_into_default_socket, count)
        rows.append(f"| burst of {count} replies, listed | {listed} of {count}"
                    f"{', numbered in order' if in_order else ', NOT in order'} | "
                    f"{plain} queued by a socket with the default buffer |")
    rows += drain_rows()
    rows.append(f"| idle CPU over {args.idle_seconds:g} s | {step('idle CPU', idle_cpu, args.idle_seconds):.3f} % of a core | goal < 0.1 % |")
    old = ONE_SECOND_RECEIVE
    if not old:
        rows.append(f"| idle wake-ups over {args.idle_seconds:g} s | "
                    f"{step('idle wake-ups', idle_wakeups, TOOL, args.idle_seconds):.2f} a second | (no history: no baseline) |")
    else:
        rows.append(f"| idle wake-ups over {args.idle_seconds:g} s | "
                    f"{step('idle wake-ups', idle_wakeups, TOOL, args.idle_seconds):.2f} a second"
                    f" | one-second receive: {step('idle wake-ups, one-second receive', idle_wakeups, old, args.idle_seconds):.2f}"
                    " a second |")
    for flood in (False, True):
        where = "under a flood" if flood else "idle"
        median, worst = step(f"key latency, {where}", key_latency, TOOL, args.presses, flood)
        baseline = "(no history: no baseline)"
        if old:
            old_median, old_worst = step(f"key latency, {where}, one-second receive", key_latency, old,
                                         args.presses, flood)
            baseline = f"one-second receive: median {old_median * 1000:.0f} ms, max {old_worst * 1000:.0f} ms"
        rows.append(f"| key latency, {args.presses} presses, {'under a flood' if flood else 'idle'} | "
                    f"median {median * 1000:.1f} ms, max {worst * 1000:.1f} ms | {baseline} |")
    baseline = "(no history: no baseline)"
    if old:
        baseline = f"one-second receive: {step('pasted line, one-second receive', pasted_line, old):.1f} s"
    rows.append(f"| pasted line of 20 keys ending in x, to the end | {step('pasted line', pasted_line, TOOL) * 1000:.0f} ms"
                f" | {baseline} |")
    rows += search_cost_rows((1, 64, 256), args.searches)
    print("\n".join(rows))


if __name__ == "__main__":
    main()
