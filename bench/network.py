"""The IOC on a network of namespaces (tests/support/netrig.py), for bench/run: each figure beside
a reference taken in the same run. Prints bench/run's rows (@row, @note).

  connect   one client connecting 10,000 channels over 20 IOCs by broadcast search, beside the
            same with a direct address list; then search and beacon datagrams per second per IOC
            at rest, counted by nftables on each IOC host, beside the beacon rate the IOC is set to
  heal      time from the healing of a partition to the first fresh monitor value, and from an
            IOC's restart after 5 s and 60 s down, each beside a new client's time to its first
            value on a healthy network; the healing as a CP link of an IOC on another host saw
            it, beside the client
  monitors  an IOC serving 1,000 monitors at 10 Hz to 10 clients on other hosts: its CPU beside
            the same updates to 10 clients on its own host over loopback

Usage: network.py connect|heal|monitors [--smoke] (needs GEMLO_APP, root, a private namespace)."""

import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "ca"))
import netsupport  # noqa: E402
from netsupport import NetIoc, Client, client_env  # noqa: E402

netrig = netsupport.netrig


def row(name, driver, reference, ratio="-", target="-", met="-"):
    print("@row\t%s\t%s\t%s\t%s\t%s\t%s" % (name, driver, reference, ratio, target, met), flush=True)


def note(text):
    print("@note\t%s" % text, flush=True)


def start_all(iocs, timeout=180):
    for i in iocs:
        i.launch()
    for i in iocs:
        i.ready(timeout)


def counters(host):
    """Search datagrams in and beacons out of a host so far, from its nftables counters."""
    out = host.sh("nft list table inet gemlo_count")
    found = {}
    for line in out.splitlines():
        parts = line.split()
        if "counter" in parts and "comment" in parts:
            found[parts[-1].strip('"')] = int(parts[parts.index("packets") + 1])
    return found.get("search", 0), found.get("beacon", 0)


def count_on(host):
    host.sh("nft -f - <<'EOF'\n"
            "table inet gemlo_count {\n"
            "  chain in { type filter hook input priority 0; udp dport 5064 counter comment \"search\"; }\n"
            "  chain out { type filter hook output priority 0; udp dport 5065 counter comment \"beacon\"; }\n"
            "}\nEOF")


def bench_connect(smoke):
    n_iocs = 4 if smoke else 20
    per_ioc = 10 if smoke else 500
    rounds = 1 if smoke else 3
    rest = 5.0 if smoke else 60.0
    rig = netrig.Rig()
    hosts = [rig.add("ioc%d" % n) for n in range(1, n_iocs + 1)]
    for h in hosts:
        count_on(h)
    iocs = [NetIoc(h, n, period=1.0, counters=per_ioc) for n, h in enumerate(hosts, 1)]
    start_all(iocs)
    booted = time.time()
    names = [i.prefix + "N:Counter%d" % k for k in range(per_ioc) for i in iocs]
    direct = " ".join(h.addr for h in hosts)
    times = {"broadcast": [], "direct": []}
    holder = None
    for r in range(rounds):
        for how, env in (("broadcast", client_env()), ("direct", client_env(addr_list=direct, auto="NO"))):
            c = Client(rig.add("cli-%s-%d" % (how, r)), env)
            got = c.request(op="connect", names=names, timeout=300)
            if got["connected"] != len(names):
                note("%s search: %d of %d channels connected" % (how, got["connected"], len(names)))
            times[how].append(got["seconds"])
            if holder is None and how == "broadcast":
                holder = c  # kept: the client at rest holds its channels
            else:
                c.close()
    b, d = statistics.median(times["broadcast"]), statistics.median(times["direct"])
    row("net-connect %d channels / %d IOCs" % (len(names), n_iocs), "broadcast %.2f s" % b,
        "address list %.2f s" % d, "%.2f" % (b / d if d else float("nan")))
    note("net-connect: median of %d rounds, each a new client process; broadcast %s, list %s s"
         % (rounds, ", ".join("%.2f" % t for t in times["broadcast"]),
            ", ".join("%.2f" % t for t in times["direct"])))

    # At rest: the holder's channels all connected, and a second client looking for one name that
    # no IOC has, as clients left running on a beamline do.
    seeker = Client(rig.add("cli-seeker"), client_env())
    seeker.send(op="watch", names=["NOWHERE:pv"])
    # Past the beacons' start-up burst (the period doubles from 0.02 s up to 15 s, some 20 s).
    time.sleep(5.0 if smoke else max(5.0, booted + 30 - time.time()))
    before = [counters(h) for h in hosts]
    t0 = time.time()
    time.sleep(rest)
    after = [counters(h) for h in hosts]
    secs = time.time() - t0
    searches = statistics.mean((a[0] - b0[0]) / secs for a, b0 in zip(after, before))
    beacons = statistics.mean((a[1] - b0[1]) / secs for a, b0 in zip(after, before))
    period = 15.0
    row("net-rest beacons/s per IOC", "%.3f" % beacons, "%.3f (1/%g s period)" % (1 / period, period),
        "%.2f" % (beacons * period))
    row("net-rest searches/s per IOC", "%.3f" % searches, "-")
    note("net-rest: %.0f s window, %d IOCs, one client holding %d channels and one searching for a "
         "name nobody has, from %.0f s after the IOCs started" % (secs, n_iocs, len(names), t0 - booted))
    seeker.close()
    holder.close()
    for i in iocs:
        i.stop()
    rig.close()


