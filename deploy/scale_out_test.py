#!/usr/bin/env python3
"""deploy/haproxy.cfg in front of the api-server instances it names (three), on a network of
the test's own.

Each instance runs in a network namespace of its own, at the address the configuration gives it,
and HAProxy in one more; their links meet on a bridge in the test's namespace, from which the
client sends its requests to the balancer. It checks that:
  - every request through the balancer gets the exact answer, and each instance's log holds
    its share of them, each request in exactly one log;
  - when one instance is killed, every request is still answered, before HAProxy takes the
    instance out (retried on another) as after;
  - started again, the instance is taken back and gets its share;
  - restarted each in turn under load (stopped, started, and the next one once HAProxy has taken
    it back and given it requests), as an upgrade is rolled out: no request fails or gets a
    wrong answer, and each is in exactly one log;
  - what one instance's restart costs its own clients, without the balancer: its open
    connections end unanswered, and new ones are refused until the new process listens.
It prints how soon HAProxy noticed, how many requests failed in the window between the kill and
then, how many it gave to another instance after one had failed, the requests of the rolling
restart, and the refused window of one restart.
Every wait is bounded and the whole run stops itself after 90 s; every process it started is
ended by its PID. Where no namespace can be made, it is skipped (status 77).
    deploy/scale_out_test.py API_SERVER
"""
import csv
import ctypes
import http.client
import itertools
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

CONFIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "haproxy.cfg")
# The instances the configuration names, and where: the test puts each one there.
with open(CONFIG) as f:
    INSTANCES = re.findall(r"^ *server (\S+) ([0-9.]+):8080$", f.read(), re.MULTILINE)
SUBNET = INSTANCES[0][1].rsplit(".", 1)[0]  # their /24, which the balancer and client join
BALANCER = f"{SUBNET}.1"
CLIENT = f"{SUBNET}.100"
BODY = b'{"message": "GET method for todo requested"}'
CLIENTS = 8  # concurrent client connections
COUNT = 1500  # requests in each counted round
DEADLINE = 90  # seconds for the whole run


def run(*command):
    subprocess.run(command, check=True)


