"""caget, caput and camonitor for hosts without EPICS's own command-line tools: thin wrappers over
the client library of Debian's python3-pyepics (and the libca it brings), with the platform's
usual options. Run through bin/caget, bin/caput and bin/camonitor, which import it from here.
A channel the access rules keep from this client is named with "read access denied" or "write
access denied" on standard error, and the tool ends with a non-zero status.

The client finds IOCs through the usual variables; for an IOC on this machine's loopback:
    EPICS_CA_ADDR_LIST=127.0.0.1 EPICS_CA_AUTO_ADDR_LIST=NO
"""

import argparse
import ctypes
import datetime
import os
import signal
import sys
import time

try:
    import epics
    from epics import ca, dbr
except ImportError:  # pragma: no cover - the message is the point
    sys.stderr.write("python3-pyepics is missing: bash scripts/install-deps.sh installs it\n")
    sys.exit(2)

SEVERITY = ("NO_ALARM", "MINOR", "MAJOR", "INVALID")
STATUS = ("NO_ALARM", "READ", "WRITE", "HIHI", "HIGH", "LOLO", "LOW", "STATE", "COS", "COMM",
          "TIMEOUT", "HWLIMIT", "CALC", "SCAN", "LINK", "SOFT", "BAD_SUB", "UDF", "DISABLE", "SIMM",
          "READ_ACCESS", "WRITE_ACCESS")
TYPES = {name: number for number, name in enumerate(
    "STRING SHORT FLOAT ENUM CHAR LONG DOUBLE "
    "STS_STRING STS_SHORT STS_FLOAT STS_ENUM STS_CHAR STS_LONG STS_DOUBLE "
    "TIME_STRING TIME_SHORT TIME_FLOAT TIME_ENUM TIME_CHAR TIME_LONG TIME_DOUBLE "
    "GR_STRING GR_SHORT GR_FLOAT GR_ENUM GR_CHAR GR_LONG GR_DOUBLE "
    "CTRL_STRING CTRL_SHORT CTRL_FLOAT CTRL_ENUM CTRL_CHAR CTRL_LONG CTRL_DOUBLE".split())}


def dbr_type(text):
    """A DBR type by number or name ("DBR_TIME_DOUBLE", "time_double", "20")."""
    t = text.upper()
    if t.startswith("DBR_"):
        t = t[4:]
    if t.isdigit() and int(t) < len(TYPES):
        return int(t)
    if t in TYPES:
        return TYPES[t]
    raise argparse.ArgumentTypeError("unknown DBR type %r" % text)


def label(s, i, table):
    return table[i] if 0 <= i < len(table) else str(i)


def stamp(ts):
    return datetime.datetime.fromtimestamp(ts).strftime("%Y-%m-%d %H:%M:%S.%f") if ts else "<no time>"


def text_of(value, count=None):
    """Values as the platform's tools print them: arrays as their count, then the elements."""
    if isinstance(value, (str, bytes)):
        return value.decode("ascii", "replace") if isinstance(value, bytes) else value
    try:
        items = list(value)
    except TypeError:
        return str(value)
    if count is not None:
        items = items[:count]
    return "%d %s" % (len(items), " ".join(str(v) for v in items))


def connect(names, timeout):
    """Channels by name; those that do not connect are reported and left out."""
    chans = {}
    for n in names:
        chans[n] = ca.create_channel(n, connect=False, auto_cb=False)
    missing = []
    for n, chid in chans.items():
        if not ca.connect_channel(chid, timeout=timeout):
            sys.stderr.write("Channel connect timed out: '%s' not found.\n" % n)
            missing.append(n)
    for n in missing:
        del chans[n]
    return chans, missing


def denied(name, what):
    sys.stderr.write("%s: %s access denied\n" % (name, what))


def readable(chans):
    """The channels this client may read; the others are reported."""
    kept = {}
    for name, chid in chans.items():
        if ca.read_access(chid):
            kept[name] = chid
        else:
            denied(name, "read")
    return kept