def first_value_after(c, pv, t, timeout):
    return c.wait(lambda e: e["ev"] == "value" and e["pv"] == pv and e["t"] > t and e["ts"] >= t, timeout)


def bench_heal(smoke):
    conn_tmo = 5.0
    hold = 4.0 if smoke else 30.0
    rounds = 1 if smoke else 3
    rig = netrig.Rig()
    host = rig.add("ioc1")
    ioc = NetIoc(host, 1, period=0.1).start()
    pv = ioc.prefix + "ArrayCounter_RBV"
    # An IOC on another host following the counter through a CP link, watched on its own host.
    linker = NetIoc(rig.add("lnk1"), 2, period=1.0, env={"EPICS_CA_CONN_TMO": str(conn_tmo)})
    follow = linker.prefix + "Follow"
    db = os.path.join(linker.dir, "links.db")
    with open(db, "w") as f:
        f.write('record(calc, "%s") { field(INPA, "%s CP MS") field(CALC, "A") }\n' % (follow, pv))
    linker.before_init.append('dbLoadRecords("%s")' % db)
    linker.start()
    local = Client(linker.host, client_env(addr_list="127.0.0.1", auto="NO"))
    local.send(op="watch", names=[follow])
    first_value_after(local, follow, 0, 60)
    heals, fresh, links = [], [], []
    for r in range(rounds):
        t = time.time()
        c = Client(rig.add("cli%d" % r), client_env(conn_tmo=conn_tmo))
        c.send(op="watch", names=[pv])
        ev = first_value_after(c, pv, 0, 60)
        fresh.append(ev["t"] - t)
        host.partition()
        cut = time.time()
        down = c.wait(lambda e: e["ev"] == "conn" and not e["up"], hold)
        time.sleep(max(0.0, cut + hold - time.time()))
        host.heal()
        healed = time.time()
        ev = first_value_after(c, pv, healed, 300)
        heals.append(ev["t"] - healed if ev else float("nan"))
        ev = local.wait(lambda e: e["ev"] == "value" and e["pv"] == follow and e["t"] > healed
                        and e["sev"] == 0, 300)
        links.append(ev["t"] - healed if ev else float("nan"))
        if not down and not smoke:
            note("net-heal round %d: the client saw no disconnection" % r)
        c.close()
    h, f = statistics.median(heals), statistics.median(fresh)
    row("net-heal to first fresh value", "%.2f s" % h, "new client %.2f s" % f, "%.2f" % (h / f))
    note("net-heal: %g s partitions, EPICS_CA_CONN_TMO=%g, monitor at 10 Hz, no CA repeater on the "
         "client host; rounds %s s" % (hold, conn_tmo, ", ".join("%.2f" % x for x in heals)))
    k = statistics.median(links)
    row("net-heal to a CP link's first fresh value", "linking IOC %.2f s" % k, "client %.2f s" % h,
        "%.2f" % (k / h))
    note("net-heal, linking IOC: the same partitions seen by a calc of an IOC on another host, its CP "
         "link through the IOC's own client (EPICS_CA_CONN_TMO=%g); rounds %s s"
         % (conn_tmo, ", ".join("%.2f" % x for x in links)))
    local.close()
    linker.stop()

    # An IOC killed and started again after some time down: with no repeater to pass its beacons
    # on, the client finds it by its own searches, whose interval has grown while it was away.
    restarts = []
    for down_for in ((5.0,) if smoke else (5.0, 60.0)):
        c = Client(rig.add("cli-restart-%g" % down_for), client_env(conn_tmo=conn_tmo))
        c.send(op="watch", names=[pv])
        first_value_after(c, pv, 0, 60)
        ioc.kill()
        killed = time.time()
        c.wait(lambda e: e["ev"] == "conn" and not e["up"], 30)
        time.sleep(max(0.0, killed + down_for - time.time()))
        ioc.start()
        started = time.time()
        ev = first_value_after(c, pv, started, 600)
        restarts.append((down_for, ev["t"] - started if ev else float("nan")))
        c.close()
    for down_for, dt in restarts:
        row("net-restart after %g s down, to first fresh value" % down_for, "%.2f s" % dt,
            "new client %.2f s" % f, "%.2f" % (dt / f))
    ioc.stop()
    rig.close()


