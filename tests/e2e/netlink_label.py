"""netlink_label.py LINK ADDRESS/PREFIX LABEL

Adds an IPv4 address to LINK with any label, by netlink, as systemd-networkd
does: iproute2 refuses a label that does not begin with the link's name."""
import socket
import struct
import sys

RTM_NEWADDR, NLM_F_REQUEST, NLM_F_ACK, NLM_F_CREATE, NLM_F_EXCL = 20, 1, 4, 0x400, 0x200
IFA_LOCAL, IFA_ADDRESS, IFA_LABEL = 2, 1, 3


def attribute(kind, data):
    length = 4 + len(data)
    return struct.pack("HH", length, kind) + data + b"\0" * ((4 - length % 4) % 4)


def main(link, cidr, label):
    address, prefix = cidr.split("/")
    packed = socket.inet_aton(address)
    body = struct.pack("BBBBI", socket.AF_INET, int(prefix), 0, 0, socket.if_nametoindex(link))
    body += attribute(IFA_LOCAL, packed) + attribute(IFA_ADDRESS, packed) + attribute(IFA_LABEL, label.encode() + b"\0")
    header = struct.pack("IHHII", 16 + len(body), RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, 1, 0)
    with socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE) as route:
        route.send(header + body)
        answer = route.recv(65536)
    error = struct.unpack("i", answer[16:20])[0]
    if error != 0:
        raise SystemExit(f"netlink_label: {link} {cidr} {label}: error {-error}")


if __name__ == "__main__":
    main(*sys.argv[1:])
