"""A small controls network made of network namespaces: a bridge in the caller's namespace and
hosts, each a namespace of its own joined to the bridge by a veth pair, with an address in a
private test range. A host may have a second interface on a second bridge (a camera network), or only that one.

The bridge lives in the namespace the caller runs in, which must itself be a private one (the
tests run under scripts/private-net.sh or tests/ca/netns.sh): it is never attached to a real
interface, so nothing sent on it can leave the machine.

Each host's namespace is held by a `sleep` process made with `unshare --net`; programs run in it
through nsenter, which execs, so a Popen's pid is the program's own (kill -9 reaches it). Teardown
kills every process started here and the holders, which frees the namespaces and their veth
ends; the kernel does the same if the caller dies, since nothing here is bound to a path.

Partitions are nftables rules in the host's own namespace that drop everything on its controls
interface, both ways."""

import atexit
import os
import signal
import subprocess
import time

CONTROLS = "10.77"  # controls network, /16
CAMERAS = "10.78"   # camera network of hosts with two interfaces, /16


def run(*args, check=True):
    r = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(args), r.stdout.strip()))
    return r.stdout


def usable():
    """Why this namespace cannot carry the network, or "" when it can."""
    if os.geteuid() != 0:
        return "needs root (veth pairs and bridges)"
    try:
        links = run("ip", "-o", "link", "show")
    except (OSError, RuntimeError) as e:
        return "no ip command: %s" % e
    # Build only where nothing but loopback (and links of an earlier rig) exists: a bridge here
    # then reaches no real interface.
    names = [l.split(":")[1].strip().split("@")[0] for l in links.splitlines()]
    others = [n for n in names if n != "lo" and not n.startswith(("gnr", "gnc"))]
    if others:
        return "this namespace has interfaces of its own (%s): run it in a private one" % ", ".join(others)
    return ""


def address(net, index):
    """The index-th host address of a /16 (index from 1): 10.77.0.1 ... 10.77.0.250, 10.77.1.1 ..."""
    return "%s.%d.%d" % (net, (index - 1) // 250, (index - 1) % 250 + 1)


class Host:
    def __init__(self, rig, name, index, camera=False, controls=True):
        self.rig = rig
        self.name = name
        self.index = index
        self.addr = address(CONTROLS, index) if controls else None
        self.camera_addr = address(CAMERAS, index) if camera else None
        self.holder = subprocess.Popen(["unshare", "--net", "--", "sleep", "infinity"],
                                       stdin=subprocess.DEVNULL)
        rig.holders.append(self.holder)
        self.ns = "/proc/%d/ns/net" % self.holder.pid
        # unshare has set the namespace up once its child sleeps in it.
        for _ in range(200):
            try:
                if os.readlink(self.ns) != os.readlink("/proc/self/ns/net"):
                    break
            except OSError:
                pass
            time.sleep(0.01)
        self.partitioned = False
        self.sh("ip link set lo up")
        if controls:
            self._link("gnr%d" % index, "eth0", rig.bridge, self.addr)
        if camera:
            self._link("gnc%d" % index, "eth1", rig.camera_bridge(), self.camera_addr)

    def _link(self, outer, inner, bridge, addr):
        run("ip", "link", "add", outer, "type", "veth", "peer", "name", inner + "x%d" % self.index)
        run("ip", "link", "set", inner + "x%d" % self.index, "netns", str(self.holder.pid))
        run("ip", "link", "set", outer, "master", bridge, "up")
        self.sh("ip link set %sx%d name %s && ip addr add %s/16 brd + dev %s && ip link set %s up"
                % (inner, self.index, inner, addr, inner, inner))

    def command(self, argv):
        """argv run inside this host's namespace."""
        return ["nsenter", "--net=" + self.ns, "--"] + list(argv)

    def sh(self, line, check=True):
        return run(*self.command(["sh", "-c", line]), check=check)

    def popen(self, argv, **kw):
        p = subprocess.Popen(self.command(argv), **kw)
        self.rig.procs.append(p)
        return p

    def partition(self):
        """Everything in and out of the controls interface dropped, until heal()."""
        self.sh("nft -f - <<'EOF'\n"
                "table inet gemlo_partition {\n"
                "  chain in { type filter hook input priority 0; policy accept; iifname \"eth0\" drop; }\n"
                "  chain out { type filter hook output priority 0; policy accept; oifname \"eth0\" drop; }\n"
                "}\nEOF")
        self.partitioned = True

    def heal(self):
        self.sh("nft delete table inet gemlo_partition")
        self.partitioned = False

    def counters(self, dev="eth0"):
        """Packets received and sent on an interface of this host."""
        base = "/sys/class/net/%s/statistics/" % dev
        out = self.sh("cat %srx_packets %stx_packets" % (base, base)).split()
        return int(out[0]), int(out[1])


class Rig:
    """The bridge and its hosts; use as a context manager, or call close()."""

    def __init__(self):
        why = usable()
        if why:
            raise RuntimeError("cannot build the test network: " + why)
        self.holders = []
        self.procs = []
        self.hosts = []
        self.bridge = "gnrbr0"
        self._camera_bridge = None
        run("ip", "link", "add", self.bridge, "type", "bridge")
        # No spanning tree and no forwarding delay: hosts talk as soon as their link is up.
        run("ip", "link", "set", self.bridge, "type", "bridge", "stp_state", "0", "forward_delay", "0")
        run("ip", "link", "set", self.bridge, "up")
        atexit.register(self.close)

    def camera_bridge(self):
        if not self._camera_bridge:
            self._camera_bridge = "gncbr0"
            run("ip", "link", "add", self._camera_bridge, "type", "bridge")
            run("ip", "link", "set", self._camera_bridge, "type", "bridge", "stp_state", "0",
                "forward_delay", "0")
            run("ip", "link", "set", self._camera_bridge, "up")
        return self._camera_bridge

    def add(self, name, camera=False, controls=True):
        """A host on the controls network, with an interface on the camera network too if camera;
        only there if not controls."""
        h = Host(self, name, len(self.hosts) + 1, camera, controls)
        self.hosts.append(h)
        return h

    def close(self):
        for p in self.procs + self.holders:
            if p.poll() is None:
                try:
                    p.send_signal(signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for p in self.procs + self.holders:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                pass
            for f in (p.stdin, p.stdout, p.stderr):
                if f:
                    try:
                        f.close()
                    except OSError:
                        pass
        self.procs, self.holders = [], []
        for h in self.hosts:
            if h.addr:
                run("ip", "link", "del", "gnr%d" % h.index, check=False)
            if h.camera_addr:
                run("ip", "link", "del", "gnc%d" % h.index, check=False)
        self.hosts = []
        for b in (self.bridge, self._camera_bridge):
            if b:
                run("ip", "link", "del", b, check=False)
        self._camera_bridge = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
