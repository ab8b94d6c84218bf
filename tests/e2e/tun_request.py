"""tun_request.py ADDRESS PEER

Makes the point-to-point link tun0 (ADDRESS, its peer PEER), as a tunnel
would be, and sends one discovery request into this host over it, from
PEER to 255.255.255.255, port 21999. Prints "sent" once it has; then
holds the link until its standard input ends, and prints "heard N": how
many discovery datagrams (IPv4, UDP port 21999) came back out of the link
meanwhile; the system's own chatter (IPv6 on a new link) is not counted."""
import fcntl
import os
import select
import socket
import struct
import subprocess
import sys

TUNSETIFF, IFF_TUN, IFF_NO_PI = 0x400454CA, 0x0001, 0x1000
REQUEST = b"0x12D687, QEL Discover Host"


def checksum(header):
    total = sum(struct.unpack(f"!{len(header) // 2}H", header))
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def request_packet(source):
    udp = struct.pack("!HHHH", 21999, 21999, 8 + len(REQUEST), 0) + REQUEST  # no UDP checksum: allowed on IPv4
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0, 64, 17, 0,
                         socket.inet_aton(source), socket.inet_aton("255.255.255.255"))
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + udp


def discovery(packet):
    """1 for an IPv4 UDP packet to port 21999, else 0."""
    if len(packet) < 28 or packet[0] >> 4 != 4 or packet[9] != 17:
        return 0
    header = (packet[0] & 0x0F) * 4
    return 1 if struct.unpack("!H", packet[header + 2:header + 4])[0] == 21999 else 0


def main(address, peer):
    tun = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(tun, TUNSETIFF, struct.pack("16sH", b"tun0", IFF_TUN | IFF_NO_PI))
    subprocess.run(["ip", "addr", "add", address, "peer", peer, "dev", "tun0"], check=True)
    subprocess.run(["ip", "link", "set", "tun0", "up"], check=True)
    os.write(tun, request_packet(peer))
    print("sent", flush=True)
    heard = 0
    while True:
        ready = select.select([tun, sys.stdin], [], [])[0]
        if tun in ready:
            heard += discovery(os.read(tun, 65536))
        if sys.stdin in ready and not sys.stdin.buffer.read1(1):
            break
    print(f"heard {heard}", flush=True)


if __name__ == "__main__":
    main(*sys.argv[1:])
