"""A client of its own for the tests: subscribes to a PV, and `subs` - 1 times more in the DBR type
`ftype` over the same circuit (each a separate subscription, so updates come `subs` times over),
and prints every value the first receives as "value N", flushed.
Usage: monitor_client.py PVNAME [SUBS [FTYPE]]."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import casupport  # noqa: E402

epics = casupport.import_epics()
from epics import ca, dbr  # noqa: E402

name = sys.argv[1]
subs = int(sys.argv[2]) if len(sys.argv) > 2 else 1
ftype = int(sys.argv[3]) if len(sys.argv) > 3 else None
chid = ca.create_channel(name, connect=True, auto_cb=False)
if not ca.connect_channel(chid, timeout=30):
    print("not connected", flush=True)
    sys.exit(1)


def on_value(pvname=None, value=None, **kw):
    print("value %s" % value, flush=True)


handles = [ca.create_subscription(chid, use_time=True, callback=on_value, mask=dbr.DBE_VALUE)]
handles += [ca.create_subscription(chid, ftype=ftype, mask=dbr.DBE_VALUE) for i in range(subs - 1)]
print("subscribed", flush=True)
for line in sys.stdin:
    pass
