#!/usr/bin/env python3
"""Sends one EtherCAT frame out of an interface and prints what came back: a broadcast read
(BRD) of the ESC type register 0x0000, which every slave on the segment answers by adding one to
the datagram's working counter.

    probe.py <interface>

Needs CAP_NET_RAW (root), as tarn-sim does. Exits 1 when no answer comes within 2 s."""
import socket
import sys

USAGE = "usage: probe.py <interface>"
if len(sys.argv) == 2 and sys.argv[1] in ("-h", "--help"):
    print(USAGE)
    sys.exit(0)
if len(sys.argv) != 2:
    print(USAGE, file=sys.stderr)
    sys.exit(2)

ETHERTYPE_ETHERCAT = 0x88A4
sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETHERTYPE_ETHERCAT))
sock.bind((sys.argv[1], 0))
sock.settimeout(2)

datagram = bytes([0x07, 0x01])       # command BRD, index 1
datagram += (0).to_bytes(4, "little")  # address: position 0, register 0x0000
datagram += (2).to_bytes(2, "little")  # length 2, no more datagrams follow
datagram += (0).to_bytes(2, "little")  # IRQ
datagram += bytes(2)                   # data
datagram += (0).to_bytes(2, "little")  # working counter
header = (len(datagram) | 1 << 12).to_bytes(2, "little")  # length, type 1: EtherCAT commands
ethernet = bytes.fromhex("ffffffffffff" "020000000001") + ETHERTYPE_ETHERCAT.to_bytes(2, "big")
sock.send((ethernet + header + datagram).ljust(60, b"\0"))

try:
    while True:
        answer, address = sock.recvfrom(1514)
        if address[2] != socket.PACKET_OUTGOING:
            break
except socket.timeout:
    print("probe.py: no answer on %s within 2 s" % sys.argv[1], file=sys.stderr)
    sys.exit(1)
at = 14 + 2 + 10  # Ethernet header, EtherCAT header, datagram header
working_counter = int.from_bytes(answer[at + 2:at + 4], "little")
print("ESC type 0x%02X, working counter %d" % (answer[at], working_counter))