def caget(argv):
    p = argparse.ArgumentParser(prog="caget", description="Reads Channel Access PVs.")
    p.add_argument("-w", type=float, default=1.0, metavar="SEC", help="wait time (default 1.0)")
    p.add_argument("-t", action="store_true", help="terse: the value only")
    p.add_argument("-a", action="store_true", help="wide: name, time stamp, value, status, severity")
    p.add_argument("-n", action="store_true", help="enums as numbers")
    p.add_argument("-d", type=dbr_type, metavar="TYPE", help="read as this DBR type (name or number)")
    p.add_argument("-#", dest="count", type=int, metavar="COUNT", help="at most COUNT elements")
    p.add_argument("pvs", nargs="+", metavar="pv")
    a = p.parse_args(argv)
    chans, missing = connect(a.pvs, a.w)
    allowed = readable(chans)
    failed = bool(missing) or len(allowed) < len(chans)
    for name, chid in allowed.items():
        native = ca.field_type(chid)
        if a.d is not None:
            form = ("native", "native", "time", "ctrl", "ctrl")[a.d // 7]
            m = ca.get_with_metadata(chid, ftype=a.d, count=a.count, timeout=a.w, as_numpy=False)
            if m is None:
                sys.stderr.write("Read of '%s' failed.\n" % name)
                failed = True
                continue
            print(name)
            print("    Native data type:    DBR_%s" % dbr.Name(native))
            print("    Request type:        DBR_%s" % dbr.Name(a.d))
            print("    Element count:       %d" % ca.element_count(chid))
            print("    Value:               %s" % text_of(m.get("value"), a.count))
            for k in ("status", "severity"):
                if k in m:
                    table = STATUS if k == "status" else SEVERITY
                    print("    %-21s%s" % (k.capitalize() + ":", label(m[k], m[k], table)))
            if "timestamp" in m and form == "time":
                print("    Timestamp:           %s" % stamp(m["timestamp"]))
            for k in ("units", "precision", "upper_disp_limit", "lower_disp_limit", "upper_alarm_limit",
                      "upper_warning_limit", "lower_warning_limit", "lower_alarm_limit",
                      "upper_ctrl_limit", "lower_ctrl_limit", "enum_strs"):
                if k in m:
                    print("    %-21s%s" % (k.replace("_", " ").capitalize() + ":", m[k]))
            continue
        # Enums as their state strings, as the server converts them (DBR_TIME_STRING).
        ftype = dbr.TIME_STRING if native == dbr.ENUM and not a.n else ca.promote_type(chid, use_time=True)
        m = ca.get_with_metadata(chid, ftype=ftype, count=a.count, timeout=a.w, as_numpy=False)
        if m is None:
            sys.stderr.write("Read of '%s' failed.\n" % name)
            failed = True
            continue
        value = text_of(m["value"], a.count)
        if a.t:
            print(value)
        elif a.a:
            alarm = ""
            if m["severity"]:
                alarm = " %s %s" % (label(m["status"], m["status"], STATUS), label(m["severity"], m["severity"], SEVERITY))
            print("%-30s %s %s%s" % (name, stamp(m["timestamp"]), value, alarm))
        else:
            print("%-30s %s" % (name, value))
    return 1 if failed else 0


def put_with_callback(chid, values, ftype, timeout):
    """A put that waits for completion and returns the server's status (pyepics drops it)."""
    data = (len(values) * dbr.Map[ftype])()
    for i, v in enumerate(values):
        if ftype == dbr.STRING:
            data[i].value = v.encode() if isinstance(v, str) else v
        else:
            data[i] = v
    result = {}

    def done(args):
        result["status"] = args.status

    cb = dbr.make_callback(done, dbr.event_handler_args)
    ret = ca.libca.ca_array_put_callback(ftype, len(values), chid, data, cb, None)
    if ret != 1:
        return ret
    end = time.time() + timeout
    while "status" not in result and time.time() < end:
        ca.poll(0.01)
    return result.get("status", 80)  # ECA_TIMEOUT


def caput(argv):
    p = argparse.ArgumentParser(prog="caput", description="Writes a Channel Access PV.")
    p.add_argument("-w", type=float, default=1.0, metavar="SEC", help="wait time (default 1.0)")
    p.add_argument("-c", action="store_true", help="put with callback: wait for completion")
    p.add_argument("-t", action="store_true", help="terse: the new value only")
    p.add_argument("-n", action="store_true", help="enums as numbers")
    p.add_argument("-a", action="store_true", help="an array: the values follow its count")
    p.add_argument("-#", dest="count", type=int, metavar="COUNT", help="write COUNT elements")
    p.add_argument("pv")
    p.add_argument("values", nargs="+", metavar="value")
    a = p.parse_args(argv)
    chans, missing = connect([a.pv], a.w)
    if missing:
        return 1
    chid = chans[a.pv]
    if not ca.write_access(chid):
        denied(a.pv, "write")
        return 1
    values = a.values
    if a.a:
        values = values[1:] if len(values) > 1 else []
    if a.count is not None:
        values = values[:a.count]
    native = ca.field_type(chid)
    as_string = native == dbr.ENUM and not a.n

    def show():
        if not ca.read_access(chid):
            return "(read access denied)"
        # An enum as its state string, converted by the server.
        if as_string:
            return text_of(ca.get(chid, ftype=dbr.STRING, timeout=a.w))
        return text_of(ca.get(chid, timeout=a.w, as_numpy=False))

    old = show()
    # As text, for the server to convert (a state name to an enum, a number to a double), unless
    # the values are numbers for a numeric array.
    ftype = dbr.STRING
    if len(values) > 1 and native != dbr.STRING:
        ftype = dbr.DOUBLE
        values = [float(v) for v in values]
    if a.c:
        status = put_with_callback(chid, values, ftype, max(a.w, 5.0))
    else:
        data = (len(values) * dbr.Map[ftype])()
        for i, v in enumerate(values):
            if ftype == dbr.STRING:
                data[i].value = v.encode()
            else:
                data[i] = v
        status = ca.libca.ca_array_put(ftype, len(values), chid, data)
        ca.flush_io()
        ca.poll(0.05)
    if status != 1:
        sys.stderr.write("Error from put operation: %s\n" % ca.message(status))
        return 1
    new = show()
    if a.t:
        print(new)
    else:
        print("Old : %-30s %s" % (a.pv, old))
        print("New : %-30s %s" % (a.pv, new))
    return 0


def camonitor(argv):
    p = argparse.ArgumentParser(prog="camonitor", description="Prints every update of Channel Access PVs.")
    p.add_argument("-w", type=float, default=1.0, metavar="SEC", help="wait time for connecting (default 1.0)")
    p.add_argument("-m", default="va", metavar="MASK", help="events: v value, a alarm, l log, p property (default va)")
    p.add_argument("-n", action="store_true", help="enums as numbers")
    p.add_argument("-#", dest="count", type=int, metavar="COUNT", help="at most COUNT elements")
    p.add_argument("-C", dest="updates", type=int, metavar="N", help="stop after N updates in all")
    p.add_argument("pvs", nargs="+", metavar="pv")
    a = p.parse_args(argv)
    mask = 0
    for c in a.m:
        mask |= {"v": dbr.DBE_VALUE, "a": dbr.DBE_ALARM, "l": dbr.DBE_LOG, "p": 8}.get(c, 0)
    chans, missing = connect(a.pvs, a.w)
    allowed = readable(chans)
    failed = bool(missing) or len(allowed) < len(chans)
    chans = allowed
    if not chans:
        return 1
    seen = [0]
    closed = [False]
    enums = set(n for n, chid in chans.items() if ca.field_type(chid) == dbr.ENUM)

    def update(pvname=None, value=None, char_value=None, timestamp=None, severity=0, status=0, **kw):
        shown = char_value if pvname in enums and not a.n else value
        alarm = ""
        if severity:
            alarm = " %s %s" % (label(status, status, STATUS), label(severity, severity, SEVERITY))
        try:
            print("%-30s %s %s%s" % (pvname, stamp(timestamp), text_of(shown, a.count), alarm), flush=True)
        except BrokenPipeError:
            # The reader has gone (camonitor ... | head): stop rather than fail at every update.
            closed[0] = True
        seen[0] += 1

    pvs = [epics.PV(n, callback=update, form="time", auto_monitor=mask or True) for n in chans]
    signal.signal(signal.SIGINT, lambda *args: sys.exit(0))
    while not closed[0] and (a.updates is None or seen[0] < a.updates):
        time.sleep(0.05)
    for p_ in pvs:
        p_.clear_callbacks()
    if closed[0]:
        # Nothing more can be written there; the final flush must not fail on it either.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    return 1 if failed else 0


def main(tool, argv=None):
    argv = sys.argv[1:] if argv is None else argv
    status = {"caget": caget, "caput": caput, "camonitor": camonitor}[tool](argv)
    sys.stdout.flush()
    # libca's own exit handlers run on the way out.
    ca.finalize_libca()
    return status
