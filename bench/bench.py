"""Benchmarks of the console tool: burst capacity, drain rate, idle cost,
key latency. They report figures as a Markdown table; they assert nothing.

Run through bench/run, which puts them in a private network namespace:
every datagram here goes to 127.0.0.1 and never leaves the machine.
"""
import argparse
import os
import random
import signal
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from harness import (BANNER, PORT, REPLY, Console, Flood, assert_private_namespace,  # noqa: E402
                     send_datagram, udp_socket_row)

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


def start_tool(stderr, path=TOOL):
    tool = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=stderr)
    time.sleep(0.5)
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


def drain_rate(count, target):
    """Lines per second for count queued replies, from resume to an empty queue."""
    with open(target, "wb") as output:
        tool = start_tool(output)
        tool.send_signal(signal.SIGSTOP)
        send_burst(count)
        start = time.monotonic()
        tool.send_signal(signal.SIGCONT)
        wait_for_drain()
        elapsed = time.monotonic() - start
        stop_tool(tool)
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


def drain_rate_socat(count):
    socat = subprocess.Popen(["socat", "-u", f"UDP4-RECV:{PORT},rcvbuf=8388608", "OPEN:/dev/null"])
    time.sleep(0.5)
    socat.send_signal(signal.SIGSTOP)
    send_burst(count)
    start = time.monotonic()
    socat.send_signal(signal.SIGCONT)
    wait_for_drain()
    elapsed = time.monotonic() - start
    socat.terminate()
    socat.wait()
    return count / elapsed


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


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--idle-seconds", type=float, default=60)
    parser.add_argument("--presses", type=int, default=50)
    args = parser.parse_args()
    assert_private_namespace()

    rows = ["| benchmark | findwerk | baseline |", "| --- | --- | --- |"]
    for count in (256, 1000, 10000):
        listed, in_order = burst_into_tool(count)
        plain = burst_into_default_socket(count)
        rows.append(f"| burst of {count} replies, listed | {listed} of {count}"
                    f"{', numbered in order' if in_order else ', NOT in order'} | "
                    f"{plain} queued by a socket with the default buffer |")
    socat = drain_rate_socat(10000)
    rows.append(f"| drain of 10,000 queued replies to /dev/null | {drain_rate(10000, os.devnull):,.0f} lines/s"
                f" | socat: {socat:,.0f} datagrams/s |")
    rows.append(f"| drain of 10,000 queued replies to a pseudo-terminal | "
                f"{drain_rate_on_terminal(10000):,.0f} lines/s | socat to /dev/null: {socat:,.0f} datagrams/s |")
    rows.append(f"| idle CPU over {args.idle_seconds:g} s | {idle_cpu(args.idle_seconds):.3f} % of a core | goal < 0.1 % |")
    old = ONE_SECOND_RECEIVE
    rows.append(f"| idle wake-ups over {args.idle_seconds:g} s | {idle_wakeups(TOOL, args.idle_seconds):.2f} a second"
                f" | one-second receive: {idle_wakeups(old, args.idle_seconds):.2f} a second |")
    for flood in (False, True):
        median, worst = key_latency(TOOL, args.presses, flood)
        old_median, old_worst = key_latency(old, args.presses, flood)
        rows.append(f"| key latency, {args.presses} presses, {'under a flood' if flood else 'idle'} | "
                    f"median {median * 1000:.1f} ms, max {worst * 1000:.1f} ms | "
                    f"one-second receive: median {old_median * 1000:.0f} ms, max {old_worst * 1000:.0f} ms |")
    rows.append(f"| pasted line of 20 keys ending in x, to the end | {pasted_line(TOOL) * 1000:.0f} ms | "
                f"one-second receive: {pasted_line(old):.1f} s |")
    print("\n".join(rows))


if __name__ == "__main__":
    main()
