"""What a run measures, each figure from the servers under the clients' load: requests per second
and server CPU with keep-alive, new connections per second and their CPU, system calls, idle
memory and idle CPU, heap allocations, the microbenchmark; and the check of --check."""

import json
import os
import resource
import subprocess
import time

from common import (IDLE_CPU_HELD, LOADS, MODES, PIPELINE_DEPTH, RAW, counted, fail,
                    note, on_cpus, pinned, run)
from load import ENDINGS, TOOLS, Clients
from report import ms
from servers import Servers, closes_when_asked, count_lines, exact_responses

# What perf counts besides every system call: those that make up most of a request's, each per
# request in the report's breakdown.
KEEP_ALIVE_CALLS = ["epoll_wait", "epoll_pwait", "epoll_ctl", "io_uring_enter", "recvfrom",
                    "read", "sendto", "sendmsg", "write", "writev", "futex"]
# And of a connection's, where each request comes on a connection of its own.
CONNECTION_CALLS = ["accept", "accept4", "setsockopt", "getsockopt", "shutdown", "close",
                    *KEEP_ALIVE_CALLS]


class Bench:
    def __init__(self, args, scratch):
        self.args = args
        self.mode = MODES.get(args.mode)
        self.scratch = scratch
        self.servers = Servers(args, scratch)
        self.problems = []  # wrk errors and log-line mismatches, printed with the results
        self.clients = Clients(self.servers, self.problems)

    # --- keep-alive load ---

    def throughput(self):
        note(f"== throughput: wrk, {counted(self.clients.wrk_threads, 'thread')} on "
             f"{on_cpus(self.args.client_cpus)}; servers on {on_cpus(self.args.server_cpus)}")
        for server in self.servers.all.values():
            self.clients.wrk(server, LOADS[0], 1, "warm-up")
        results = {}
        for load in LOADS:
            for attempt in range(1, self.mode.runs[load.label] + 1):
                for server in self.servers.all.values():
                    result = self.clients.wrk(server, load, self.mode.seconds,
                                              f"{load.connections}"
                                              f"{'-pipelined' if load.pipelined else ''}"
                                              f"-{attempt}")
                    results.setdefault((load.label, server.name), []).append(result)
                    note(f"  {load.label:>18} connections  {server.name:<11} run {attempt}: "
                         f"{result['rps']:>9,.0f} req/s  p50 {ms(result['p50'])}  "
                         f"p99 {ms(result['p99'])}")
        return results

    # --- a connection per request ---

    def connections(self):
        """Connections per second and server CPU per connection, each close mode in turn; every
        round of runs gives each server one run after another. A server that does not close
        after a response to "Connection: close" is left out of that mode."""
        servers = list(self.servers.all.values())
        closing = [s.name for s in servers if closes_when_asked(s, self.servers)]
        note(f"== new connections: connect_client, one GET /todos each, on "
             f"{on_cpus(self.args.client_cpus)}; servers on {on_cpus(self.args.server_cpus)}")
        for server in servers:
            self.clients.connect(server, "client closes", 8, 0.5, "warm-up")
        results = {}
        for threads in self.mode.connect_clients:
            for ending in ENDINGS:
                for attempt in range(1, self.mode.connect_runs + 1):
                    for server in servers:
                        if ending == "Connection: close" and server.name not in closing:
                            continue
                        result = self.clients.connect(server, ending, threads,
                                                      self.mode.connect_seconds,
                                                      f"{threads}-{ENDINGS[ending]}-{attempt}")
                        results.setdefault((threads, ending, server.name), []).append(result)
                        note(f"  {threads:>4} clients, {ending:<17} {server.name:<16} run "
                             f"{attempt}: {result['rate']:>9,.0f} conn/s  "
                             f"{result['cpu_us']:.2f} µs CPU/conn")
        return {"results": results, "closing": closing}

    # --- system calls ---

    def syscalls(self, server):
        """System calls per request at 64 connections, counted by perf over a window of wrk load;
        the requests are the log writes (standard error) in that same window."""
        seconds = self.mode.syscall_seconds
        self.servers.use(server)
        load = self.clients.wrk_behind(server, 64, seconds + 2)
        return self.count_syscalls(server, load, KEEP_ALIVE_CALLS, f"perf-{server.name}.csv")

    def connection_syscalls(self, server, ending):
        """System calls per connection as syscalls() counts them per request, under
        connect_client's load from the first client count of the mode."""
        seconds = self.mode.syscall_seconds
        self.servers.use(server)
        load = self.clients.connect_behind(server, ending, self.mode.connect_clients[0],
                                           seconds + 2)
        return self.count_syscalls(server, load, CONNECTION_CALLS,
                                   f"perf-connect-{server.name}-{ENDINGS[ending]}.csv")

    def count_syscalls(self, server, load, names, file):
        """Counts the server's system calls with perf over a window once `load` has run a
        second, per log write (one per request) in the same window; then ends the load."""
        seconds = self.mode.syscall_seconds
        events = ["-e", "raw_syscalls:sys_enter",
                  "-e", "syscalls:sys_enter_write", "--filter", "fd == 2",
                  "-e", "syscalls:sys_enter_writev", "--filter", "fd == 2"]
        for name in names:
            events += ["-e", f"syscalls:sys_enter_{name}"]
        out = RAW / file
        try:
            time.sleep(1)
            # perf's own notes on the tracepoints' formats are noise; they are shown only when
            # it fails.
            done = run(pinned(self.args.client_cpus, [
                "perf", "stat", "-x,", "-o", out, *events, "-p", server.process.pid,
                "--", "sleep", seconds]), stderr=subprocess.PIPE, text=True,
                timeout=seconds + 60)
            if done.returncode != 0:
                fail(f"perf stat on {server.name} failed: {done.stderr.strip()}")
        finally:
            self.clients.finish(load, timeout=seconds + 30)
        counts = [int(line.split(",")[0]) for line in out.read_text().splitlines()
                  if line and not line.startswith("#") and line.split(",")[0].isdigit()]
        if len(counts) != 3 + len(names):
            fail(f"unexpected perf output in {out}")
        total, requests = counts[0], counts[1] + counts[2]
        if requests == 0:
            fail(f"perf saw no log writes of {server.name}")
        breakdown = {name: count / requests for name, count in zip(names, counts[3:]) if count}
        return {"per_request": total / requests, "requests": requests, "breakdown": breakdown}

    # --- idle connections ---

    def hold_idle(self, server, count):
        """Opens `count` keep-alive connections with one request each to the server started
        afresh (and asked once, so that what any first request sets up is not counted),
        measures its resident memory while they sit idle, then asks on every one again."""
        self.fresh(server)
        before = server.rss_kib()
        held = self.clients.keep_alive(server, count, 1, count // 20_000 + 1)
        first = held.first(180)
        if not first:
            held.end()
            fail(f"{count} idle connections to {server.name}: the client failed")
        time.sleep(0.5)  # let the server finish with the last answers
        after = server.rss_kib()
        second = held.again(180)
        answered = held.end() and second is not None
        if not answered:
            self.problems.append(f"{server.name}: not every one of {count} idle connections "
                                 f"was answered again ({second})")
        return {"count": count, "before": before, "after": after,
                "per_connection": (after - before) / count, "answered": answered}

    def fresh(self, server):
        self.servers.restart(server)
        problem = exact_responses(server.port, 1)
        if problem:
            self.servers.fail(server, f"answers wrongly: {problem}")

    def idle(self):
        note(f"== idle connections: {self.mode.idle:,} per server")
        results = {}
        for server in self.servers.all.values():
            results[server.name] = self.hold_idle(server, self.mode.idle)
            note(f"  {server.name:<11} {results[server.name]['per_connection']:.3f} KiB/conn")
        return results

    def many_idle(self):
        wanted = self.mode.many_idle
        limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        count = min(wanted, limit - 1_000)
        note(f"== {count:,} idle connections to api-server"
             + (f" ({wanted:,} do not fit the descriptor limit of {limit:,})"
                if count < wanted else ""))
        result = self.hold_idle(self.servers.all["api-server"], count)
        result["wanted"], result["limit"] = wanted, limit
        note(f"  held, {result['per_connection']:.3f} KiB/conn, "
             f"{'all answered again' if result['answered'] else 'NOT all answered again'}")
        return result

    def idle_cpu(self):
        """The CPU each server, started afresh, spends while IDLE_CPU_HELD connections (fewer
        where the descriptor limit says so) sit idle after one request each, as a share of one
        CPU over the mode's window."""
        limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        count = min(IDLE_CPU_HELD, limit - 1_000)
        seconds = self.mode.idle_cpu_seconds
        note(f"== idle CPU: {count:,} idle connections per server for {seconds} s")
        results = {}
        for server in self.servers.all.values():
            self.fresh(server)
            held = self.clients.keep_alive(server, count, 1, count // 20_000 + 1)
            if not held.first(180):
                held.end()
                fail(f"{count} idle connections to {server.name}: the client failed")
            time.sleep(0.5)  # let the server finish with the last answers
            start, cpu = time.monotonic_ns(), server.cpu_ns()
            time.sleep(seconds)
            cpu, took = server.cpu_ns() - cpu, time.monotonic_ns() - start
            if not (held.again(180) and held.end()):
                self.problems.append(f"{server.name}: not every one of {count} idle "
                                     f"connections was answered after the idle CPU window")
            results[server.name] = {"count": count, "seconds": seconds,
                                    "percent": cpu * 100 / took}
            note(f"  {server.name:<16} {results[server.name]['percent']:.3f} % of a CPU")
        return results

    # --- heap allocations ---

    def allocations(self):
        """Allocations per request once api-server is warm: first over the same 64 connections
        making one request at a time, then under 16-deep pipelining from wrk."""
        note("== heap allocations per request (api-server under an allocation counter)")
        api_server = self.servers.all["api-server"]
        self.servers.use(api_server)
        self.servers.processes.stop(api_server.process)
        counter = self.scratch / "allocations"
        env = dict(os.environ, LD_PRELOAD=str(TOOLS / "libcount_alloc.so"),
                   COUNT_ALLOC_FILE=str(counter))
        server = self.servers.start_api_server(env)

        def allocated():
            return int.from_bytes(counter.read_bytes()[:8], "little")

        connections, requests = 64, 500
        server.reset_log()
        client = self.clients.keep_alive(server, connections, requests)
        if not client.first(60):
            fail("the allocation check's client failed")
        start = allocated()
        if not client.again(60):
            fail("the allocation check's client failed")
        sequential = allocated() - start
        client.end()
        lines = count_lines(server.log)
        if lines != 2 * connections * requests:
            self.problems.append(f"api-server logged {lines} lines for "
                                 f"{2 * connections * requests} requests")

        # Counted over a window that opens once wrk's connections are up and warm.
        server.reset_log()
        load = self.clients.wrk_behind(server, LOADS[3].connections, 4, pipelined=True)
        time.sleep(1.5)
        start, first_line = allocated(), count_lines(server.log)
        time.sleep(2)
        allocations, served = allocated() - start, count_lines(server.log) - first_line
        self.clients.finish(load, timeout=30)
        if served == 0:
            fail("api-server served nothing under the allocation counter")
        note(f"  one at a time: {sequential} in {connections * requests:,} requests; "
             f"pipelined: {allocations} in {served:,} requests")
        return {"sequential": sequential / (connections * requests),
                "sequential_count": sequential, "sequential_requests": connections * requests,
                "pipelined": allocations / served, "pipelined_count": allocations,
                "pipelined_requests": served}

    # --- microbenchmark ---

    def micro(self):
        note("== microbenchmark: head parser and response serialiser")
        cpu = min(self.args.server_set)
        out = RAW / "micro_bench.json"
        with open(RAW / "micro_bench.txt", "wb") as console:
            run(pinned(cpu, [TOOLS / "micro_bench", f"--benchmark_out={out}",
                             f"--benchmark_min_time={self.mode.micro_min_time}"]),
                check=True, stdout=console, stderr=console, timeout=120)
        scale = {"ns": 1, "us": 1e3, "ms": 1e6}
        return {b["name"]: b["real_time"] * scale[b["time_unit"]]
                for b in json.loads(out.read_text())["benchmarks"]}

    # --- the check ---

    def check(self):
        server = self.servers.start_api_server()
        connections, requests = 32, 100
        done = run([TOOLS / "keepalive_client", server.port, connections, requests],
                   input=b"go\n", capture_output=True, timeout=60)
        if done.returncode != 0:
            self.servers.fail(server, f"fails the check: {done.stderr.decode().strip()}")
        problem = exact_responses(server.port, PIPELINE_DEPTH)
        if problem:
            self.servers.fail(server, f"fails the check: pipelined requests: {problem}")
        expected = 2 * connections * requests + PIPELINE_DEPTH
        lines = count_lines(server.log)
        if lines != expected:
            self.servers.fail(server, f"fails the check: {lines} log lines for {expected} "
                                      f"requests")
        note(f"check: {expected:,} requests ({connections} connections, and "
             f"{PIPELINE_DEPTH} pipelined), every response exact, {lines:,} log lines")
        # connect_client briefly in each of its modes, so that the figures it gives are of
        # checked answers.
        server.reset_log()
        made = 0
        for ending, name in ENDINGS.items():
            done = run([TOOLS / "connect_client", server.port, 2, 0.2, name],
                       capture_output=True, text=True, timeout=30)
            if done.returncode != 0:
                self.servers.fail(server, f"fails the check: {ending}: {done.stderr.strip()}")
            made += int(done.stdout.split()[0])
        lines = count_lines(server.log)
        if lines != made:
            self.servers.fail(server, f"fails the check: {lines} log lines for {made} new "
                                      f"connections")
        note(f"check: {made:,} new connections, one request each ({', '.join(ENDINGS)}), "
             f"every response exact, {lines:,} log lines")