def die_with_parent():
    """In a started process: SIGKILL when the test's process ends, however it ends."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def netns(name):
    return f"--net=/run/netns/{name}"


class Network:
    """The namespaces, the bridge that joins them and the processes started in them."""

    def __init__(self):
        self.processes = []
        # Named namespaces live in /run/netns: a tmpfs of this mount namespace's own.
        run("mount", "-t", "tmpfs", "tmpfs", "/run")
        run("ip", "link", "set", "lo", "up")
        run("ip", "link", "add", "net", "type", "bridge")
        run("ip", "addr", "add", f"{CLIENT}/24", "dev", "net")
        run("ip", "link", "set", "net", "up")
        self.host("lb", f"{BALANCER}/24")
        for name, address in INSTANCES:
            self.host(name, f"{address}/24")

    def host(self, name, address):
        run("ip", "netns", "add", name)
        run("ip", "link", "add", "eth0", "netns", name, "type", "veth", "peer", "name", name)
        run("ip", "link", "set", name, "master", "net", "up")
        run("ip", "-n", name, "addr", "add", address, "dev", "eth0")
        run("ip", "-n", name, "link", "set", "eth0", "up")
        run("ip", "-n", name, "link", "set", "lo", "up")

    def start(self, name, command, log):
        with open(log, "wb") as out:
            process = subprocess.Popen(["nsenter", netns(name), *command],
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                       preexec_fn=die_with_parent)
        self.processes.append(process)
        return process

    def stop_all(self):
        for process in self.processes:
            if process.poll() is None:
                process.terminate()
        for process in self.processes:
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def server_states(stats_socket):
    """Each instance's state as HAProxy's stats socket shows it: UP, DOWN, or a transition."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(2)
        s.connect(stats_socket)
        s.sendall(b"show stat\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    rows = csv.DictReader(data.decode().lstrip("# ").splitlines())
    return {row["svname"]: row["status"] for row in rows if row["pxname"] == "api_servers"}


def wait_for(description, condition, seconds=15):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return time.monotonic()
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {description}")


class Load:
    """Client connections to the balancer, each sending GET /todos?n=ID, one request at a time,
    and checking every answer. A failed request is recorded with its time, and the connection
    is made anew."""

    def __init__(self):
        self.ids = itertools.count()
        self.lock = threading.Lock()
        self.answered = []  # (id, time)
        self.failed = []  # (id, time, what)

    def next_id(self, limit):
        with self.lock:
            n = next(self.ids)
        return n if limit is None or n < limit else None

    def client(self, stop, limit):
        connection = http.client.HTTPConnection(BALANCER, 80, timeout=5)
        while not stop.is_set():
            n = self.next_id(limit)
            if n is None:
                break
            try:
                connection.request("GET", f"/todos?n={n}")
                response = connection.getresponse()
                body = response.read()
                if (response.status, response.getheader("Content-Type"), body) != (
                        200, "application/json", BODY):
                    raise ValueError(f"{response.status} {body!r}")
                with self.lock:
                    self.answered.append((n, time.monotonic()))
            except (OSError, http.client.HTTPException, ValueError) as error:
                with self.lock:
                    self.failed.append((n, time.monotonic(), repr(error)))
                connection.close()
                connection = http.client.HTTPConnection(BALANCER, 80, timeout=5)
        connection.close()

    def run(self, stop=None, limit=None):
        """Runs the clients until `limit` ids have been sent, or until `stop` is set."""
        stop = stop or threading.Event()
        threads = [threading.Thread(target=self.client, args=(stop, limit), daemon=True)
                   for _ in range(CLIENTS)]
        for thread in threads:
            thread.start()
        return threads


def logged_ids(log):
    with open(log) as f:
        return [int(n) for n in re.findall(r" /todos\?n=(\d+)$", f.read(), re.MULTILINE)]


def check_round(load, logs, first, count, failures):
    """Every id of [first, first + count) answered, each in exactly one log; the shares."""
    ids = set(range(first, first + count))
    answered = {n for n, _ in load.answered} & ids
    missing = ids - answered
    if missing:
        failures.append(f"{len(missing)} of {count} requests not answered exactly: "
                        f"{sorted(load.failed)[:5]}")
    shares = []
    seen = []
    for log in logs:
        mine = [n for n in logged_ids(log) if n in ids]
        shares.append(len(mine))
        seen += mine
    if sorted(seen) != sorted(ids):
        failures.append(f"the logs hold {len(seen)} of the round's {count} requests, "
                        f"{len(set(seen))} different")
    for i, share in enumerate(shares):
        if not 0.8 <= share * len(INSTANCES) / count <= 1.2:
            failures.append(f"{INSTANCES[i][0]} logged {share} of {count}, not its share")
    return shares


def restart(network, servers, names, i, api_server, log):
    """Stops instance i (SIGTERM, which ends the server at once: it does not drain) and starts
    it again, logging to `log`."""
    servers[i].terminate()
    servers[i].wait()
    servers[i] = network.start(names[i], [api_server], log)


def health_checks(log):
    """How many of HAProxy's health checks (GET /todos, without a query) the log holds."""
    with open(log) as f:
        return len(re.findall(r" /todos$", f.read(), re.MULTILINE))


def rolling_restart(network, servers, names, logs, api_server, scratch, stats, load, failures):
    """Each instance restarted in turn under load; the next one only once the restarted one has
    passed two health checks (rise 2), HAProxy has it UP and has given it a request. Every
    request is answered right, once, and logged by an instance."""
    first = next(load.ids)
    load.ids = itertools.count(first)
    logs = list(logs)  # the logs of the processes running now, then of those that replace them
    stop = threading.Event()
    threads = load.run(stop)
    started = time.monotonic()
    time.sleep(0.3)
    for i, name in enumerate(names):
        log = os.path.join(scratch, f"{name}-rolled.log")
        logs.append(log)
        restart(network, servers, names, i, api_server, log)
        wait_for(f"HAProxy to take the restarted {name} back and give it requests",
                 lambda: health_checks(log) >= 2 and server_states(stats)[name] == "UP" and
                 logged_ids(log))
    time.sleep(0.3)
    stop.set()
    for thread in threads:
        thread.join()
    seconds = time.monotonic() - started
    ids = set(range(first, next(load.ids)))
    failed = [f for f in load.failed if f[0] in ids]
    wrong = [f for f in failed if f[2].startswith("ValueError")]
    answered = {n for n, _ in load.answered} & ids
    per_log = [[n for n in logged_ids(log) if n in ids] for log in logs if os.path.exists(log)]
    logged = [n for mine in per_log for n in mine]
    print(f"ok: {', '.join(names)} restarted in turn under load in {seconds:.1f} s:"
          f" {len(ids)} requests, {len(failed) - len(wrong)} failed, {len(wrong)} wrong")
    if failed:
        failures.append(f"the rolling restart: {len(failed)} requests failed: {failed[:3]}")
    if answered | {n for n, _, _ in failed} != ids:
        failures.append(f"the rolling restart: {len(ids - answered)} requests unaccounted for")
    # A request an instance served as SIGTERM ended it, its answer lost with the process, is
    # retried by HAProxy on another instance: logged by both, answered once. Each instance logs
    # a request at most once, and every answered request is logged.
    if set(logged) != answered or any(len(mine) != len(set(mine)) for mine in per_log):
        failures.append(f"the rolling restart: the logs hold {len(logged)} of its"
                        f" {len(answered)} answered requests, {len(set(logged))} different")
    elif len(logged) != len(answered):
        print(f"ok: {len(logged) - len(answered)} of them served by an instance as it stopped,"
              f" and again by another")


def restart_cost(network, servers, names, api_server, scratch, failures):
    """One instance restarted with connections open to it and new ones being made, directly,
    without the balancer: how many of the open ones end unanswered, and how long new ones are
    refused."""
    address = INSTANCES[0][1]
    open_connections = []
    for _ in range(CLIENTS):
        connection = http.client.HTTPConnection(address, 8080, timeout=5)
        connection.request("GET", "/todos?open")
        connection.getresponse().read()
        open_connections.append(connection)
    refused = []  # times of refused connections
    accepted = []  # times of connections made after the first refusal
    stop = threading.Event()

    def probe():
        while not stop.is_set() and not accepted:
            try:
                with socket.create_connection((address, 8080), timeout=1):
                    if refused:
                        accepted.append(time.monotonic())
            except ConnectionRefusedError:
                refused.append(time.monotonic())
            time.sleep(0.001)

    prober = threading.Thread(target=probe, daemon=True)
    prober.start()
    restart(network, servers, names, 0, api_server,
            os.path.join(scratch, f"{names[0]}-again.log"))
    prober.join(timeout=10)
    stop.set()
    ended = {}
    for connection in open_connections:
        try:
            connection.request("GET", "/todos?after")
            connection.getresponse().read()
            what = "answered"
        except ConnectionResetError:
            what = "reset"
        except (OSError, http.client.HTTPException):
            what = "closed"
        ended[what] = ended.get(what, 0) + 1
        connection.close()
    window = 1000 * (accepted[0] - refused[0]) if refused and accepted else None
    print(f"ok: one instance restarted: of its {CLIENTS} open connections"
          f" {', '.join(f'{n} {what}' for what, n in sorted(ended.items()))};"
          + (f" new ones refused for {window:.0f} ms" if window is not None else
             " no new one refused"))
    if ended.get("answered"):
        failures.append(f"{ended['answered']} connections to the stopped process answered")
    if refused and not accepted:
        failures.append("the restarted instance did not accept a connection within 10 s")


def main(api_server):
    scratch = tempfile.mkdtemp(prefix="scale-out-")
    network = Network()
    failures = []
    try:
        stats = os.path.join(scratch, "haproxy.sock")
        settings = os.path.join(scratch, "global.cfg")
        with open(settings, "w") as f:
            # What Debian's stock file gives on a real balancer, made to fit the test: the log on
            # standard error, the stats socket in the scratch directory.
            f.write("global\n"
                    "    log stderr format raw local0 info\n"
                    f"    stats socket {stats} level admin\n")
        haproxy = ["haproxy", "-f", settings, "-f", CONFIG]
        check = subprocess.run([*haproxy, "-c"], capture_output=True, text=True)
        if check.returncode != 0 or "WARNING" in check.stdout + check.stderr:
            failures.append(f"haproxy -c: {check.stdout}{check.stderr}")
        names = [name for name, _ in INSTANCES]
        logs = [os.path.join(scratch, f"{name}.log") for name in names]
        servers = [network.start(name, [api_server], log) for name, log in zip(names, logs)]
        balancer_log = os.path.join(scratch, "haproxy.log")
        network.start("lb", [*haproxy, "-db"], balancer_log)
        wait_for("HAProxy and every instance up",
                 lambda: os.path.exists(stats) and
                 all(server_states(stats).get(n) == "UP" for n in names))

        # Every request answered, each instance its share.
        load = Load()
        for thread in load.run(limit=COUNT):
            thread.join()
        shares = check_round(load, logs, 0, COUNT, failures)
        print(f"ok: {COUNT} requests through the balancer, shares {shares}")

        # One instance killed under load.
        victim = 1
        name = names[victim]
        stop = threading.Event()
        threads = load.run(stop)
        time.sleep(0.5)
        killed_at = time.monotonic()
        servers[victim].send_signal(signal.SIGKILL)
        servers[victim].wait()
        down_at = wait_for(f"HAProxy to take {name} out",
                           lambda: server_states(stats)[name].startswith("DOWN"))
        time.sleep(1.5)
        stop.set()
        for thread in threads:
            thread.join()
        before = [f for f in load.failed if killed_at <= f[1] < down_at]
        after = [f for f in load.failed if f[1] >= down_at]
        during = [n for n, t in load.answered if t >= killed_at]
        with open(balancer_log) as f:
            balancer = f.read()
        reason = re.search(rf"Server api_servers/{name} is DOWN, reason: ([^,]*)", balancer)
        redispatched = len(re.findall(r" \d+/\d+/\d+/\d+/\+\d+ \d+/\d+ ", balancer))
        print(f"ok: {name} killed; HAProxy took it out {1000 * (down_at - killed_at):.0f} ms later"
              f" ({reason.group(1) if reason else 'reason not logged'}); requests failed"
              f" before: {len(before)}, after: {len(after)}; answered since the kill:"
              f" {len(during)}; redispatched to another instance: {redispatched}")
        # Before HAProxy notices, the requests that meet the dead instance (a refused connection,
        # or one closed with the request unanswered) are retried on another: none fails either.
        if before or after:
            failures.append(f"requests failed: {before[:3]} before {name} was taken out,"
                            f" {after[:3]} after")
        if len(during) < 100:
            failures.append(f"only {len(during)} requests answered since the kill")
        survivors = {n for i, log in enumerate(logs) if i != victim for n in logged_ids(log)}
        lost = [n for n, t in load.answered if t >= down_at and n not in survivors]
        if lost:
            failures.append(f"{len(lost)} answers after {name} went out not logged by the others")

        # Started again, it is taken back and gets its share.
        logs[victim] = os.path.join(scratch, f"{name}-again.log")
        servers[victim] = network.start(name, [api_server], logs[victim])
        up_at = wait_for(f"HAProxy to take {name} back",
                         lambda: server_states(stats)[name] == "UP")
        first = next(load.ids)
        load.ids = itertools.count(first)
        for thread in load.run(limit=first + COUNT):
            thread.join()
        shares = check_round(load, logs, first, COUNT, failures)
        print(f"ok: {name} started again, back {up_at - down_at:.1f} s after it went out;"
              f" {COUNT} more requests, shares {shares}")

        rolling_restart(network, servers, names, logs, api_server, scratch, stats, load,
                        failures)
        restart_cost(network, servers, names, api_server, scratch, failures)
    except BaseException as error:
        failures.append(f"{error!r}")
    finally:
        network.stop_all()
    for failure in failures:
        print(f"FAILED: {failure}")
    if failures:
        print(f"the logs are kept in {scratch}")
        return 1
    shutil.rmtree(scratch)
    return 0


def out_of_time(signum, frame):
    raise TimeoutError(f"the run took more than {DEADLINE} s")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.rstrip().splitlines()[-1].strip())
    if os.environ.get("IN_SCALE_OUT_TEST") != "1":
        if subprocess.run(["unshare", "-rnm", "true"], capture_output=True).returncode != 0:
            print("scale-out test: skipped, no network namespace can be made here"
                  " (unshare -rnm fails)")
            sys.exit(77)
        os.environ["IN_SCALE_OUT_TEST"] = "1"
        os.execvp("unshare", ["unshare", "-rnm", "--propagation", "private", sys.executable,
                              os.path.abspath(__file__), os.path.abspath(sys.argv[1])])
    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(DEADLINE)
    sys.exit(main(sys.argv[1]))
