"""Sends discovery requests as raw Ethernet frames from made-up source
addresses, as an attacker on a plant's link can:

    python3 raw_requests.py INTERFACE FIRST COUNT [REPEAT [SKIP]]

sends COUNT frames to 255.255.255.255, UDP port 21999, from the addresses
FIRST, FIRST+1, ..., REPEAT times over (1 unless given), leaving out the
address SKIP; then prints how many seconds the sending took."""
import errno
import ipaddress
import socket
import struct
import sys
import time

from harness import PORT, REQUEST


def checksum(header):
    total = sum(struct.unpack(f"!{len(header) // 2}H", header))
    total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def frame(source):
    udp = struct.pack("!HHHH", 40000, PORT, 8 + len(REQUEST), 0) + REQUEST
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0, source,
                     socket.inet_aton("255.255.255.255"))
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return b"\xff" * 6 + bytes.fromhex("020000000001") + b"\x08\x00" + ip + udp


def main(interface, first, count, repeat=1, skip=None):
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    sock.bind((interface, 0))
    start = int(ipaddress.IPv4Address(first))
    left_out = int(ipaddress.IPv4Address(skip)) if skip else None
    frames = [frame(struct.pack("!I", start + i)) for i in range(count) if start + i != left_out]
    began = time.monotonic()
    for _ in range(repeat):
        for data in frames:
            while True:
                try:
                    sock.send(data)
                    break
                except OSError as error:
                    if error.errno != errno.ENOBUFS:
                        raise
                    time.sleep(0.001)
    print(f"{time.monotonic() - began:.3f}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]), *(int(a) if i == 0 else a for i, a in enumerate(sys.argv[4:])))
