"""Measures api-server against nginx and the reference responders ("floors") on loopback.

  bench/run [--quick|--full|--check] [--server-cpus LIST] [--client-cpus LIST]

Installs what it needs, builds api-server optimised, and runs everything inside a network
namespace of its own, so that port 8080 is free whatever else runs on the machine. The servers
share the server CPUs; wrk and the other clients run on the client CPUs. Unless told, the timed
modes take the first two CPUs this process may use for the servers (one where fewer than four are
allowed) and up to nine of the rest for the clients, and say which. Every access-log line goes to
a file in /dev/shm, one write per line.

The reference responders live outside the repository, beside it: the epoll floor in
../shared/bench/floor/ and the io_uring one in ../shared/bench/uring-floor/. Each is measured when
its source is there (the io_uring one also where io_uring works), and otherwise left out with one
line saying so; nginx is always there.

  --quick  (default) under 2 minutes: 2-second runs, three at 64 connections and pipelined,
           one at 256 and 1,024; 2,000 idle connections
  --full   about 10 minutes: five 8-second runs of every load; 10,000 idle connections, and
           100,000 to api-server
  --check  a few seconds: api-server's responses are exact and it logs one line per request;
           nothing is timed or pinned, and it runs on any number of CPUs

Both measuring modes print a Markdown table and write it to latest.md, with the data and the
plot (throughput.dat, throughput.svg) beside it: in bench/results/ for a full run, in bench/out/
for a quick one.

The timed modes need root: perf counts system calls through kernel tracepoints, and the many
idle connections need the descriptor limit raised.
"""

import argparse
import json
import math
import os
import re
import resource
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"
BUILD = ROOT / "build" / "bench-release"
# The same server built with epoll only, measured beside the default build's io_uring loop.
BUILD_EPOLL = ROOT / "build" / "bench-release-epoll"
EPOLL = "api-server-epoll"
RESULTS = BENCH / "results"  # of the last full run
RAW = BENCH / "out"  # raw tool output of the last run, for a closer look; not committed
SHARED_BENCH = ROOT.parent / "shared" / "bench"
IN_NAMESPACE = "API_BENCH_NAMESPACE"

BODY = b'{"message": "GET method for todo requested"}'
API_PORT, NGINX_PORT = 8080, 18080
WRK_THREADS = 9
SERVER_CPUS = 2  # as the published figures were measured
IDLE_HELD = 10_000  # idle connections the memory target is set for
PIPELINE_DEPTH = 16  # as in bench/pipeline.lua


@dataclass
class Floor:
    """A reference responder: a C program outside the repository, built for each run."""
    name: str
    source: Path
    port: int
    libraries: list


FLOORS = [Floor("floor", SHARED_BENCH / "floor" / "floor.c", 18081, []),
          Floor("uring-floor", SHARED_BENCH / "uring-floor" / "uring_floor.c", 18082, ["-luring"])]


@dataclass
class Load:
    label: str
    connections: int
    pipelined: bool = False


LOADS = [Load("64", 64), Load("256", 256), Load("1,024", 1024),
         Load(f"64 × {PIPELINE_DEPTH} pipelined", 64, True)]


@dataclass
class Mode:
    seconds: int                 # one wrk run
    runs: dict                   # load label -> runs
    idle: int                    # idle connections held per server
    many_idle: int               # idle connections held by api-server alone; 0: not measured
    syscall_seconds: int
    micro_min_time: float


MODES = {
    "quick": Mode(2, {"64": 3, "256": 1, "1,024": 1, LOADS[3].label: 3}, 2_000, 0, 1, 0.1),
    # Five rounds: on a shared machine single runs spread by several per cent, and the median of
    # five moves less than that of three.
    "full": Mode(8, {load.label: 5 for load in LOADS}, IDLE_HELD, 100_000, 3, 0.5),
}


def fail(text):
    sys.exit(f"bench/run: {text}")


def note(text):
    print(text, flush=True)


def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        if not low.isdigit() or (high and not high.isdigit()):
            fail(f"bad CPU list: {text}")
        cpus.update(range(int(low), int(high or low) + 1))
    return cpus


