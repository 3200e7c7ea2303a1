"""The servers of a run: api-server's two builds, nginx and the reference responders, each
started pinned to the server CPUs and watched while it runs; and the processes this run starts,
every one stopped by PID when it ends."""

import os
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

from common import (API_PORT, BODY, BUILD, BUILD_EPOLL, EPOLL, FLOORS, NGINX_PORT,
                    PIPELINE_DEPTH, fail, note, pinned)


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


def cpu_ns(pid):
    """The time on a CPU of a process's threads so far, in nanoseconds: finer than the clock
    ticks of cpu_seconds(), for the little an idle server spends."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (OSError, IndexError, ValueError):  # a thread that has just ended
            pass
    return total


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

    def cpu_ns(self):
        return sum(cpu_ns(pid) for pid in self.memory_pids())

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



def closes_when_asked(server, servers):
    """Whether the server closes the connection after its answer to a request that says
    "Connection: close" (the reference responders may not), within a second."""
    servers.use(server)
    request = (f"GET /todos HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n"
               f"Connection: close\r\n\r\n").encode()
    try:
        with socket.create_connection(("127.0.0.1", server.port), timeout=1) as s:
            s.sendall(request)
            while s.recv(65536):
                pass
        return True
    except OSError:  # the time is up, or the connection failed
        return False


class Servers:
    """The servers of the run by name, in the order the tables give them."""

    def __init__(self, args, scratch):
        self.args = args
        self.scratch = scratch
        self.processes = Processes()
        self.all = {}

    def start_api_server(self, env=None, name="api-server"):
        """Starts a build of api-server; both listen on its one port, so the other one stops."""
        for other in (self.all.get(n) for n in ("api-server", EPOLL) if n != name):
            if other is not None and other.process is not None:
                self.processes.stop(other.process)
                other.process = None
        server = self.all.get(name) or Server(name, API_PORT, self.scratch / f"{name}.log")
        server.log.touch()
        build = BUILD_EPOLL if name == EPOLL else BUILD
        # Appending, so that truncating the log between runs starts it afresh.
        server.process = self.processes.start(
            pinned(self.args.server_cpus, [build / "bin" / "api-server"]),
            cwd=self.scratch, stdout=subprocess.DEVNULL, stderr=open(server.log, "ab"),
            env=env)
        wait_for_port(server)
        self.all[name] = server
        return server

    def use(self, server):
        """Makes sure `server` runs: of the two builds of api-server one runs at a time."""
        if server.process is None:
            self.start_api_server(name=server.name)

    def restart(self, server):
        """Starts `server` afresh, so that what it holds is only what comes after."""
        if server.process is not None:
            self.processes.stop(server.process)
            server.process = None
        if server.name in ("api-server", EPOLL):
            self.start_api_server(name=server.name)
        elif server.name == "nginx":
            self.start_nginx()
        else:
            floor = next(f for f in FLOORS if f.name == server.name)
            if not self.start_floor(floor):
                fail(f"{server.name} does not start again")

    def start_all(self):
        self.start_api_server(name=EPOLL)
        self.start_api_server()
        self.start_nginx()
        for floor in FLOORS:
            self.start_floor(floor)
        for server in self.all.values():
            self.use(server)
            problem = exact_responses(server.port, PIPELINE_DEPTH)
            if problem:
                self.fail(server, f"answers wrongly: {problem}")

    def start_nginx(self):
        nginx_log = self.scratch / "nginx.log"
        nginx_log.touch()
        config = self.scratch / "nginx.conf"
        nofile = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        config.write_text(nginx_config(self.scratch, nginx_log, nofile,
                                       len(self.args.server_set)))
        nginx = shutil.which("nginx", path=os.environ.get("PATH", "") + ":/usr/sbin")
        if not nginx:
            fail("nginx is not installed")
        server = self.all.get("nginx") or Server("nginx", NGINX_PORT, nginx_log,
                                                 self.scratch / "nginx-error.log")
        server.errors.touch()
        server.process = self.processes.start(
            pinned(self.args.server_cpus, [nginx, "-p", self.scratch, "-c", config,
                                           "-e", server.errors]),
            stdout=subprocess.DEVNULL)
        wait_for_port(server)
        self.all["nginx"] = server

    def start_floor(self, floor):
        """Starts a reference responder that prepare() built; one that cannot run here (io_uring
        refused, say) is left out with a line saying why. Whether it runs."""
        program = BUILD / floor.name
        if not program.exists():
            return False
        server = self.all.get(floor.name) or Server(floor.name, floor.port,
                                                    self.scratch / f"{floor.name}.log")
        server.log.touch()
        # Its standard error is its access log, and so also where a failure to start is told.
        server.process = self.processes.start(
            pinned(self.args.server_cpus, [program, floor.port, len(self.args.server_set)]),
            stdout=subprocess.DEVNULL, stderr=open(server.log, "ab"))
        problem = listening(server)
        if problem:
            self.processes.stop(server.process)
            note(f"{floor.name}: does not run here ({floor.name} {problem}), so it is left out")
            return False
        self.all[floor.name] = server
        return True

    def fail(self, server, problem):
        """Stops the run over a problem with `server`; where it has exited, that comes first."""
        fail(f"{server.name} {server.ended('during the run') or problem}")

    def floors(self):
        """The names of the reference responders in this run."""
        return [floor.name for floor in FLOORS if floor.name in self.all]
