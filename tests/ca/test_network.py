"""The IOC on a controls network of namespaces (tests/support/netrig.py): IOC hosts on a bridge,
client hosts whose pyepics finds channels by broadcast search, and the faults of a real network.
After each fault the client must see the disconnection, reconnect by itself, and show no value
from before the fault as a fresh one. Each fault prints what the client saw and when.
Run one class: test_network.py ClassName."""

import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netsupport  # noqa: E402
from netsupport import HERE, PYTHON, SLOW, NetIoc, Client, client_env  # noqa: E402

SKIP = 77
# The client's idle time before it probes a circuit with ECHO (the protocol's default is 30 s);
# it then declares the circuit unresponsive 5 s later.
CONN_TMO = 5.0
ECHO_TMO = 5.0
GV_SIMULATOR = "arv-fake-gv-camera-0.8"


def skip_without_parts():
    why = netsupport.netrig.usable()
    if why:
        print("skipped: " + why)
        sys.exit(SKIP)
    if not netsupport.casupport.APP or not os.access(netsupport.casupport.APP, os.X_OK):
        print("skipped: GEMLO_APP does not name the IOC application")
        sys.exit(SKIP)
    if not shutil.which(GV_SIMULATOR):
        print("skipped: no %s (Aravis's tools)" % GV_SIMULATOR)
        sys.exit(SKIP)
    if subprocess.run([PYTHON, "-c", "import epics"], capture_output=True).returncode != 0:
        print("skipped: pyepics is not installed")
        sys.exit(SKIP)


class Timeline:
    """What happened when, printed at the end of a fault: times from its start."""

    def __init__(self, title):
        self.title = title
        self.t0 = time.time()
        self.rows = []

    def mark(self, what, t=None):
        self.rows.append(((t or time.time()) - self.t0, what))

    def show(self):
        print("\n%s:" % self.title)
        for dt, what in sorted(self.rows):
            print("  %+8.2f s  %s" % (dt, what))
        sys.stdout.flush()


class NetworkTest(unittest.TestCase):
    def setUp(self):
        self.rig = netsupport.netrig.Rig()
        self.clients = []
        self.iocs = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        for i in self.iocs:
            if i.proc and i.proc.poll() is None:
                i.stop()
        self.rig.close()

    def client(self, host, **env):
        c = Client(host, client_env(conn_tmo=CONN_TMO, **env))
        self.clients.append(c)
        return c

    def ioc(self, host, n, **kw):
        i = NetIoc(host, n, **kw)
        self.iocs.append(i)
        return i

    def conn(self, client, pv, up, timeout, after=0.0):
        return client.wait(lambda e: e["ev"] == "conn" and e["pv"] == pv and e["up"] == up
                           and e["t"] > after, timeout)

    def value(self, client, pv, timeout, after=0.0):
        return client.wait(lambda e: e["ev"] == "value" and e["pv"] == pv and e["t"] > after, timeout)

    def check_outage(self, client, pv, down, up, last_good, fresh_since, line):
        """Between the disconnection and the reconnection no update came; the first update after
        it is a new one: time stamped after fresh_since, counting past the last good value unless
        the IOC started again, and without alarm."""
        during = client.events(lambda e: e.get("pv") == pv and e["ev"] == "value"
                               and down["t"] <= e["t"] < up["t"])
        self.assertEqual(during, [], "updates while disconnected")
        first = self.value(client, pv, 30, after=up["t"] - 0.001)
        self.assertIsNotNone(first, "no update after the reconnection")
        line.mark("first update after it: %s, stamped %+.2f s" % (first["value"], first["ts"] - line.t0),
                  first["t"])
        self.assertGreaterEqual(first["ts"], fresh_since - 0.5, "the first update is an old one")
        self.assertEqual(first["sev"], 0)
        if last_good is not None:
            self.assertGreater(first["value"], last_good["value"])
        nxt = self.value(client, pv, 30, after=first["t"])
        self.assertIsNotNone(nxt, "monitor did not resume")
        self.assertGreater(nxt["value"], first["value"])
        return first