def cpu_list(cpus):
    """The set as taskset writes it: 0-1,4,6-8."""
    ranges, ordered = [], sorted(cpus)
    for cpu in ordered:
        if ranges and cpu == ranges[-1][1] + 1:
            ranges[-1][1] = cpu
        else:
            ranges.append([cpu, cpu])
    return ",".join(f"{low}" if low == high else f"{low}-{high}" for low, high in ranges)


def choose_cpus(args, announce):
    """The server and client CPU sets of a timed mode: those given, the rest from the CPUs this
    process may use."""
    allowed = os.sched_getaffinity(0)
    given = {}
    for name, text in (("server", args.server_cpus), ("client", args.client_cpus)):
        if text is not None:
            given[name] = parse_cpus(text)
            if not given[name] <= allowed:
                fail(f"{name} CPUs {cpu_list(given[name] - allowed)} are not available (this "
                     f"process may use {cpu_list(allowed)})")
    if "server" in given and "client" in given and given["server"] & given["client"]:
        fail("the server and client CPU sets overlap")
    free = sorted(allowed - given.get("server", set()) - given.get("client", set()))
    if "server" not in given:
        # Two for the servers, unless that would leave the clients fewer than two.
        count = SERVER_CPUS if len(free) - SERVER_CPUS >= 2 or "client" in given else 1
        given["server"] = set(free[:count])
        free = free[count:]
    if "client" not in given:
        given["client"] = set(free[:WRK_THREADS])
    if not given["server"] or not given["client"]:
        fail(f"the servers and the clients need CPUs of their own, at least one each; this "
             f"process may use {cpu_list(allowed)}")
    args.server_set, args.client_set = given["server"], given["client"]
    args.server_cpus, args.client_cpus = cpu_list(args.server_set), cpu_list(args.client_set)
    if not announce:
        return
    note(f"CPUs: servers on {args.server_cpus}, clients on {args.client_cpus}, of the "
         f"{len(allowed)} this process may use ({cpu_list(allowed)}); --server-cpus and "
         f"--client-cpus choose others")


def parse_args():
    parser = argparse.ArgumentParser(prog="bench/run", description=__doc__.split("\n")[0])
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--quick", dest="mode", action="store_const", const="quick")
    group.add_argument("--full", dest="mode", action="store_const", const="full")
    group.add_argument("--check", dest="mode", action="store_const", const="check")
    parser.add_argument("--server-cpus", metavar="LIST",
                        help="CPUs of the servers in a timed mode, e.g. 0-1 (--check ignores it)")
    parser.add_argument("--client-cpus", metavar="LIST",
                        help="CPUs of wrk and the other clients in a timed mode, e.g. 2-10")
    args = parser.parse_args()
    args.mode = args.mode or "quick"
    return args


# --- outside the namespace: packages, build, then re-run inside ---

def prepare(args):
    run([ROOT / "scripts" / "deps.sh", "test" if args.mode == "check" else "bench"],
        check=True)
    # CI sets WARNINGS_AS_ERRORS, as for its other builds.
    run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
         "-DBUILD_BENCHMARKS=ON",
         f"-DCMAKE_COMPILE_WARNING_AS_ERROR={os.environ.get('WARNINGS_AS_ERRORS', '')}"],
        check=True, stdout=subprocess.DEVNULL)
    targets = ["api-server", "keepalive_client"]
    if args.mode != "check":
        targets += ["count_alloc", "micro_bench"]
    run(["cmake", "--build", BUILD, "-j", len(os.sched_getaffinity(0)), "--target", *targets],
        check=True, stdout=subprocess.DEVNULL)
    if args.mode != "check":
        run(["cmake", "-S", ROOT, "-B", BUILD_EPOLL, "-DCMAKE_BUILD_TYPE=Release",
             "-DBUILD_TESTING=OFF", "-DHTTP_IO_URING=OFF"], check=True, stdout=subprocess.DEVNULL)
        run(["cmake", "--build", BUILD_EPOLL, "-j", len(os.sched_getaffinity(0)), "--target",
             "api-server"], check=True, stdout=subprocess.DEVNULL)
        build_floors()


