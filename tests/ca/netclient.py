"""A pyepics client on a host of the test network, driven by JSON lines on stdin, answering with
JSON lines on stdout (each with "t", the time it was seen). It finds channels as libca is set up by
its environment (EPICS_CA_AUTO_ADDR_LIST, EPICS_CA_ADDR_LIST, EPICS_CA_CONN_TMO).

Commands:
  watch names        PVs with a monitor (time type) and connection callbacks: an event "conn" for
                     each change of connection, "value" for each update (value, severity, status,
                     the record's time stamp "ts")
  get name timeout   {"ev": "get", "value": ... or null}: what a caget shows now
  connect names timeout   channels without monitors; {"ev": "connect", "connected": n,
                     "seconds": time until the last connected (or the timeout)}
  subscribe names    a monitor on each, counting updates; "count" gives the total so far
  quit"""

import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("EPICS_CA_MAX_ARRAY_BYTES", "100000")
try:
    import epics
    from epics import ca, dbr
except ImportError as e:
    print(json.dumps({"ev": "error", "why": "pyepics: %s" % e}), flush=True)
    sys.exit(77)

out_lock = threading.Lock()


def emit(**ev):
    ev.setdefault("t", time.time())
    with out_lock:
        sys.stdout.write(json.dumps(ev) + "\n")
        sys.stdout.flush()


watched = {}
plain = []
subs = []
counted = [0]
count_lock = threading.Lock()


def on_connection(pvname=None, conn=None, **kw):
    emit(ev="conn", pv=pvname, up=bool(conn))


def on_value(pvname=None, value=None, severity=None, status=None, timestamp=None, **kw):
    emit(ev="value", pv=pvname, value=value, sev=severity, stat=status, ts=timestamp)


def on_count(**kw):
    with count_lock:
        counted[0] += 1


def connect(names, timeout):
    start = time.time()
    chids = [ca.create_channel(n, connect=False, auto_cb=False) for n in names]
    end = start + timeout
    last = start
    pending = set(range(len(chids)))
    while pending and time.time() < end:
        for i in list(pending):
            if ca.isConnected(chids[i]):
                pending.discard(i)
                last = time.time()
        ca.poll(0.01)
    plain.extend(chids)
    return len(chids) - len(pending), (last if not pending else time.time()) - start


def main():
    ca.initialize_libca()
    for line in sys.stdin:
        cmd = json.loads(line)
        op = cmd["op"]
        if op == "watch":
            for n in cmd["names"]:
                watched[n] = epics.PV(n, form="time", auto_monitor=True, callback=on_value,
                                      connection_callback=on_connection)
            emit(ev="watch")
        elif op == "get":
            # A fresh read over the channel, as caget makes, not the monitor's last value.
            if cmd["name"] not in watched:
                watched[cmd["name"]] = epics.PV(cmd["name"], form="time", auto_monitor=False)
            p = watched[cmd["name"]]
            v = p.get(timeout=cmd.get("timeout", 2.0), use_monitor=False)
            emit(ev="get", pv=cmd["name"], value=v, connected=p.connected)
        elif op == "connect":
            n, secs = connect(cmd["names"], cmd.get("timeout", 60))
            emit(ev="connect", connected=n, seconds=secs)
        elif op == "subscribe":
            n, secs = connect(cmd["names"], cmd.get("timeout", 60))
            # Kept: pyepics drops a subscription whose callback references are collected.
            subs.extend(ca.create_subscription(c, use_time=True, callback=on_count, mask=dbr.DBE_VALUE)
                        for c in plain[-len(cmd["names"]):])
            emit(ev="subscribe", connected=n, seconds=secs)
        elif op == "count":
            with count_lock:
                emit(ev="count", n=counted[0])
        elif op == "quit":
            break
    ca.finalize_libca()


main()