class Broadcast(NetworkTest):
    """Twenty IOC hosts and two client hosts finding every IOC's channels by broadcast search; one
    IOC killed with -9 and started again. Sanitizer builds run six IOCs: they check the server's
    code on these paths, and twenty IOCs under ThreadSanitizer would outgrow a small machine."""

    IOCS = 6 if os.environ.get("GEMLO_SANITIZED") else 20

    def test_many_iocs_then_kill_and_restart(self):
        hosts = [self.rig.add("ioc%d" % n) for n in range(1, self.IOCS + 1)]
        clients = [self.client(self.rig.add("cli%d" % n)) for n in (1, 2)]
        iocs = [self.ioc(h, n, period=1.0) for n, h in enumerate(hosts, 1)]
        for i in iocs:
            i.launch()
        for i in iocs:
            i.ready(120)
        names = [i.prefix + "ArrayCounter_RBV" for i in iocs]
        for c in clients:
            c.request(op="watch", names=names)
        for c in clients:
            for n in names:
                self.assertIsNotNone(self.conn(c, n, True, 60), "%s on %s" % (n, c.host.name))
        for c in clients:
            got = c.request(op="connect", names=[i.prefix + "Model_RBV" for i in iocs], timeout=60)
            self.assertEqual(got["connected"], self.IOCS)
        # Every IOC's monitor counts, without alarm, on both clients.
        for c in clients:
            for n in names:
                first = self.value(c, n, 30)
                self.assertIsNotNone(first, n)
                nxt = self.value(c, n, 30, after=first["t"])
                self.assertIsNotNone(nxt, n)
                self.assertEqual((nxt["sev"], nxt["value"] > first["value"]), (0, True), n)
        # Each circuit came from the IOC's own host address.
        out = iocs[1].command("casr 2", expect=r"Connected circuits")
        for c in clients:
            self.assertRegex(out, r"TCP %s:\d+" % c.host.addr.replace(".", r"\."))

        victim = iocs[len(iocs) // 3]
        pv = victim.prefix + "ArrayCounter_RBV"
        other = iocs[len(iocs) // 3 + 1].prefix + "ArrayCounter_RBV"
        watcher = clients[0]
        last = self.value(watcher, pv, 10)
        self.assertIsNotNone(last)
        line = Timeline("kill -9 of %s on %s, as %s saw it" % (victim.prefix, victim.host.addr,
                                                                watcher.host.name))
        victim.kill()
        line.mark("IOC killed")
        down = self.conn(watcher, pv, False, 30, after=line.t0)
        self.assertIsNotNone(down, "the client did not see the IOC go")
        line.mark("disconnected", down["t"])
        got = watcher.request(op="get", name=pv, timeout=1.0)
        self.assertIsNone(got["value"], "a read while the IOC is down shows a value")
        line.mark("a read while down: %s" % got["value"], got["t"])
        self.assertIsNotNone(self.value(watcher, other, 10, after=down["t"]),
                             "another IOC's monitor stopped too")
        victim.start(60)
        restarted = time.time()
        line.mark("IOC started again")
        up = self.conn(watcher, pv, True, 120, after=down["t"])
        self.assertIsNotNone(up, "the client did not reconnect by itself")
        line.mark("reconnected", up["t"])
        self.check_outage(watcher, pv, down, up, None, restarted - 5, line)
        line.show()
        for c in clients[1:]:
            self.assertIsNotNone(self.conn(c, pv, True, 120, after=line.t0), "the other client did not reconnect")


class Partition(NetworkTest):
    """One IOC host cut off for 30 s by nftables, then healed; a second IOC stays reachable."""

    def test_partition_and_heal(self):
        a, b = self.rig.add("ioc1"), self.rig.add("ioc2")
        watcher = self.client(self.rig.add("cli1"))
        for n, h in ((1, a), (2, b)):
            self.ioc(h, n, period=0.5).launch()
        for i in self.iocs:
            i.ready(60)
        pv, other = (i.prefix + "ArrayCounter_RBV" for i in self.iocs)
        watcher.request(op="watch", names=[pv, other])
        for n in (pv, other):
            self.assertIsNotNone(self.conn(watcher, n, True, 60))
        self.assertIsNotNone(self.value(watcher, pv, 10, after=time.time()))

        line = Timeline("30 s partition of %s, as %s saw it (EPICS_CA_CONN_TMO=%g)" %
                        (a.addr, watcher.host.name, CONN_TMO))
        a.partition()
        line.mark("partitioned")
        down = self.conn(watcher, pv, False, CONN_TMO + ECHO_TMO + 15, after=line.t0)
        self.assertIsNotNone(down, "the client did not see the partition while it held")
        line.mark("disconnected", down["t"])
        last = watcher.events(lambda e: e["ev"] == "value" and e["pv"] == pv and e["t"] < down["t"])[-1]
        line.mark("last update before: %s" % last["value"], last["t"])
        got = watcher.request(op="get", name=pv, timeout=1.0)
        self.assertIsNone(got["value"], "a read during the partition shows a value")
        self.assertIsNotNone(self.value(watcher, other, 10, after=down["t"]),
                             "the reachable IOC's monitor stopped too")
        self.assertTrue(a.partitioned)
        time.sleep(max(0.0, line.t0 + 30 - time.time()))
        a.heal()
        healed = time.time()
        line.mark("healed")
        up = self.conn(watcher, pv, True, 120, after=down["t"])
        self.assertIsNotNone(up, "the client did not reconnect by itself")
        line.mark("reconnected", up["t"])
        self.check_outage(watcher, pv, down, up, last, healed, line)
        # The IOC's side: the client's circuit outlived the partition (libca probes it and goes on
        # using it), and no second one was left beside it.
        out = self.iocs[0].command("casr 1", expect=r"Connected circuits|No clients")
        circuits = re.findall(r"TCP %s:(\d+)" % re.escape(watcher.host.addr), out)
        line.mark("the IOC lists %d circuit(s) from the client" % len(circuits))
        line.show()
        self.assertEqual(len(circuits), 1, out)


class TwoInterfaces(NetworkTest):
    """An IOC host with a controls interface and a camera interface, its GigE Vision camera (the
    Aravis simulator) on the camera network, serving Channel Access only on the controls interface
    (EPICS_CAS_INTF_ADDR_LIST): clients on the controls network find it by broadcast and see the
    camera's frames counted; on the camera network nothing answers a search, takes a circuit or
    hears a beacon."""

    def beacon_listener(self, host):
        p = host.popen([PYTHON, os.path.join(HERE, "beacons.py"), "120"], stdin=subprocess.PIPE,
                       stdout=subprocess.PIPE, text=True)
        self.assertIn("listening", p.stdout.readline())
        return p

    def test_serves_only_the_controls_interface(self):
        host = self.rig.add("ioc1", camera=True)
        controls = self.rig.add("cli1")
        camera = self.rig.add("cam1", camera=True, controls=False)  # a host on the camera network
        listeners = {"controls": self.beacon_listener(controls), "camera": self.beacon_listener(camera)}
        serial = "NETCAM%d" % os.getpid()
        camera.popen([GV_SIMULATOR, "-i", "eth1", "-s", serial], stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)
        ioc = self.ioc(host, 1, env={"EPICS_CAS_INTF_ADDR_LIST": host.addr},
                       camera="Aravis-Fake-" + serial)
        # The simulator needs a moment before it answers discovery.
        for attempt in range(10):
            try:
                ioc.start()
                break
            except RuntimeError:
                if attempt == 9 or "Looking for camera" not in ioc.output():
                    raise
                ioc.kill()
                time.sleep(0.5)
        pv = ioc.prefix + "ArrayCounter_RBV"
        c = self.client(controls)
        c.request(op="watch", names=[pv])
        self.assertIsNotNone(self.conn(c, pv, True, 60), "broadcast search on the controls network")
        # The serial number is posted once the driver has the camera, which may come after the
        # channel connects on a loaded machine.
        end = time.time() + 30 * SLOW
        while True:
            got = c.request(op="get", name=ioc.prefix + "SerialNumber_RBV", timeout=10)
            if got.get("value") == serial or time.time() > end:
                break
            time.sleep(0.2)
        self.assertEqual(got["value"], serial, "the camera on the camera network")
        first = self.value(c, pv, 30)
        self.assertIsNotNone(self.value(c, pv, 30, after=first["t"]), "its frames are counted")

        # On the camera network: the broadcast search of its one interface, and a unicast one.
        cam = self.client(camera, addr_list=host.camera_addr)
        got = cam.request(op="connect", names=[pv], timeout=8)
        self.assertEqual(got["connected"], 0, "found over the camera network")
        probe = camera.sh("%s -c 'import socket; s=socket.socket(); s.settimeout(5)\n"
                          "try:\n s.connect((\"%s\", 5064)); print(\"accepted\")\n"
                          "except OSError as e: print(type(e).__name__)'" % (PYTHON, host.camera_addr))
        self.assertIn("ConnectionRefused", probe, "a circuit on the camera interface")
        # Beacons go out of the controls interface only.
        out = ioc.command("casr 2", expect=r"beacons sent")
        self.assertRegex(out, r"Sending CA beacons to: 10\.77\.255\.255:5065\n")
        self.assertIn("Server on %s," % host.addr, out)
        time.sleep(1.0 * SLOW)
        seen = {}
        for name, p in listeners.items():
            p.stdin.close()
            seen[name] = [json.loads(l) for l in p.stdout if '"beacon"' in l]
            p.wait(10)
        self.assertTrue(any(b["src"] == host.addr and b["port"] == 5064 for b in seen["controls"]),
                        "no beacon on the controls network: %s" % seen["controls"][:3])
        self.assertEqual(seen["camera"], [], "beacons on the camera network")

        # A fault on this host: the controls cable pulled and put back, seen from the controls side.
        line = Timeline("controls link of a two-interface host cut until the client noticed")
        host.partition()
        down = self.conn(c, pv, False, CONN_TMO + ECHO_TMO + 15, after=line.t0)
        self.assertIsNotNone(down)
        line.mark("disconnected", down["t"])
        last = c.events(lambda e: e["ev"] == "value" and e["pv"] == pv and e["t"] < down["t"])[-1]
        host.heal()
        healed = time.time()
        line.mark("healed")
        up = self.conn(c, pv, True, 120, after=down["t"])
        self.assertIsNotNone(up)
        line.mark("reconnected", up["t"])
        self.check_outage(c, pv, down, up, last, healed, line)
        line.show()


class SharedPort(NetworkTest):
    """Two IOCs on one host: both bind the search port with address reuse, so a broadcast search
    reaches both, a unicast one only one of them; the second takes a free TCP port and announces it
    in its replies. Killing one leaves the other serving."""

    def test_two_iocs_on_one_host(self):
        host = self.rig.add("ioc1")
        first = self.ioc(host, 1, period=0.5).start()
        second = self.ioc(host, 2, period=0.5).start()
        self.assertRegex(second.output(), r"TCP port 5064 is in use")
        pvs = [first.prefix + "ArrayCounter_RBV", second.prefix + "ArrayCounter_RBV"]
        wide = self.client(self.rig.add("cli1"))
        wide.request(op="watch", names=pvs)
        for pv in pvs:
            self.assertIsNotNone(self.conn(wide, pv, True, 60), "%s by broadcast" % pv)

        narrow = self.client(self.rig.add("cli2"), auto="NO", addr_list=host.addr)
        got = [narrow.request(op="connect", names=[pv], timeout=8)["connected"] for pv in pvs]
        self.assertEqual(sum(got), 1, "unicast searches reach exactly one of the two: %s" % got)
        answering = (first, second)[got.index(1)]
        silent = (first, second)[got.index(0)]

        line = Timeline("kill -9 of %s, one of two IOCs on %s, the one that unicast searches reach "
                        "(the %s started)" % (answering.prefix, host.addr,
                                              "second" if answering is second else "first"))
        apv, spv = answering.prefix + "ArrayCounter_RBV", silent.prefix + "ArrayCounter_RBV"
        answering.kill()
        line.mark("IOC killed")
        down = self.conn(wide, apv, False, 30, after=line.t0)
        self.assertIsNotNone(down)
        line.mark("disconnected", down["t"])
        self.assertIsNotNone(self.value(wide, spv, 10, after=down["t"]), "the other IOC kept serving")
        # With the port's other holder gone, unicast searches reach the one left.
        late = self.client(self.rig.add("cli3"), auto="NO", addr_list=host.addr)
        self.assertEqual(late.request(op="connect", names=[spv], timeout=15)["connected"], 1)
        answering.start(60)
        restarted = time.time()
        line.mark("IOC started again")
        up = self.conn(wide, apv, True, 120, after=down["t"])
        self.assertIsNotNone(up, "no reconnection by broadcast")
        line.mark("reconnected", up["t"])
        self.check_outage(wide, apv, down, up, None, restarted - 5, line)
        line.show()


class CaLinks(NetworkTest):
    """An IOC whose records link over Channel Access to four IOCs on three other hosts: for each
    target a calc following its frame counter (CP MS) and an ao writing to a record of it
    (OUT) and processing another (FLNK to .PROC); an EPICS_PV attribute of the linking IOC's frames
    reads one target's record; a CA link to a record of the linking IOC itself goes through its
    own server. The targets meet their faults at once: a 30 s partition of one host; the controls
    link of a two-interface host (its IOC serving only that interface, EPICS_CAS_INTF_ADDR_LIST)
    cut until noticed; one of two IOCs on one host (the shared UDP port) killed with -9 and started
    again while the other serves on. While a target is gone its calc shows LINK/INVALID and a
    write to it is refused with the link alarm; afterwards every link is back by itself, the calc
    follows fresh counts and the writes reach the target again. Prints what the linking IOC saw
    and when."""

    FAULTS = ("partition", "two interfaces", "killed", "its neighbour")

    def until(self, cond, timeout):
        end = time.time() + timeout * SLOW
        while time.time() < end:
            if cond():
                return True
            time.sleep(0.2)
        return cond()

    @staticmethod
    def field(ioc, name):
        """A field as the IOC's dbgf shows it, without quotes."""
        out = ioc.command('dbgf "%s"' % name, expect=r"^DBF_\w+: ")
        value = [l for l in out.splitlines() if re.match(r"^DBF_\w+: ", l)][-1].split(": ", 1)[1]
        return value.strip('"')

    def write(self, k, value):
        """dbpf of the linking IOC's output to target k; its alarm after the processing."""
        self.linker.command('dbpf "%sPush%d" "%s"' % (self.linker.prefix, k, value), expect=r"^DBF_DOUBLE: ")
        return tuple(self.field(self.linker, "%sPush%d.%s" % (self.linker.prefix, k, f)) for f in ("STAT", "SEVR"))

    def pushes_connected(self, k):
        """How many of the output and forward links of the linking IOC's Push<k> are connected."""
        out = self.linker.command('dbcar "%sPush%d" 0' % (self.linker.prefix, k), expect=r"can't read")
        return int(re.search(r"Total 2 CA links; (\d) connected", out).group(1))

    def reaches(self, k, value):
        """A write to target k lands in its Sink and processes its Hits once."""
        target = self.targets[k - 1]
        # Its two channels reconnect each on its own search, not with the calc's.
        self.assertTrue(self.until(lambda: self.pushes_connected(k) == 2, 120),
                        "the links of Push%d did not reconnect" % k)
        hits = float(self.field(target, target.prefix + "Hits"))
        self.assertEqual(self.write(k, value), ("NO_ALARM", "NO_ALARM"), "the write to %s" % self.FAULTS[k - 1])
        self.assertTrue(self.until(lambda: float(self.field(target, target.prefix + "Sink")) == value, 30),
                        "the write did not reach %s" % self.FAULTS[k - 1])
        self.assertTrue(self.until(lambda: float(self.field(target, target.prefix + "Hits")) == hits + 1, 30),
                        "the forward link did not process %s" % self.FAULTS[k - 1])

    def attribute_reads(self, attribute, value):
        """The plugin shows the EPICS_PV attribute of a frame at value."""
        if self.watcher.wait(lambda e: e["ev"] == "value" and e["pv"] == attribute and e["value"] == value, 60):
            return
        seen = self.watcher.events(lambda e: e.get("pv") == attribute and e["ev"] == "value")
        said = [l for l in self.linker.output().splitlines() if "NDAttributes" in l or "CA client" in l]
        self.fail("the EPICS_PV attribute is not %s: it showed %s; the IOC said %s"
                  % (value, [e["value"] for e in seen][-5:], said[-5:]))

    def good(self, k, after, timeout=30):
        return self.watcher.wait(lambda e: e["ev"] == "value" and e["pv"] == self.follow[k - 1]
                                 and e["sev"] == 0 and e["t"] > after, timeout)

    def test_links_through_the_faults_of_a_network(self):
        if os.environ.get("GEMLO_SANITIZED"):
            self.skipTest("a sanitizer build has no Channel Access client: its IOC refuses CA links")
        lone, dual, shared = self.rig.add("ioc1"), self.rig.add("ioc2", camera=True), self.rig.add("ioc3")
        self.targets = [self.ioc(lone, 1, period=0.5),
                        self.ioc(dual, 2, period=0.5, env={"EPICS_CAS_INTF_ADDR_LIST": dual.addr}),
                        self.ioc(shared, 3, period=0.5), self.ioc(shared, 4, period=0.5)]
        # The linking IOC notices a silent circuit as the clients here do.
        linker = self.linker = self.ioc(self.rig.add("ioc4"), 5, period=0.5,
                                        env={"EPICS_CA_CONN_TMO": str(CONN_TMO)})
        L = linker.prefix
        for t in self.targets:
            db = os.path.join(t.dir, "sink.db")
            with open(db, "w") as f:
                f.write('record(ao, "%sSink") {}\nrecord(calc, "%sHits") { field(CALC, "VAL+1") }\n'
                        % (t.prefix, t.prefix))
            t.before_init.append('dbLoadRecords("%s")' % db)
        db = os.path.join(linker.dir, "links.db")
        with open(db, "w") as f:
            for k, t in enumerate(self.targets, 1):
                f.write('record(calc, "%sFollow%d") { field(INPA, "%sArrayCounter_RBV CP MS") field(CALC, "A") }\n'
                        'record(ao, "%sPush%d") { field(OUT, "%sSink") field(FLNK, "%sHits.PROC") }\n'
                        % (L, k, t.prefix, L, k, t.prefix, t.prefix))
            f.write('record(ai, "%sSelf") { field(INP, "%sArrayCounter_RBV CA") field(SCAN, "1 second") }\n'
                    % (L, L))
        adcore = os.path.join(netsupport.TOP, "framework", "ADCore", "Db")
        macros = "P=%s,R=Attr1:,PORT=ATTR1" % L[:-len("cam1:")]
        linker.before_init += [
            'dbLoadRecords("%s")' % db,
            'NDAttrConfigure("ATTR1", 20, 0, "CAM1", 0, 1, 0, 0, 0, 0)',
            'dbLoadRecords("%s/NDArrayBase.template", "%s")' % (adcore, macros),
            'dbLoadRecords("%s/NDPluginBase.template", "%s,NDARRAY_PORT=CAM1,ENABLED=1")' % (adcore, macros),
            'dbLoadRecords("%s/NDAttribute.template", "%s")' % (adcore, macros),
            'dbLoadRecords("%s/NDAttributeN.template", "%s")' % (adcore, macros.replace("Attr1:", "Attr1:1:"))]
        attribute = L[:-len("cam1:")] + "Attr1:1:Value_RBV"
        with open(os.path.join(linker.dir, "remote.xml"), "w") as f:
            f.write('<Attributes>\n  <Attribute name="Remote" type="EPICS_PV" source="%sSink" '
                    'dbrtype="DBR_DOUBLE"/>\n</Attributes>\n' % self.targets[0].prefix)
        for i in self.iocs:
            i.launch()
        for i in self.iocs:
            i.ready(120)
        linker.command('dbpf "%s" "Remote"' % attribute.replace("Value_RBV", "AttrName"), expect=r"^DBF_")
        linker.command('dbpf "%sNDAttributesFile" "remote.xml"' % L, expect=r"^DBF_")
        self.follow = [L + "Follow%d" % k for k in range(1, 5)]
        watcher = self.watcher = self.client(self.rig.add("cli1"))
        watcher.request(op="watch", names=self.follow + [L + "Self", attribute])
        for pv in self.follow + [L + "Self", attribute]:
            self.assertIsNotNone(self.conn(watcher, pv, True, 60), pv)

        # Each calc follows its target's counts without alarm; everything is connected.
        for k in range(1, 5):
            first = self.good(k, 0)
            self.assertIsNotNone(first, "the calc did not follow %s" % self.FAULTS[k - 1])
            nxt = self.good(k, first["t"])
            self.assertIsNotNone(nxt)
            self.assertGreater(nxt["value"], first["value"])
        mine = self.watcher.wait(lambda e: e["ev"] == "value" and e["pv"] == L + "Self" and e["sev"] == 0
                                 and e["value"] > 0, 30)
        self.assertIsNotNone(mine, "the CA link to the linking IOC's own record")
        out = linker.command("dbcar * 2", expect=r"can't read")
        # ADBase's own CP links (AcquireBusy, the pool) are listed too, all connected.
        self.assertRegex(out, r"Total \d+ CA links; (\d+) connected, 0 not connected\.")
        self.assertRegex(out, r"Self\.INP  ==> %sArrayCounter_RBV" % re.escape(L))
        for k, t in enumerate(self.targets, 1):
            self.assertRegex(out, r"Follow%d\.INPA ==> %sArrayCounter_RBV" % (k, re.escape(t.prefix)))
            self.reaches(k, 100 + k)
        # The attribute reads the first target's record into each frame.
        self.reaches(1, 4321.5)
        self.attribute_reads(attribute, 4321.5)

        line = Timeline("faults of the targets at once, as the linking IOC %s on %s saw them "
                        "(EPICS_CA_CONN_TMO=%g)" % (L, linker.host.addr, CONN_TMO))
        before = [self.watcher.events(lambda e, k=k: e["ev"] == "value" and e["pv"] == self.follow[k]
                                      and e["sev"] == 0)[-1] for k in range(4)]
        lone.partition()
        dual.partition()
        killed = self.targets[2]
        killed.kill()
        line.mark("partition of %s, controls link of %s cut, %s killed" % (lone.addr, dual.addr, killed.prefix))
        bad, back = {}, {}

        def lost(k, timeout):
            bad[k] = watcher.wait(lambda e: e["ev"] == "value" and e["pv"] == self.follow[k - 1]
                                  and e["sev"] == 3 and e["t"] > line.t0, timeout)
            self.assertIsNotNone(bad[k], "the calc did not show the link alarm for %s" % self.FAULTS[k - 1])
            line.mark("%s: the calc INVALID" % self.FAULTS[k - 1], bad[k]["t"])
            # The channels of one circuit hear of its loss one after the other.
            self.assertTrue(self.until(lambda: self.pushes_connected(k) == 0, 30))
            self.assertEqual(self.write(k, -1), ("LINK", "INVALID"), "a write to %s while gone" % self.FAULTS[k - 1])

        silent = CONN_TMO + ECHO_TMO + 15
        lost(3, 30)
        back[3] = time.time()  # from here a good value may be a fresh one
        killed.start(60)
        line.mark("killed: IOC started again")
        lost(2, silent)
        dual.heal()
        back[2] = time.time()
        line.mark("two interfaces: healed", back[2])
        lost(1, silent)
        out = linker.command("dbcar * 1", expect=r"can't read")
        self.assertRegex(out, r"Follow1\.INPA --> %sArrayCounter_RBV" % re.escape(self.targets[0].prefix))
        time.sleep(max(0.0, line.t0 + 30 - time.time()))
        lone.heal()
        back[1] = time.time()
        line.mark("partition: healed", back[1])

        for k in (3, 2, 1):
            first = self.good(k, bad[k]["t"], 120)
            self.assertIsNotNone(first, "the link to %s did not reconnect by itself" % self.FAULTS[k - 1])
            line.mark("%s: the calc %s without alarm" % (self.FAULTS[k - 1], first["value"]), first["t"])
            stale = watcher.events(lambda e: e["ev"] == "value" and e["pv"] == self.follow[k - 1]
                                   and e["sev"] == 0 and bad[k]["t"] < e["t"] < back[k])
            self.assertEqual(stale, [], "a value shown as good while %s was gone" % self.FAULTS[k - 1])
            if k != 3:  # a restarted IOC counts from the start again
                self.assertGreater(first["value"], before[k - 1]["value"], "an old count after %s" % self.FAULTS[k - 1])
            nxt = self.good(k, first["t"])
            self.assertIsNotNone(nxt, "the calc stopped following %s" % self.FAULTS[k - 1])
            self.assertGreater(nxt["value"], first["value"])
            self.reaches(k, 200 + k)
        # The neighbour of the killed IOC served on: its calc never lost the link and kept counting.
        self.assertEqual(watcher.events(lambda e: e["ev"] == "value" and e["pv"] == self.follow[3]
                                        and e["t"] > line.t0 and e["sev"] != 0), [])
        self.assertIsNotNone(self.good(4, bad[3]["t"]), "the neighbour's calc stopped")
        self.reaches(4, 204)
        self.reaches(1, 8765.25)
        self.attribute_reads(attribute, 8765.25)
        out = linker.command("dbcar * 2", expect=r"can't read")
        line.mark("dbcar: %s" % re.search(r"Total .*", out).group(0))
        line.show()
        # ADBase's own CP links (AcquireBusy, the pool) are listed too, all connected.
        self.assertRegex(out, r"Total \d+ CA links; (\d+) connected, 0 not connected\.")
        for k, t in enumerate(self.targets, 1):
            self.assertRegex(out, r"Follow%d\.INPA ==> %sArrayCounter_RBV +\(%d, 0\)"
                             % (k, re.escape(t.prefix), 0 if k == 4 else 1))


if __name__ == "__main__":
    skip_without_parts()
    unittest.main()