def build_floors():
    """Builds each reference responder whose source is there; says which are left out."""
    BUILD.mkdir(parents=True, exist_ok=True)
    for floor in FLOORS:
        (BUILD / floor.name).unlink(missing_ok=True)  # of an earlier run
    if not SHARED_BENCH.is_dir():
        note(f"{SHARED_BENCH} is not there, so the reference responders are left out: the "
             f"comparison is against nginx alone")
        return
    for floor in FLOORS:
        if not floor.source.is_file():
            note(f"{floor.name}: {floor.source} is not there, so it is left out")
            continue
        done = run(["gcc", "-O2", "-pthread", "-o", BUILD / floor.name, floor.source,
                    *floor.libraries], capture_output=True, text=True)
        if done.returncode != 0:
            first = (done.stderr.strip().splitlines() or ["no message"])[0]
            note(f"{floor.name}: does not build here ({first}), so it is left out")


def namespace_command(args):
    """The unshare command that gives this run a network namespace of its own. Where none can be
    made the check runs on the host's port, and first makes sure that the port is free, so that
    it need not build to find out."""
    # Root needs no user namespace; without one, perf may read the kernel's tracepoints.
    unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
    if run([*unshare, "true"], stderr=subprocess.DEVNULL).returncode == 0:
        return unshare
    if args.mode != "check":
        fail(f"cannot make a network namespace ({' '.join(unshare)})")
    if port_taken(API_PORT):
        fail(f"port {API_PORT} is in use and no private network namespace can be made "
             f"({' '.join(unshare)} fails), so api-server cannot start here; stop what listens "
             f"on {API_PORT} (ss -ltnp 'sport = :{API_PORT}' shows it) or allow unprivileged "
             f"user namespaces")
    note(f"note: no private network namespace here; the check uses the host's port {API_PORT}")
    return None


def port_taken(port):
    """Whether the port cannot be had, tried as api-server binds it: every address, dual-stack
    where IPv6 is there, with SO_REUSEADDR."""
    try:
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        address = ("::", port)
    except OSError:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        address = ("0.0.0.0", port)
    with s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(address)
        except OSError:
            return True
    return False


def enter_namespace(args, unshare):
    """Runs this program again inside the namespace, or marks the run as one on the host."""
    if unshare is None:
        os.environ[IN_NAMESPACE] = "host"
        return
    env = dict(os.environ, **{IN_NAMESPACE: "1"})
    argv = [f"--{args.mode}"]
    if args.mode != "check":
        # The CPU sets as chosen here, so that the run inside uses them and does not choose again.
        argv += ["--server-cpus", args.server_cpus, "--client-cpus", args.client_cpus]
    os.execvpe(unshare[0], [*unshare, sys.executable, __file__, *argv], env)


# --- processes ---

class Processes:
    """Everything this run starts, stopped by PID when it ends."""

    def __init__(self):
        self.running = []

    def start(self, argv, **kwargs):
        process = subprocess.Popen([str(a) for a in argv], **kwargs)
        self.running.append(process)
        return process

    def stop(self, process):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if process in self.running:
            self.running.remove(process)

    def stop_all(self):
        for process in reversed(list(self.running)):
            self.stop(process)


def pinned(cpus, argv):
    """argv to run on the CPUs `cpus`; as it is where there are none to keep to (--check)."""
    return ["taskset", "-c", cpus, *argv] if cpus else argv


def run(argv, **kwargs):
    return subprocess.run([str(a) for a in argv], **kwargs)


