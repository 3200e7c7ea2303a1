"""The report of a run: the Markdown tables of latest.md, the targets, and the data and command of
the plot."""

import argparse
import math
import os
import statistics
import time
from dataclasses import dataclass
from pathlib import Path

from common import (EPOLL, FLOORS, IDLE_HELD, LOADS, ROOT, SERVER_CPUS, WRK_THREADS, Mode,
                    counted, on_cpus, run)
from load import ENDINGS


def kilo(value):
    return f"{value / 1000:,.1f}k"


def figure(value, digits=2):
    """A figure of a table; a dash where there is none (wrk gave no percentile)."""
    return "–" if math.isnan(value) else f"{value:.{digits}f}"


def ms(value):
    return "–" if math.isnan(value) else f"{value:.2f} ms"


def na(value):
    return "n/a" if math.isnan(value) else f"{value:.2f}"


def spread(values):
    if len(values) < 2:
        return "1 run"
    return f"±{(max(values) - min(values)) / 2 / statistics.median(values) * 100:.1f} %"


@dataclass
class Report:
    args: argparse.Namespace
    mode: Mode
    wrk_threads: int
    throughput: dict
    syscalls: dict
    idle: dict
    many_idle: dict
    allocations: dict
    micro: dict
    problems: list
    load_average: float
    revision: str
    directory: Path  # where the table, data and plot go
    floors: list     # the reference responders in this run, of FLOORS
    connections: dict         # Bench.connections(): runs by (clients, ending, server)
    connection_syscalls: dict  # by (server, ending)
    idle_cpu: dict

    def servers(self):
        return ["api-server", EPOLL, "nginx", *self.floors]

    def peers(self):
        return [EPOLL, "nginx", *self.floors]

    def row(self, name, cells):
        """A row of the resource table, whose columns are the servers; empty cells for the
        servers `cells` leaves out."""
        return f"| {name} | " + " | ".join(cells.get(s, "") for s in self.servers()) + " |"

    def median(self, label, server, key="rps"):
        values = [r[key] for r in self.throughput[(label, server)] if not math.isnan(r[key])]
        return statistics.median(values) if values else math.nan

    def ratio(self, label, peer, server="api-server", key="rps"):
        """The median of the per-run ratios: each run of `server` is paired with the peer's run
        in the same round, so load from outside that drifts between runs largely cancels."""
        return statistics.median(a[key] / b[key] for a, b in
                                 zip(self.throughput[(label, server)],
                                     self.throughput[(label, peer)]))

    def markdown(self):
        out = []
        machine = cpu_model()
        out.append(f"GET /todos with keep-alive over loopback: {machine}, Linux "
                   f"{os.uname().release}; the servers on {on_cpus(self.args.server_cpus)}, wrk "
                   f"with {counted(self.wrk_threads, 'thread')} on "
                   f"{on_cpus(self.args.client_cpus)}; "
                   f"each request writes one access-log line to /dev/shm. Medians of "
                   f"{max(self.mode.runs.values())} runs of {self.mode.seconds} s "
                   f"(`bench/run --{self.args.mode}`, {time.strftime('%Y-%m-%d')}, "
                   f"{self.revision}, {peer_versions()}, load average "
                   f"{self.load_average:.1f} before it started). " + self.floor_note())
        out.append("")
        servers, peers = self.servers(), self.peers()
        out.append("| Connections | " + " | ".join(servers) + " | " +
                   " | ".join(f"÷ {peer}" for peer in peers) + " | api-server p50 / p99 |")
        out.append("| --- |" + " ---: |" * (len(servers) + len(peers) + 1))
        for load in LOADS:
            cells = []
            for server in servers:
                values = [r["rps"] for r in self.throughput[(load.label, server)]]
                cells.append(f"{kilo(statistics.median(values))} ({spread(values)})")
            cells += [f"{self.ratio(load.label, peer):.2f}" for peer in peers]
            out.append(f"| {load.label} | {' | '.join(cells)} "
                       f"| {figure(self.median(load.label, 'api-server', 'p50'))} / "
                       f"{figure(self.median(load.label, 'api-server', 'p99'))} ms |")
        out.append("")
        out.append("Requests per second; in brackets half the range of the runs. The ratios "
                   "are medians of the ratios within each round of runs, in which the servers "
                   "take their turns one after another." + self.no_percentile_note())
        if self.wrk_threads > 1:
            out[-1] += (f" wrk gives each of its {self.wrk_threads} threads connections ÷ "
                        "threads connections, so it opens " + ", ".join(
                            f"{load.connections // self.wrk_threads * self.wrk_threads:,}"
                            for load in LOADS[:3]) + ".")
        out.append("")
        out.append("| Server CPU per request | " + " | ".join(servers) + " | " +
                   " | ".join(f"÷ {peer}" for peer in peers) + " |")
        out.append("| --- |" + " ---: |" * (len(servers) + len(peers)))
        for load in LOADS:
            cells = [f"{self.median(load.label, server, 'cpu_us'):.2f} µs" for server in servers]
            cells += [f"{self.ratio(load.label, peer, key='cpu_us'):.2f}" for peer in peers]
            out.append(f"| {load.label} | {' | '.join(cells)} |")
        out.append("")
        out.append("CPU time (user and system, all threads; nginx: its workers) the server "
                   "spent during a run, per request answered in it; medians, and medians of "
                   "the ratios within each round.")
        out.append("")
        label = LOADS[2].label
        out.append(f"| At {label} connections | p50 | p99 | p99 ÷ p50 |")
        out.append("| --- | ---: | ---: | ---: |")
        for server in servers:
            p50, p99 = self.median(label, server, "p50"), self.median(label, server, "p99")
            out.append(f"| {server} | {ms(p50)} | {ms(p99)} | {figure(p99 / p50, 1)} |")
        out += self.connection_tables()
        out.append("")
        out.append("| Resource | " + " | ".join(servers) + " |")
        out.append("| --- |" + " ---: |" * len(servers))
        idle = self.idle
        out.append(self.row(f"Memory per idle connection ({self.mode.idle:,} held)",
                            {s: f"{idle[s]['per_connection']:.2f} KiB" for s in servers}))
        if self.many_idle:
            m = self.many_idle
            held = f"{m['count']:,} held, {m['per_connection']:.2f} KiB each, " + (
                "all answered again" if m["answered"] else "NOT all answered again")
            if m["count"] < m["wanted"]:
                held += f" ({m['wanted']:,} exceed this machine's descriptor limit, {m['limit']:,})"
            out.append(self.row("Many idle connections", {"api-server": held}))
        out.append(self.row("System calls per request (64 connections)",
                            {s: f"{c['per_request']:.2f}" for s, c in self.syscalls.items()}))
        clients = self.mode.connect_clients[0]
        out.append(self.row(f"System calls per connection ({clients} clients): " +
                            "; ".join(ENDINGS), {
                                s: "; ".join(self.connection_syscall_cell(s, e) for e in ENDINGS)
                                for s in self.syscalls}))
        held = next(iter(self.idle_cpu.values()))
        out.append(self.row(f"Idle CPU, % of a CPU ({held['count']:,} idle connections, "
                            f"{held['seconds']} s)",
                            {s: f"{c['percent']:.3f} %" for s, c in self.idle_cpu.items()}))
        a = self.allocations
        out.append(self.row("Heap allocations per request, warm: one at a time; 16-deep pipelined",
                            {"api-server": f"{a['sequential']:.4f} ({a['sequential_count']:,} in "
                                           f"{a['sequential_requests']:,}); {a['pipelined']:.4f} "
                                           f"({a['pipelined_count']:,} in "
                                           f"{a['pipelined_requests']:,})"}))
        for name, ns in self.micro.items():
            out.append(self.row(f"`{name}` (micro_bench)", {"api-server": f"{ns:.0f} ns"}))
        out.append("")
        out.append("Idle memory is the growth of the resident set (nginx: its workers) while the "
                   "connections sit idle after one request each, divided by their number (" +
                   ", ".join(f"{name} {i['before']:,} → {i['after']:,} KiB"
                             for name, i in idle.items()) +
                   "); nginx sets up its connection table when it starts, so that part is not "
                   "counted. Each count is held by a server started afresh and asked once first, "
                   "not on top of an earlier count. "
                   "System calls are counted by perf (raw_syscalls:sys_enter) over a window of "
                   "load, per log write in the same window: " + "; ".join(
                       f"{name}: " + ", ".join(f"{call} {n:.2f}" for call, n in
                                               sorted(s["breakdown"].items(),
                                                      key=lambda kv: -kv[1]))
                       for name, s in self.syscalls.items()) + ". " +
                   "Per connection, in the same way, the log writes being one per connection: " +
                   "; ".join(f"{name}, {ending}: " + ", ".join(
                       f"{call} {n:.2f}" for call, n in
                       sorted(s["breakdown"].items(), key=lambda kv: -kv[1]))
                       for (name, ending), s in self.connection_syscalls.items()) + ". "
                   "Idle CPU is the time on a CPU of the server's threads (nginx: its workers) "
                   "while the connections sit idle after one request each, on a server started "
                   "afresh, over the time it was measured.")
        if self.problems:
            out.append("")
            out.append("Findings (wrk errors, log lines that do not match the answers): " + "; ".join(self.problems) + ".")
        out.append("")
        out.append("![Requests per second and server CPU per request: medians of the runs, "
                   "whiskers their range](throughput.svg)")
        out.append("")
        out.append("The plot comes from throughput.dat, by `" + " ".join(
            f'"{part}"' if " " in part else part for part in plot_command(self.directory)) +
                   "`.")
        return "\n".join(out) + "\n"

    def connection_syscall_cell(self, server, ending):
        calls = self.connection_syscalls.get((server, ending))
        return f"{calls['per_request']:.2f}" if calls else "n/a"

    def connection_runs(self, clients, ending, server):
        return self.connections["results"].get((clients, ending, server), [])

    def connection_ratio(self, clients, ending, peer, key="rate"):
        """As ratio(), of the runs of connect_client; NaN where the peer has no runs."""
        pairs = zip(self.connection_runs(clients, ending, "api-server"),
                    self.connection_runs(clients, ending, peer))
        values = [a[key] / b[key] for a, b in pairs]
        return statistics.median(values) if values else math.nan

    def connection_tables(self):
        """Connections per second and server CPU per connection, a row for each client count
        and close mode."""
        servers, peers = self.servers(), self.peers()
        rows = [(clients, ending) for clients in self.mode.connect_clients for ending in ENDINGS]
        out = ["", "| New connections per second | " + " | ".join(servers) + " | " +
               " | ".join(f"÷ {peer}" for peer in peers) + " |",
               "| --- |" + " ---: |" * (len(servers) + len(peers))]
        for clients, ending in rows:
            cells = []
            for server in servers:
                values = [r["rate"] for r in self.connection_runs(clients, ending, server)]
                cells.append(f"{kilo(statistics.median(values))} ({spread(values)})"
                             if values else "n/a")
            cells += [na(self.connection_ratio(clients, ending, peer)) for peer in peers]
            out.append(f"| {clients} clients, {ending} | {' | '.join(cells)} |")
        out.append("")
        missing = [s for s in servers if s not in self.connections["closing"]]
        out.append(f"One GET /todos per connection from connect_client's blocking clients, each "
                   f"a thread making one connection after another, for "
                   f"{self.mode.connect_seconds:g} s a run; medians of "
                   f"{self.mode.connect_runs} runs, in brackets half their range, and medians "
                   f"of the ratios within each round. Client closes: close() after the "
                   f"response; client resets: close() with SO_LINGER 0, so an RST instead of a "
                   f"FIN; Connection: close: the request asks the server to close, and the "
                   f"client closes after the server's FIN." +
                   (f" n/a: {', '.join(missing)} did not close after answering such a request."
                    if missing else ""))
        out.append("")
        out.append("| Server CPU per connection | " + " | ".join(servers) + " | " +
                   " | ".join(f"÷ {peer}" for peer in peers) + " |")
        out.append("| --- |" + " ---: |" * (len(servers) + len(peers)))
        for clients, ending in rows:
            cells = []
            for server in servers:
                values = [r["cpu_us"] for r in self.connection_runs(clients, ending, server)]
                cells.append(f"{statistics.median(values):.2f} µs" if values else "n/a")
            cells += [na(self.connection_ratio(clients, ending, peer, key="cpu_us"))
                      for peer in peers]
            out.append(f"| {clients} clients, {ending} | {' | '.join(cells)} |")
        return out

    def no_percentile_note(self):
        """Says what a dash among the latencies means, where there is one."""
        if not any(math.isnan(self.median(load.label, server, key))
                   for load in LOADS for server in self.servers() for key in ("p50", "p99")):
            return ""
        return (" A dash: wrk gave no figure for that percentile in any of the runs (it "
                "printed 0.00us).")

    def floor_note(self):
        if not self.floors:
            return ("No reference responder was there (../shared/bench/): the comparison is "
                    "against nginx alone.")
        text = {"floor": "floor, a minimal responder on epoll that parses nothing but the "
                         "request line's target",
                "uring-floor": "uring-floor, the same work on io_uring"}
        missing = [f.name for f in FLOORS if f.name not in self.floors]
        return ("The reference responders: " + "; ".join(text[f] for f in self.floors) + "." +
                (f" Left out: {', '.join(missing)}." if missing else ""))

    def unjudged(self):
        """Why the targets of what is measured under wrk's load cannot be judged here, or None
        where they can: they are set for servers on SERVER_CPUS CPUs and wrk with WRK_THREADS
        threads on others, and how a server fares depends on both."""
        servers = len(self.args.server_set)
        if servers == SERVER_CPUS and self.wrk_threads == WRK_THREADS:
            return None
        return (f"the targets of what is measured under wrk's load are set for the servers on "
                f"{SERVER_CPUS} CPUs and wrk with {WRK_THREADS} threads on CPUs of their own, "
                f"and this run had {counted(servers, 'server CPU')} and "
                f"{counted(self.wrk_threads, 'wrk thread')}, so it compares the servers only "
                f"as far as this machine can")

    def targets(self):
        """The targets, each met, MISSED, or n/a where this run cannot tell, and why."""
        # Name, value, bound, whether the value must reach the bound (else stay within it), and
        # why this run cannot judge it, if it cannot: the CPU sets (unjudged()) for what is
        # measured under wrk's load, fewer idle connections than the memory target is set for.
        unjudged = self.unjudged()
        idle_unjudged = None
        if self.mode.idle < IDLE_HELD:
            idle_unjudged = (f"the idle memory target is set for {IDLE_HELD:,} connections held, "
                             f"and this run held {self.mode.idle:,}, over which the memory's "
                             f"page-sized steps weigh more")
        rows = []
        for load in LOADS:
            rows.append((f"{load.label}: ≥ 1.2 × nginx", self.ratio(load.label, "nginx"), 1.2,
                         True, unjudged))
            if "uring-floor" in self.floors:
                rows.append((f"{load.label}: ≥ 0.95 × uring-floor",
                             self.ratio(load.label, "uring-floor"), 0.95, True, unjudged))
                rows.append((f"{load.label}: CPU per request ≤ 1.05 × uring-floor's",
                             self.ratio(load.label, "uring-floor", key="cpu_us"), 1.05, False,
                             unjudged))
        if "floor" in self.floors:
            for load in LOADS[:3]:
                rows.append((f"{load.label}: {EPOLL} ≥ 0.95 × floor",
                             self.ratio(load.label, "floor", server=EPOLL), 0.95, True,
                             unjudged))
        label = LOADS[2].label
        rows.append((f"p99 ≤ 2 × p50 at {label}", self.median(label, "api-server", "p99") /
                     self.median(label, "api-server", "p50"), 2, False, unjudged))
        for name in ("api-server", EPOLL):
            rows.append((f"{name}: idle ≤ 0.1 KiB/conn", self.idle[name]["per_connection"], 0.1,
                         False, idle_unjudged))
        rows.append(("≤ 1.2 system calls/request at 64 connections",
                     self.syscalls["api-server"]["per_request"], 1.2, False, unjudged))
        for clients in self.mode.connect_clients:
            for ending, peer in (("client closes", "uring-floor"), ("client resets", "uring-floor"),
                                 ("Connection: close", "nginx")):
                if peer in self.servers():
                    rows.append((f"{clients} clients, {ending}: ≥ 1.0 × {peer} connections/s",
                                 self.connection_ratio(clients, ending, peer), 1.0, True,
                                 unjudged))
        for ending in ENDINGS:
            calls = self.connection_syscalls.get(("api-server", ending))
            if calls:
                rows.append((f"≤ 2 system calls/connection besides the log write ({ending})",
                             calls["per_request"] - 1, 2, False, unjudged))
        rows.append(("0 allocations/request (one at a time)", self.allocations["sequential"],
                     0, False, None))
        rows.append(("0 allocations/request (pipelined)", self.allocations["pipelined"], 0,
                     False, None))
        text, reasons = ["Targets:"], []
        for name, value, bound, at_least, why_not in rows:
            if math.isnan(value):
                text.append(f"  n/a     {name}: no figure")
                continue
            met = value >= bound if at_least else value <= bound
            verdict = "n/a   " if why_not else "met   " if met else "MISSED"
            if why_not and why_not not in reasons:
                reasons.append(why_not)
            text.append(f"  {verdict}  {name}: {value:.4g}")
        if self.many_idle:
            m = self.many_idle
            verdict = "met   " if m["count"] >= 100_000 and m["answered"] else "MISSED"
            if m["count"] < m["wanted"] and m["answered"]:
                verdict = "n/a   "
                reasons.append(f"this machine's descriptor limit, {m['limit']:,}, lets no more "
                               f"than {m['count']:,} idle connections be held")
            text.append(f"  {verdict}  100,000 idle held and answered: {m['count']:,} held, "
                        f"{'all' if m['answered'] else 'not all'} answered")
        text += [f"  n/a: {reason}." for reason in reasons]
        return "\n".join(text)