def bench_monitors(smoke):
    n_clients, per_client, rate = 10, 100, 10.0
    window = 3.0 if smoke else 20.0
    rig = netrig.Rig()
    host = rig.add("ioc1")
    others = [rig.add("cli%d" % k) for k in range(n_clients)]
    ioc = NetIoc(host, 1, period=1.0 / rate, counters=per_client).start()
    names = [ioc.prefix + "N:Counter%d" % k for k in range(per_client)]
    idle0, t0 = sum(ioc.cpu_seconds()), time.time()
    time.sleep(window)
    idle = (sum(ioc.cpu_seconds()) - idle0) / (time.time() - t0)
    rounds = 1 if smoke else 3
    results = {"network": [], "loopback": []}
    for r in range(rounds):
        for where, hosts, env in (("network", others, client_env()),
                                  ("loopback", [host] * n_clients, client_env(addr_list="127.0.0.1", auto="NO"))):
            clients = [Client(h, env) for h in hosts]
            for c in clients:
                got = c.request(op="subscribe", names=names, timeout=60)
                if got["connected"] != per_client:
                    note("net-monitors %s: %d of %d channels connected" % (where, got["connected"], per_client))
            time.sleep(2.0)
            n0 = sum(c.request(op="count")["n"] for c in clients)
            cpu0, t0 = ioc.cpu_seconds(), time.time()
            time.sleep(window)
            cpu1, t1 = ioc.cpu_seconds(), time.time()
            n = sum(c.request(op="count")["n"] for c in clients) - n0
            user, system = ((b - a) / (t1 - t0) for a, b in zip(cpu0, cpu1))
            results[where].append((user + system, n / (time.time() - t0), user, system))
            for c in clients:
                c.close()

    def median(where):
        return sorted(results[where])[len(results[where]) // 2]

    (nc, nu, nus, nsy), (lc, lu, lus, lsy) = median("network"), median("loopback")
    row("net-monitors 1000 at 10 Hz, IOC CPU", "10 hosts %.1f%%" % (100 * nc), "loopback %.1f%%" % (100 * lc),
        "%.2f" % (nc / lc if lc else float("nan")))
    note("net-monitors: median of %d rounds (network %s%%, loopback %s%%); updates received per second "
         "%.0f over the network, %.0f on loopback (%.0f sent); user/system CPU %.1f/%.1f%% over the "
         "network, %.1f/%.1f%% on loopback (the kernel's sending path is counted to the IOC); the IOC "
         "alone at 10 Hz used %.1f%% of a core; %.0f s windows"
         % (rounds, ", ".join("%.1f" % (100 * x[0]) for x in results["network"]),
            ", ".join("%.1f" % (100 * x[0]) for x in results["loopback"]),
            nu, lu, n_clients * per_client * rate, 100 * nus, 100 * nsy, 100 * lus, 100 * lsy,
            100 * idle, window))
    ioc.stop()
    rig.close()


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in ("connect", "heal", "monitors"):
        print(__doc__, file=sys.stderr)
        return 2
    name, smoke = sys.argv[1], "--smoke" in sys.argv
    why = netrig.usable() or ("" if netsupport.casupport.APP else "GEMLO_APP is not set")
    if why:
        row("net-" + name, "skipped: " + why, "-")
        return 0
    {"connect": bench_connect, "heal": bench_heal, "monitors": bench_monitors}[name](smoke)
    return 0


sys.exit(main())
