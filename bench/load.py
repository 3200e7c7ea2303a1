"""The load of a run, from the client CPUs: wrk, and the project's own clients, keepalive_client
(connections held open and checked) and connect_client (a new connection per request)."""

import math
import re
import subprocess

from common import BENCH, BUILD, PIPELINE_DEPTH, RAW, WRK_THREADS, pinned, run
from servers import count_lines, read_line

TOOLS = BUILD / "bench"

# How connect_client ends each connection, by the name its command line takes.
ENDINGS = {"client closes": "close", "client resets": "reset",
           "Connection: close": "server-close"}


class Clients:
    """Starts the clients on the client CPUs; what goes wrong without stopping the run goes to
    `problems`, printed with the results."""

    def __init__(self, servers, problems):
        self.servers = servers
        self.cpus = servers.args.client_cpus
        self.wrk_threads = min(WRK_THREADS, len(servers.args.client_set or ()))
        self.problems = problems

    def wrk(self, server, load, seconds, tag):
        argv = ["wrk", "-t", self.wrk_threads, "-c", load.connections, "-d", f"{seconds}s",
                "--latency"]
        if load.pipelined:
            argv += ["-s", BENCH / "pipeline.lua"]
        argv.append(f"http://127.0.0.1:{server.port}/todos")
        self.servers.use(server)
        server.reset_log()
        cpu = server.cpu_seconds()
        done = run(pinned(self.cpus, argv), capture_output=True, text=True,
                   timeout=seconds + 30)
        cpu = server.cpu_seconds() - cpu
        (RAW / f"wrk-{server.name}-{tag}.txt").write_text(done.stdout + done.stderr)
        result = parse_wrk(done.stdout)
        if done.returncode != 0 or result is None:
            self.servers.fail(server, f"does not serve wrk:\n{done.stdout}{done.stderr}")
        # The log is written before the answer, so every counted answer has its line; requests
        # still in flight when wrk stopped may have theirs too.
        lines = count_lines(server.log)
        in_flight = load.connections * (PIPELINE_DEPTH if load.pipelined else 1)
        if not result["requests"] <= lines <= result["requests"] + 2 * in_flight:
            self.problems.append(f"{server.name}, {load.label} connections: {lines} log lines "
                                 f"for {result['requests']} answers")
        if result["errors"]:
            self.problems.append(f"{server.name}, {load.label} connections: {result['errors']}")
        result["cpu_us"] = cpu * 1e6 / result["requests"] if result["requests"] else math.nan
        return result

    def wrk_behind(self, server, connections, seconds, pipelined=False):
        """wrk started to load `server` while something else is measured; stop it with
        finish()."""
        argv = ["wrk", "-t", self.wrk_threads, "-c", connections, "-d", f"{seconds}s"]
        if pipelined:
            argv += ["-s", BENCH / "pipeline.lua"]
        argv.append(f"http://127.0.0.1:{server.port}/todos")
        return self.servers.processes.start(pinned(self.cpus, argv), stdout=subprocess.DEVNULL)

    def connect(self, server, ending, threads, seconds, tag):
        """connect_client's connections per second and the server's CPU per connection; its
        errors and log lines that do not match its connections are problems of the run."""
        self.servers.use(server)
        server.reset_log()
        cpu = server.cpu_seconds()
        done = run(pinned(self.cpus, [TOOLS / "connect_client", server.port, threads, seconds,
                                      ENDINGS[ending]]),
                   capture_output=True, text=True, timeout=seconds + 30)
        cpu = server.cpu_seconds() - cpu
        (RAW / f"connect-{server.name}-{tag}.txt").write_text(done.stdout + done.stderr)
        found = re.match(r"(\d+) connections, (\d+) errors, ([\d.]+) s", done.stdout)
        if not found:
            self.servers.fail(server, f"does not serve connect_client:\n{done.stdout}"
                                      f"{done.stderr}")
        connections, errors, took = int(found[1]), int(found[2]), float(found[3])
        where = f"{server.name}, {threads} clients, {ending}"
        if errors:
            self.problems.append(f"{where}: {errors} connection errors "
                                 f"({done.stderr.strip()})")
        # Each connection's request is logged before its answer; one cut off by the end of the
        # run may have its line and no count.
        lines = count_lines(server.log)
        if not connections <= lines <= connections + threads:
            self.problems.append(f"{where}: {lines} log lines for {connections} connections")
        return {"rate": connections / took, "connections": connections,
                "cpu_us": cpu * 1e6 / connections if connections else math.nan}

    def connect_behind(self, server, ending, threads, seconds):
        """connect_client started to load `server` while something else is measured."""
        return self.servers.processes.start(
            pinned(self.cpus, [TOOLS / "connect_client", server.port, threads, seconds,
                               ENDINGS[ending]]),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def finish(self, process, timeout):
        process.wait(timeout=timeout)
        self.servers.processes.stop(process)

    def keep_alive(self, server, count, requests, sources=1):
        return KeepAlive(self, server, count, requests, sources)


class KeepAlive:
    """keepalive_client holding `count` connections to a server, each asked `requests` times in
    a round: the first round runs at once, the second on again(), and the connections close on
    end()."""

    def __init__(self, clients, server, count, requests, sources):
        self.clients = clients
        clients.servers.use(server)
        self.process = clients.servers.processes.start(
            pinned(clients.cpus, [TOOLS / "keepalive_client", "--sources", sources,
                                  server.port, count, requests]),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def first(self, timeout):
        """The line of the first round; None where the client failed or took too long."""
        line = read_line(self.process, timeout)
        return line if line and line.startswith("round 1") else None

    def again(self, timeout):
        """Runs the second round; its line, or None where it failed."""
        self.process.stdin.write(b"go\n")
        self.process.stdin.flush()
        line = read_line(self.process, timeout)
        return line if line and line.startswith("round 2") else None

    def end(self):
        """Closes the connections; whether the client ended well."""
        try:
            self.process.stdin.close()
        except BrokenPipeError:  # it has failed and gone
            pass
        status = self.process.wait(timeout=30)
        self.clients.servers.processes.stop(self.process)
        return status == 0


def parse_wrk(text):
    rps = re.search(r"Requests/sec:\s+([\d.]+)", text)
    requests = re.search(r"(\d+) requests in", text)
    if not rps or not requests:
        return None
    unit = {"us": 1e-3, "ms": 1.0, "s": 1e3}
    # wrk sometimes prints a percentile as 0.00us (seen with pipelining): no figure, not zero.
    latency = {p: float(v) * unit[u]
               for p, v, u in re.findall(r"^\s+(50|99)%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
               if float(v) > 0}
    errors = []
    socket_errors = re.search(r"Socket errors: (.*)", text)
    if socket_errors:
        errors.append(f"socket errors: {socket_errors.group(1)}")
    non_2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    if non_2xx:
        errors.append(f"{non_2xx.group(1)} answers not 2xx")
    return {"rps": float(rps.group(1)), "requests": int(requests.group(1)),
            "p50": latency.get("50", math.nan), "p99": latency.get("99", math.nan),
            "errors": "; ".join(errors)}