def read_line(process, timeout):
    """One line of the process's output, or None when it ends or the time is up."""
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        if not selector.select(timeout):
            return None
    line = process.stdout.readline()
    return line.decode().strip() if line else None


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    """User and system time of a process and all its threads so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def count_lines(path):
    with open(path, "rb") as f:
        return sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))


# --- the servers ---

@dataclass
class Server:
    name: str
    port: int
    log: Path
    errors: Path = None  # where it tells why it failed, when that is not its log
    process: subprocess.Popen = None

    def memory_pids(self):
        """The processes that hold connections: nginx's workers, the others themselves."""
        pid = self.process.pid
        if self.name != "nginx":
            return [pid]
        children = Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
        return [int(child) for child in children]

    def rss_kib(self):
        return sum(rss_kib(pid) for pid in self.memory_pids())

    def cpu_seconds(self):
        return sum(cpu_seconds(pid) for pid in self.memory_pids())

    def reset_log(self):
        os.truncate(self.log, 0)

    def ended(self, when):
        """None while the process runs; else how it ended, `when`, and the last line it wrote
        where it tells its errors."""
        status = self.process.poll()
        if status is None:
            return None
        how = (f"was killed by {signal.Signals(-status).name}" if status < 0
               else f"exited with status {status}")
        told = last_line(self.errors or self.log)
        return f"{how} {when}" + (f": {told}" if told else "")


def last_line(path):
    """The last line of a file that may be long, such as an access log."""
    with open(path, "rb") as f:
        f.seek(max(0, f.seek(0, os.SEEK_END) - 4096))
        lines = f.read().decode(errors="replace").strip().splitlines()
    return lines[-1] if lines else ""


def nginx_config(scratch, log, nofile, workers):
    # A worker per server CPU, every connection kept alive however many requests it makes, and
    # one unbuffered log line per request: the same work as the other two servers.
    return f"""
worker_processes {workers};
worker_rlimit_nofile {nofile};
daemon off;
pid {scratch}/nginx.pid;
events {{ worker_connections {nofile - 100}; }}
http {{
    log_format bench '$time_local $request_uri';
    access_log {log} bench;
    keepalive_requests 1000000000;
    server_tokens off;
    client_body_temp_path {scratch}/nginx-body;
    proxy_temp_path {scratch}/nginx-proxy;
    fastcgi_temp_path {scratch}/nginx-fastcgi;
    uwsgi_temp_path {scratch}/nginx-uwsgi;
    scgi_temp_path {scratch}/nginx-scgi;
    server {{
        listen 127.0.0.1:{NGINX_PORT} reuseport backlog=4096;
        location = /todos {{
            default_type application/json;
            return 200 '{BODY.decode()}';
        }}
    }}
}}
"""


def listening(server, timeout=10):
    """None once the server's own process listens on its port, else what went wrong. Another
    program that holds the port does not count: only a socket of the server's will do."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        problem = server.ended(f"before it listened on port {server.port}")
        if problem:
            return problem
        if listens(server.process.pid, server.port):
            return None
        time.sleep(0.05)
    return f"does not listen on port {server.port} after {timeout} s"


def listens(pid, port):
    """Whether process `pid` holds a TCP socket that listens on `port`, by its network
    namespace's socket table and its descriptors."""
    try:
        sockets = set()
        for table in ("tcp", "tcp6"):
            for line in Path(f"/proc/{pid}/net/{table}").read_text().splitlines()[1:]:
                fields = line.split()
                # The local address as hex ADDRESS:PORT, the state (0A: listening), the inode.
                if fields[3] == "0A" and int(fields[1].rpartition(":")[2], 16) == port:
                    sockets.add(f"socket:[{fields[9]}]")
        return bool(sockets) and any(os.readlink(fd) in sockets
                                     for fd in Path(f"/proc/{pid}/fd").iterdir())
    except OSError:  # the process has just ended, or a descriptor closed while read
        return False


def wait_for_port(server, timeout=10):
    problem = listening(server, timeout)
    if problem:
        fail(f"{server.name} {problem}")


def exact_responses(port, count):
    """Sends `count` pipelined GET /todos in one write and checks every answer byte for byte."""
    try:
        return exchange_exact(port, count)
    except OSError as error:
        return f"the connection failed: {error}"


def exchange_exact(port, count):
    request = f"GET /todos HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(request * count)
        data = b""
        for _ in range(count):
            while b"\r\n\r\n" not in data:
                chunk = s.recv(65536)
                if not chunk:
                    return "the connection closed early"
                data += chunk
            head, _, data = data.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            fields = {k.strip().lower(): v.strip()
                      for k, _, v in (line.partition(":") for line in lines[1:])}
            if lines[0] != "HTTP/1.1 200 OK" or fields.get("content-type") != "application/json" \
                    or fields.get("content-length") != str(len(BODY)):
                return f"unexpected head:\n{head.decode('latin-1')}"
            while len(data) < len(BODY):
                chunk = s.recv(65536)
                if not chunk:
                    return "the connection closed inside a body"
                data += chunk
            if data[:len(BODY)] != BODY:
                return f"unexpected body: {data[:len(BODY)]!r}"
            data = data[len(BODY):]
        if data:
            return f"bytes after the last response: {data!r}"
    return None