def cpu_model():
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return f"{os.cpu_count()} × {line.split(':', 1)[1].strip()}"
    return f"{os.cpu_count()} CPUs"


def git_revision():
    try:
        done = run(["git", "-C", ROOT, "describe", "--always", "--dirty"], capture_output=True,
                   text=True)
    except FileNotFoundError:  # no git on this machine: a copy of the tree, not a checkout
        return "no git revision"
    return done.stdout.strip() or "no git revision"


def peer_versions():
    nginx = run(["nginx", "-v"], capture_output=True, text=True).stderr.strip()
    wrk = run(["wrk", "-v"], capture_output=True, text=True).stdout.split()
    return f"{nginx.rpartition(' ')[2]}, wrk {wrk[1] if len(wrk) > 1 else '?'}"


def write_results(report):
    report.directory.mkdir(exist_ok=True)
    (report.directory / "latest.md").write_text(report.markdown())
    (report.directory / "throughput.dat").write_text(plot_data(report))
    run(plot_command(report.directory), check=True, cwd=ROOT)


def plot_data(report):
    """The figures of plot.gp, in three blocks: requests per second one request at a time, and
    pipelined; server CPU per request. Each block's first line names its columns, the load and
    for each server its median, lowest and highest of the runs, and so the plot's bars."""
    blocks = [("requests per second, one request at a time", LOADS[:3], "rps", "{:.0f}"),
              ("requests per second, pipelined", LOADS[3:], "rps", "{:.0f}"),
              ("server CPU per request, µs", LOADS, "cpu_us", "{:.3f}")]
    text = [f"# bench/run --{report.args.mode}, {report.revision}: the data of plot.gp"]
    for title, loads, key, form in blocks:
        if len(text) > 1:
            text += ["", ""]  # gnuplot's end of a block
        text += [f"# {title}",
                 "load " + " ".join(f"{s} {s}.lowest {s}.highest" for s in report.servers())]
        for load in loads:
            cells = [f'"{load.label}"']
            for server in report.servers():
                values = [r[key] for r in report.throughput[(load.label, server)]
                          if not math.isnan(r[key])]
                cells += [form.format(v) for v in (statistics.median(values), min(values),
                                                   max(values))] if values else ["NaN"] * 3
            text.append(" ".join(cells))
    return "\n".join(text) + "\n"


def plot_command(directory):
    """Plots directory/throughput.dat; run from the top of the tree."""
    where = directory.relative_to(ROOT)
    return ["gnuplot", "-e", f"data='{where}/throughput.dat'; out='{where}/throughput.svg'",
            "bench/plot.gp"]

