"""Listens where a client host's CA repeater would (UDP 5065 on every interface) and prints each
beacon as a JSON line: its source, the server's TCP port and the beacon id. Ends when stdin closes
or after the seconds given as its argument."""

import json
import select
import socket
import struct
import sys
import time

limit = float(sys.argv[1]) if len(sys.argv) > 1 else 600.0
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 5065))
print(json.dumps({"ev": "listening", "t": time.time()}), flush=True)
end = time.time() + limit
while time.time() < end:
    ready, _, _ = select.select([s, sys.stdin], [], [], max(0.0, min(1.0, end - time.time())))
    if sys.stdin in ready and not sys.stdin.readline():
        break
    if s in ready:
        data, src = s.recvfrom(2048)
        if len(data) >= 16:
            cmd, _, minor, port, beacon_id, _ = struct.unpack(">HHHHII", data[:16])
            if cmd == 13:
                print(json.dumps({"ev": "beacon", "src": src[0], "port": port, "id": beacon_id,
                                  "t": time.time()}), flush=True)