class Bench:
    def __init__(self, args, scratch):
        self.args = args
        self.mode = MODES.get(args.mode)
        self.scratch = scratch
        self.processes = Processes()
        self.servers = {}
        self.client_cpus = args.client_cpus
        self.wrk_threads = min(WRK_THREADS, len(args.client_set or ()))
        self.problems = []  # wrk errors and log-line mismatches, printed with the results
        self.tools = BUILD / "bench"

    def start_api_server(self, env=None, name="api-server"):
        """Starts a build of api-server; both listen on its one port, so the other one stops."""
        for other in (self.servers.get(n) for n in ("api-server", EPOLL) if n != name):
            if other is not None and other.process is not None:
                self.processes.stop(other.process)
                other.process = None
        server = self.servers.get(name) or Server(name, API_PORT,
                                                  self.scratch / f"{name}.log")
        server.log.touch()
        build = BUILD_EPOLL if name == EPOLL else BUILD
        # Appending, so that truncating the log between runs starts it afresh.
        server.process = self.processes.start(
            pinned(self.args.server_cpus, [build / "bin" / "api-server"]),
            cwd=self.scratch, stdout=subprocess.DEVNULL, stderr=open(server.log, "ab"),
            env=env)
        wait_for_port(server)
        self.servers[name] = server
        return server

    def use(self, server):
        """Makes sure `server` runs: of the two builds of api-server one runs at a time."""
        if server.process is None:
            self.start_api_server(name=server.name)

    def start_servers(self):
        self.start_api_server(name=EPOLL)
        self.start_api_server()
        nginx_log = self.scratch / "nginx.log"
        nginx_log.touch()
        config = self.scratch / "nginx.conf"
        nofile = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        config.write_text(nginx_config(self.scratch, nginx_log, nofile,
                                       len(self.args.server_set)))
        nginx = shutil.which("nginx", path=os.environ.get("PATH", "") + ":/usr/sbin")
        if not nginx:
            fail("nginx is not installed")
        server = Server("nginx", NGINX_PORT, nginx_log, self.scratch / "nginx-error.log")
        server.errors.touch()
        server.process = self.processes.start(
            pinned(self.args.server_cpus, [nginx, "-p", self.scratch, "-c", config,
                                           "-e", server.errors]),
            stdout=subprocess.DEVNULL)
        wait_for_port(server)
        self.servers["nginx"] = server

        for floor in FLOORS:
            self.start_floor(floor)

        for server in self.servers.values():
            self.use(server)
            problem = exact_responses(server.port, PIPELINE_DEPTH)
            if problem:
                self.fail(server, f"answers wrongly: {problem}")

    def start_floor(self, floor):
        """Starts a reference responder that prepare() built; one that cannot run here (io_uring
        refused, say) is left out with a line saying why."""
        program = BUILD / floor.name
        if not program.exists():
            return
        server = Server(floor.name, floor.port, self.scratch / f"{floor.name}.log")
        server.log.touch()
        # Its standard error is its access log, and so also where a failure to start is told.
        server.process = self.processes.start(
            pinned(self.args.server_cpus, [program, floor.port, len(self.args.server_set)]),
            stdout=subprocess.DEVNULL, stderr=open(server.log, "ab"))
        problem = listening(server)
        if problem:
            self.processes.stop(server.process)
            note(f"{floor.name}: does not run here ({floor.name} {problem}), so it is left out")
            return
        self.servers[floor.name] = server

    def fail(self, server, problem):
        """Stops the run over a problem with `server`; where it has exited, that comes first."""
        fail(f"{server.name} {server.ended('during the run') or problem}")

    def floors(self):
        """The names of the reference responders in this run."""
        return [floor.name for floor in FLOORS if floor.name in self.servers]

    # --- wrk ---

    def wrk(self, server, load, seconds, tag):
        argv = ["wrk", "-t", self.wrk_threads, "-c", load.connections, "-d", f"{seconds}s",
                "--latency"]
        if load.pipelined:
            argv += ["-s", BENCH / "pipeline.lua"]
        argv.append(f"http://127.0.0.1:{server.port}/todos")
        self.use(server)
        server.reset_log()
        cpu = server.cpu_seconds()
        done = run(pinned(self.client_cpus, argv), capture_output=True, text=True,
                   timeout=seconds + 30)
        cpu = server.cpu_seconds() - cpu
        (RAW / f"wrk-{server.name}-{tag}.txt").write_text(done.stdout + done.stderr)
        result = parse_wrk(done.stdout)
        if done.returncode != 0 or result is None:
            self.fail(server, f"does not serve wrk:\n{done.stdout}{done.stderr}")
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

    def throughput(self):
        note(f"== throughput: wrk, {counted(self.wrk_threads, 'thread')} on CPUs "
             f"{self.client_cpus}; servers on CPUs {self.args.server_cpus}")
        for server in self.servers.values():
            self.wrk(server, LOADS[0], 1, "warm-up")
        results = {}
        for load in LOADS:
            for attempt in range(1, self.mode.runs[load.label] + 1):
                for server in self.servers.values():
                    result = self.wrk(server, load, self.mode.seconds, f"{load.connections}"
                                      f"{'-pipelined' if load.pipelined else ''}-{attempt}")
                    results.setdefault((load.label, server.name), []).append(result)
                    note(f"  {load.label:>18} connections  {server.name:<11} run {attempt}: "
                         f"{result['rps']:>9,.0f} req/s  p50 {ms(result['p50'])}  "
                         f"p99 {ms(result['p99'])}")
        return results

    # --- system calls ---

    def syscalls(self, server):
        """System calls per request at 64 connections, counted by perf over a window of wrk load;
        the requests are the log writes (standard error) in that same window."""
        seconds = self.mode.syscall_seconds
        self.use(server)
        names = ["epoll_wait", "epoll_pwait", "epoll_ctl", "io_uring_enter", "recvfrom", "read",
                 "sendto", "sendmsg", "write", "writev", "futex"]
        events = ["-e", "raw_syscalls:sys_enter",
                  "-e", "syscalls:sys_enter_write", "--filter", "fd == 2",
                  "-e", "syscalls:sys_enter_writev", "--filter", "fd == 2"]
        for name in names:
            events += ["-e", f"syscalls:sys_enter_{name}"]
        out = RAW / f"perf-{server.name}.csv"
        load = self.processes.start(pinned(self.client_cpus, [
            "wrk", "-t", self.wrk_threads, "-c", "64", "-d", f"{seconds + 2}s",
            f"http://127.0.0.1:{server.port}/todos"]), stdout=subprocess.DEVNULL)
        try:
            time.sleep(1)
            # perf's own notes on the tracepoints' formats are noise; they are shown only when
            # it fails.
            done = run(pinned(self.client_cpus, [
                "perf", "stat", "-x,", "-o", out, *events, "-p", server.process.pid,
                "--", "sleep", seconds]), stderr=subprocess.PIPE, text=True,
                timeout=seconds + 60)
            if done.returncode != 0:
                fail(f"perf stat on {server.name} failed: {done.stderr.strip()}")
        finally:
            load.wait(timeout=seconds + 30)
            self.processes.stop(load)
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
        """Opens `count` keep-alive connections with one request each, measures the resident
        memory of the server while they sit idle, then asks on every one again."""
        self.use(server)
        before = server.rss_kib()
        sources = count // 20_000 + 1
        client = self.processes.start(
            pinned(self.client_cpus, [self.tools / "keepalive_client", "--sources", sources,
                                      server.port, count, 1]),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        first = read_line(client, 180)
        if not first or not first.startswith("round 1"):
            client.wait(timeout=10)
            fail(f"{count} idle connections to {server.name}: the client failed ({first})")
        time.sleep(0.5)  # let the server finish with the last answers
        after = server.rss_kib()
        client.stdin.write(b"go\n")
        client.stdin.flush()
        second = read_line(client, 180)
        client.stdin.close()
        status = client.wait(timeout=30)
        self.processes.stop(client)
        answered = status == 0 and second is not None and second.startswith("round 2")
        if not answered:
            self.problems.append(f"{server.name}: not every one of {count} idle connections "
                                 f"was answered again ({second})")
        return {"count": count, "before": before, "after": after,
                "per_connection": (after - before) / count, "answered": answered}

    def idle(self):
        note(f"== idle connections: {self.mode.idle:,} per server")
        results = {}
        for server in self.servers.values():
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
        result = self.hold_idle(self.servers["api-server"], count)
        result["wanted"], result["limit"] = wanted, limit
        note(f"  held, {result['per_connection']:.3f} KiB/conn, "
             f"{'all answered again' if result['answered'] else 'NOT all answered again'}")
        return result

    # --- heap allocations ---

    def allocations(self):
        """Allocations per request once api-server is warm: first over the same 64 connections
        making one request at a time, then under 16-deep pipelining from wrk."""
        note("== heap allocations per request (api-server under an allocation counter)")
        self.use(self.servers["api-server"])
        self.processes.stop(self.servers["api-server"].process)
        counter = self.scratch / "allocations"
        env = dict(os.environ, LD_PRELOAD=str(self.tools / "libcount_alloc.so"),
                   COUNT_ALLOC_FILE=str(counter))
        server = self.start_api_server(env)

        def allocated():
            return int.from_bytes(counter.read_bytes()[:8], "little")

        connections, requests = 64, 500
        server.reset_log()
        client = self.processes.start(
            pinned(self.client_cpus, [self.tools / "keepalive_client", server.port,
                                      connections, requests]),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        if not (read_line(client, 60) or "").startswith("round 1"):
            fail("the allocation check's client failed")
        start = allocated()
        client.stdin.write(b"go\n")
        client.stdin.flush()
        if not (read_line(client, 60) or "").startswith("round 2"):
            fail("the allocation check's client failed")
        sequential = allocated() - start
        client.stdin.close()
        client.wait(timeout=30)
        self.processes.stop(client)
        lines = count_lines(server.log)
        if lines != 2 * connections * requests:
            self.problems.append(f"api-server logged {lines} lines for "
                                 f"{2 * connections * requests} requests")

        # Counted over a window that opens once wrk's connections are up and warm.
        server.reset_log()
        load = self.processes.start(pinned(self.client_cpus, [
            "wrk", "-t", self.wrk_threads, "-c", LOADS[3].connections, "-d", "4s",
            "-s", BENCH / "pipeline.lua", f"http://127.0.0.1:{server.port}/todos"]),
            stdout=subprocess.DEVNULL)
        time.sleep(1.5)
        start, first_line = allocated(), count_lines(server.log)
        time.sleep(2)
        allocations, served = allocated() - start, count_lines(server.log) - first_line
        load.wait(timeout=30)
        self.processes.stop(load)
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
            run(pinned(cpu, [self.tools / "micro_bench", f"--benchmark_out={out}",
                             f"--benchmark_min_time={self.mode.micro_min_time}"]),
                check=True, stdout=console, stderr=console, timeout=120)
        scale = {"ns": 1, "us": 1e3, "ms": 1e6}
        return {b["name"]: b["real_time"] * scale[b["time_unit"]]
                for b in json.loads(out.read_text())["benchmarks"]}

    # --- the check ---

    def check(self):
        server = self.start_api_server()
        connections, requests = 32, 100
        done = run([self.tools / "keepalive_client", server.port, connections, requests],
                   input=b"go\n", capture_output=True, timeout=60)
        if done.returncode != 0:
            self.fail(server, f"fails the check: {done.stderr.decode().strip()}")
        problem = exact_responses(server.port, PIPELINE_DEPTH)
        if problem:
            self.fail(server, f"fails the check: pipelined requests: {problem}")
        expected = 2 * connections * requests + PIPELINE_DEPTH
        lines = count_lines(server.log)
        if lines != expected:
            self.fail(server, f"fails the check: {lines} log lines for {expected} requests")
        note(f"check: {expected:,} requests ({connections} connections, and "
             f"{PIPELINE_DEPTH} pipelined), every response exact, {lines:,} log lines")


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


# --- the report ---

def kilo(value):
    return f"{value / 1000:,.1f}k"


def counted(count, thing):
    return f"{count:,} {thing}{'' if count == 1 else 's'}"


def figure(value, digits=2):
    """A figure of a table; a dash where there is none (wrk gave no percentile)."""
    return "–" if math.isnan(value) else f"{value:.{digits}f}"


def ms(value):
    return "–" if math.isnan(value) else f"{value:.2f} ms"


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
                   f"{os.uname().release}; the servers on CPUs {self.args.server_cpus}, wrk with "
                   f"{counted(self.wrk_threads, 'thread')} on CPUs {self.args.client_cpus}; "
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
                   "counted. "
                   "System calls are counted by perf (raw_syscalls:sys_enter) over a window of "
                   "load, per log write in the same window: " + "; ".join(
                       f"{name}: " + ", ".join(f"{call} {n:.2f}" for call, n in
                                               sorted(s["breakdown"].items(),
                                                      key=lambda kv: -kv[1]))
                       for name, s in self.syscalls.items()) + ".")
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


def measure(args, scratch):
    bench = Bench(args, scratch)
    try:
        if args.mode == "check":
            bench.check()
            return
        started = time.monotonic()
        load_average, revision = os.getloadavg()[0], git_revision()
        bench.start_servers()
        # Memory first, while no earlier load has left the servers' heaps grown.
        idle = bench.idle()
        many_idle = bench.many_idle() if bench.mode.many_idle else None
        throughput = bench.throughput()
        note("== system calls per request at 64 connections (perf)")
        syscalls = {}
        for name in ("api-server", EPOLL, *bench.floors()):
            syscalls[name] = bench.syscalls(bench.servers[name])
            note(f"  {name:<11} {syscalls[name]['per_request']:.3f}")
        allocations = bench.allocations()
        micro = bench.micro()
        report = Report(args, bench.mode, bench.wrk_threads, throughput, syscalls, idle,
                        many_idle, allocations, micro, bench.problems, load_average,
                        revision, RESULTS if args.mode == "full" else RAW, bench.floors())
        note("")
        note(report.markdown())
        write_results(report)
        # Beside the timed figures, the deterministic ones: user-space instructions per request.
        note("== user-space instructions per request (bench/instructions: callgrind)")
        counted = RAW / "instructions.md"
        run([BENCH / "instructions", "--markdown", counted], check=True)
        with open(report.directory / "latest.md", "a") as latest:
            latest.write("\n" + counted.read_text())
        note(report.targets())
        note(f"\nWrote {report.directory.relative_to(ROOT)}/: latest.md, throughput.dat and "
             f"throughput.svg, in "
             f"{time.monotonic() - started:.0f} s.")
    finally:
        bench.processes.stop_all()


def main():
    args = parse_args()
    if args.mode != "check" and os.geteuid() != 0:
        fail("needs root: perf counts system calls through kernel tracepoints")
    outside = not os.environ.get(IN_NAMESPACE)
    if args.mode == "check":
        args.server_cpus = args.client_cpus = None  # nothing is pinned
        args.server_set = args.client_set = set()
    else:
        choose_cpus(args, announce=outside)
    if outside:
        unshare = namespace_command(args)
        prepare(args)
        enter_namespace(args, unshare)
    if os.environ[IN_NAMESPACE] == "1":
        run(["ip", "link", "set", "lo", "up"], check=True)
    # Idle connections need a descriptor each, in the server and in the client.
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # A stop by signal still ends every process this run started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    shutil.rmtree(RAW, ignore_errors=True)
    RAW.mkdir()
    scratch = Path(tempfile.mkdtemp(prefix="api-bench-", dir="/dev/shm"))
    try:
        measure(args, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    try:
        main()
    except subprocess.CalledProcessError as error:
        fail(f"{' '.join(map(str, error.cmd))} failed with status {error.returncode}")
