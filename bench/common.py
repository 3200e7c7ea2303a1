"""What every part of bench/run shares: where things are, the servers' ports, the loads and the
modes, and the few helpers every part uses."""

import subprocess
import sys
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
IDLE_CPU_HELD = 19_000  # idle connections whose CPU is measured, where the descriptors allow
BUILD_JOBS = 6  # at most, on a machine that others share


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
    connect_seconds: float       # one run of the new-connection client
    connect_runs: int            # rounds of runs of each close mode
    connect_clients: list        # client threads, one blocking connection each at a time
    idle_cpu_seconds: int        # the window over which the idle connections' CPU is measured


MODES = {
    "quick": Mode(2, {"64": 3, "256": 1, "1,024": 1, LOADS[3].label: 3}, 2_000, 0, 1, 0.1,
                  1, 3, [64], 2),
    # Five rounds: on a shared machine single runs spread by several per cent, and the median of
    # five moves less than that of three.
    "full": Mode(8, {load.label: 5 for load in LOADS}, IDLE_HELD, 100_000, 3, 0.5,
                 5, 5, [64, 256], 10),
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


def on_cpus(text):
    """"CPU 5" or "CPUs 5,6", for a list in taskset's syntax."""
    return f"CPU {text}" if text.isdigit() else f"CPUs {text}"


def pinned(cpus, argv):
    """argv to run on the CPUs `cpus`; as it is where there are none to keep to (--check)."""
    return ["taskset", "-c", cpus, *argv] if cpus else argv


def run(argv, **kwargs):
    return subprocess.run([str(a) for a in argv], **kwargs)


def counted(count, thing):
    return f"{count:,} {thing}{'' if count == 1 else 's'}"

