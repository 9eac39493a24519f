"""asVerify: a save file (.sav) compared PV by PV with the live values over Channel Access, as
autosave's host tool does. Run through bin/asVerify:

    asVerify [-v] [-r] [-d] file.sav

-v lists every PV, not only those that differ; -r writes file.sav.asVerify, a save file of the
live values (restorable at the next boot); -d says what it reads. The exit status is the number
of PVs that differ plus those that did not connect. The tool reads one file: "file" lines of a
request file are not followed (a .sav has none).
"""

import argparse
import math
import re
import sys
import time

try:
    import epics
    from epics import ca
except ImportError:  # pragma: no cover - the message is the point
    sys.stderr.write("python3-pyepics is missing: bash scripts/install-deps.sh installs it\n")
    sys.exit(2)

ESCAPES = {"a": "\a", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t", "v": "\v"}


def unescape(text):
    """The C escapes of a saved value decoded (\\xHH, \\n, \\\\ ...; an unknown \\d is d)."""
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            n = text[i + 1]
            if n == "x" and re.match(r"[0-9A-Fa-f]{1,2}", text[i + 2:]):
                h = re.match(r"[0-9A-Fa-f]{1,2}", text[i + 2:]).group(0)
                out.append(chr(int(h, 16)))
                i += 2 + len(h)
                continue
            out.append(ESCAPES.get(n, n))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def escape(text):
    out = []
    for c in text:
        if c in "\\\"'":
            out.append("\\" + c)
        elif c in "\a\b\f\n\r\t\v":
            out.append("\\" + "abfnrtv"["\a\b\f\n\r\t\v".index(c)])
        elif ord(c) < 32 or ord(c) == 127:
            out.append("\\x%02x" % ord(c))
        else:
            out.append(c)
    return "".join(out)


def parse(text):
    """(name, value or list of elements) of each restorable line, in file order."""
    entries = []
    for line in text.splitlines():
        if not line.strip() or line[0] in "#!":
            continue
        if line.startswith("<"):
            break
        name, _, value = line.partition(" ")
        m = re.match(r"@array@ \{(.*)\}\s*$", value)
        if m:
            entries.append((name, [unescape(e) for e in re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(1))]))
        else:
            entries.append((name, unescape(value)))
    return entries


def number(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return None


def same(saved, live):
    a, b = number(saved), number(live)
    if a is not None and b is not None:
        return a == b or (math.isnan(a) and math.isnan(b)) or abs(a - b) <= 1e-6 * max(abs(a), abs(b))
    return saved == live


def text(value):
    if isinstance(value, float):
        return "%.14g" % value
    return str(value)


# The arrays whose elements are characters (DBR_CHAR): shown as their text.
char_arrays = set()


def shown(name, elements):
    """An array as the message shows it: a character array up to its NUL as text."""
    if name in char_arrays:
        try:
            codes = [int(e) & 0xFF for e in elements]
            if 0 in codes:
                codes = codes[:codes.index(0)]
            return bytes(codes).decode("latin-1")
        except ValueError:
            pass
    return " ".join(elements)


def live_value(name, timeout):
    """The PV's value as the save writes it (numbers, enums by index, strings, elements), or None."""
    long_string = name.endswith("$")
    pv = name[:-1] if long_string else name
    chid = ca.create_channel(pv, connect=False, auto_cb=False)
    if not ca.connect_channel(chid, timeout=timeout):
        return None
    count = ca.element_count(chid)
    if long_string:
        value = ca.get(chid, as_string=True, timeout=timeout)
        return None if value is None else str(value)
    value = ca.get(chid, timeout=timeout, count=count)
    if value is None:
        return None
    if count > 1:
        if ca.field_type(chid) == 4:  # DBR_CHAR
            char_arrays.add(name)
        # An array holds NORD elements of its NELM, as the save wrote them.
        elements = list(value)
        if "." not in pv or pv.endswith(".VAL"):
            nord = ca.create_channel(pv.split(".")[0] + ".NORD", connect=False, auto_cb=False)
            if ca.connect_channel(nord, timeout=timeout):
                used = ca.get(nord, timeout=timeout)
                if used is not None:
                    elements = elements[:int(used)]
        return [text(v) for v in elements]
    if ca.field_type(chid) == 0:  # DBR_STRING
        return str(value)
    return text(value)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="asVerify", description="Compare a .sav file with the live values.")
    parser.add_argument("-v", action="store_true", help="list every PV")
    parser.add_argument("-r", action="store_true", help="write FILE.asVerify with the live values")
    parser.add_argument("-d", action="store_true", help="debug: say what is read")
    parser.add_argument("-w", type=float, default=1.0, help="seconds to wait for each PV (1)")
    parser.add_argument("file")
    args = parser.parse_args(argv)
    try:
        with open(args.file, encoding="latin-1") as f:
            entries = parse(f.read())
    except OSError as e:
        sys.stderr.write("asVerify: can't read '%s': %s\n" % (args.file, e.strerror))
        return 255
    differences = unconnected = 0
    lines = []
    for name, saved in entries:
        live = live_value(name, args.w)
        if args.d:
            print("asVerify: %s saved %r live %r" % (name, saved, live))
        if live is None:
            unconnected += 1
            print("*** '%s' not connected" % name)
            lines.append("#%s %s" % (name, "Not Connected"))
            continue
        a = saved if isinstance(saved, list) else [saved]
        b = live if isinstance(live, list) else [live]
        equal = len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
        if not equal:
            differences += 1
        if not equal or args.v:
            print("%s%s saved '%s' live '%s'" % ("*** " if not equal else "", name,
                                                 shown(name, a) if isinstance(saved, list) else saved,
                                                 shown(name, b) if isinstance(live, list) else live))
        if isinstance(live, list):
            lines.append("%s @array@ { %s }" % (name, " ".join('"%s"' % escape(e) for e in live)))
        else:
            lines.append("%s %s" % (name, escape(live)))
    print("%d PV(s) differ, %d not connected" % (differences, unconnected))
    if args.r:
        header = "# autosave R5.3\tAutomatically generated - DO NOT MODIFY - %s" % time.strftime("%y%m%d-%H%M%S")
        if unconnected:
            lines.insert(0, "! %d channel(s) not connected - or not all gets were successful" % unconnected)
        with open(args.file + ".asVerify", "w", encoding="latin-1") as f:
            f.write("\n".join([header] + lines + ["<END>"]) + "\n")
    return min(differences + unconnected, 255)
