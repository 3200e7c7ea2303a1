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

  --quick  (default) a few minutes: 2-second runs, three at 64 connections and pipelined,
           one at 256 and 1,024; 2,000 idle connections; three 1-second runs of new
           connections from 64 clients in each close mode
  --full   about 15 minutes: five 8-second runs of every load; 10,000 idle connections, and
           100,000 to api-server; five 5-second runs of new connections from 64 and 256 clients
  --check  a few seconds: api-server's responses are exact and it logs one line per request,
           over kept-alive connections and new ones; nothing is timed or pinned, and it runs on
           any number of CPUs

The files beside this one: servers.py runs the servers, load.py the clients, measures.py takes
the figures and report.py writes them; common.py holds what they share.

Both measuring modes print a Markdown table and write it to latest.md, with the data and the
plot (throughput.dat, throughput.svg) beside it: in bench/results/ for a full run, in bench/out/
for a quick one.

The timed modes need root: perf counts system calls through kernel tracepoints, and the many
idle connections need the descriptor limit raised.
"""

import argparse
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.dont_write_bytecode = True  # the modules beside this one stay as they are in the tree

from common import (API_PORT, BENCH, BUILD, BUILD_EPOLL, BUILD_JOBS, EPOLL,  # noqa: E402
                    FLOORS, IN_NAMESPACE, RAW, RESULTS, ROOT, SERVER_CPUS, SHARED_BENCH,
                    WRK_THREADS, cpu_list, fail, note, parse_cpus, run)
from load import ENDINGS  # noqa: E402
from measures import Bench  # noqa: E402
from report import Report, git_revision, write_results  # noqa: E402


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
    targets = ["api-server", "keepalive_client", "connect_client"]
    jobs = min(BUILD_JOBS, len(os.sched_getaffinity(0)))
    if args.mode != "check":
        targets += ["count_alloc", "micro_bench"]
    run(["cmake", "--build", BUILD, "-j", jobs, "--target", *targets],
        check=True, stdout=subprocess.DEVNULL)
    if args.mode != "check":
        run(["cmake", "-S", ROOT, "-B", BUILD_EPOLL, "-DCMAKE_BUILD_TYPE=Release",
             "-DBUILD_TESTING=OFF", "-DHTTP_IO_URING=OFF"], check=True, stdout=subprocess.DEVNULL)
        run(["cmake", "--build", BUILD_EPOLL, "-j", jobs, "--target",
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



def measure(args, scratch):
    bench = Bench(args, scratch)
    try:
        if args.mode == "check":
            bench.check()
            return
        started = time.monotonic()
        load_average, revision = os.getloadavg()[0], git_revision()
        bench.servers.start_all()
        floors = bench.servers.floors()
        # Memory first, while no earlier load has left the servers' heaps grown.
        idle = bench.idle()
        many_idle = bench.many_idle() if bench.mode.many_idle else None
        idle_cpu = bench.idle_cpu()
        throughput = bench.throughput()
        connections = bench.connections()
        note("== system calls per request at 64 connections (perf)")
        syscalls = {}
        for name in ("api-server", EPOLL, *floors):
            syscalls[name] = bench.syscalls(bench.servers.all[name])
            note(f"  {name:<11} {syscalls[name]['per_request']:.3f}")
        note(f"== system calls per connection, {bench.mode.connect_clients[0]} clients (perf)")
        connection_syscalls = {}
        for name in ("api-server", EPOLL, *floors):
            for ending in ENDINGS:
                if ending == "Connection: close" and name not in connections["closing"]:
                    continue
                connection_syscalls[(name, ending)] = bench.connection_syscalls(
                    bench.servers.all[name], ending)
                note(f"  {name:<16} {ending:<17} "
                     f"{connection_syscalls[(name, ending)]['per_request']:.3f}")
        allocations = bench.allocations()
        micro = bench.micro()
        report = Report(args, bench.mode, bench.clients.wrk_threads, throughput, syscalls, idle,
                        many_idle, allocations, micro, bench.problems, load_average,
                        revision, RESULTS if args.mode == "full" else RAW, floors, connections,
                        connection_syscalls, idle_cpu)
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
        bench.servers.processes.stop_all()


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
    if args.mode != "check":  # and so in a namespace of its own
        # A connection per request wants many ephemeral ports (the namespace's own setting);
        # all above the servers' ports, which a client's port would otherwise keep a server
        # starting afresh from binding.
        Path("/proc/sys/net/ipv4/ip_local_port_range").write_text("20000 65535")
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
