"""api-server driven by real clients that nobody here wrote: curl, Python's http.client and wrk.

Usage: real_clients.py PATH_TO_API_SERVER   (port 8080 must be free: run it in a private network)
"""

import http.client
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SERVER = None
BASE = "http://127.0.0.1:8080"
TODO_GET = b'{"message": "GET method for todo requested"}'
TODO_POST = b'{"message": "POST method for todo requested"}'
API_GET = b'{"message": "GET method requested"}'
STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


class Server:
    def __init__(self, path):
        self.log = tempfile.NamedTemporaryFile(prefix="api-server-log-")
        self.process = subprocess.Popen([path], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", 8080), timeout=1).close()
                return
            except OSError:
                time.sleep(0.01)
        raise RuntimeError("api-server did not start listening")

    def log_lines(self):
        with open(self.log.name, "rb") as log:
            return log.read().decode("utf-8", "replace").splitlines()

    def stop(self):
        self.process.kill()
        self.process.wait()


def curl(*args, timeout=10):
    return subprocess.run(["curl", "-sS", *args], capture_output=True, timeout=timeout, check=True)


class Curl(unittest.TestCase):
    def test_several_urls_reuse_one_connection(self):
        before = len(SERVER.log_lines())
        done = curl("-v", f"{BASE}/", f"{BASE}/todos", f"{BASE}/todos?page=2")
        self.assertEqual(done.stdout, API_GET + TODO_GET + TODO_GET)
        self.assertEqual(done.stderr.count(b"Connected to"), 1, done.stderr)
        self.assertIn(b"Re-using existing connection", done.stderr)
        lines = SERVER.log_lines()[before:]
        self.assertEqual([re.sub(STAMP, "", line) for line in lines], ["/", "/todos", "/todos?page=2"])
        for line in lines:
            self.assertRegex(line, "^" + STAMP)

    def test_head_get_over_http_1_0(self):
        done = curl("-i", "--http1.0", f"{BASE}/todos")
        head, _, body = done.stdout.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"), head)
        self.assertNotIn(b"Connection:", head)
        self.assertEqual(body, TODO_GET)

    def test_head_request(self):
        done = curl("-I", f"{BASE}/todos")
        self.assertTrue(done.stdout.startswith(b"HTTP/1.1 404 Not Found\r\n"), done.stdout)
        self.assertIn(b"\r\nContent-Length: 47\r\n", done.stdout)

    def test_post_with_data(self):
        done = curl("-i", "--data", "title=write+tests", f"{BASE}/todos")
        head, _, body = done.stdout.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 201 Created\r\n"), head)
        self.assertNotIn(b"Connection:", head)
        self.assertEqual(body, TODO_POST)

    def test_expect_continue_is_not_stalled(self):
        # The handler never reads the body, so the answer comes at once and the connection
        # closes; curl must not sit out its wait for a 100 Continue.
        started = time.monotonic()
        done = curl("-i", "-H", "Expect: 100-continue", "--data", "x" * 5000, f"{BASE}/todos")
        self.assertLess(time.monotonic() - started, 0.9)
        head, _, body = done.stdout.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 201 Created\r\n"), head)
        self.assertIn(b"\r\nConnection: close", head)
        self.assertEqual(body, TODO_POST)

    def test_redirect_is_followed(self):
        done = curl("-i", f"{BASE}//todos")
        self.assertTrue(done.stdout.startswith(b"HTTP/1.1 301 Moved Permanently\r\n"), done.stdout)
        self.assertIn(b"\r\nLocation: /todos\r\n", done.stdout)
        self.assertEqual(curl("-L", f"{BASE}/x/../todos").stdout, TODO_GET)


class PythonClient(unittest.TestCase):
    def test_one_connection_for_a_sequence_of_requests(self):
        connection = http.client.HTTPConnection("127.0.0.1", 8080, timeout=5)
        try:
            connection.request("GET", "/todos")
            first = connection.getresponse()
            self.assertEqual((first.status, first.reason, first.read()), (200, "OK", TODO_GET))
            self.assertEqual(first.getheader("Content-Type"), "application/json")
            sock = connection.sock

            connection.request("POST", "/todos", body=b'{"title": "x"}',
                               headers={"Content-Type": "application/json"})
            second = connection.getresponse()
            self.assertEqual((second.status, second.read()), (201, TODO_POST))

            connection.request("HEAD", "/")
            third = connection.getresponse()
            self.assertEqual((third.status, third.getheader("Content-Length"), third.read()), (404, "42", b""))

            connection.request("DELETE", "/todos")
            fourth = connection.getresponse()
            self.assertEqual(fourth.status, 404)
            fourth.read()
            self.assertIs(connection.sock, sock)
        finally:
            connection.close()


@unittest.skipUnless(shutil.which("wrk"), "wrk is not installed")
class Wrk(unittest.TestCase):
    def test_pipelined_load_is_answered_and_logged_exactly(self):
        script = tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False)
        script.write('init = function()\n'
                     '  local r = {}\n'
                     '  for i = 1, 16 do r[i] = wrk.format("GET", "/todos") end\n'
                     '  req = table.concat(r)\n'
                     'end\n'
                     'request = function() return req end\n')
        script.close()
        before = len(SERVER.log_lines())
        done = subprocess.run(["wrk", "-t2", "-c8", "-d2s", "-s", script.name, BASE + "/todos"],
                              capture_output=True, text=True, timeout=30, check=True)
        os.unlink(script.name)
        self.assertNotIn("Non-2xx", done.stdout)
        self.assertNotIn("Socket errors", done.stdout)
        answered = int(re.search(r"(\d+) requests in", done.stdout).group(1))
        self.assertGreater(answered, 1000)
        time.sleep(0.5)
        lines = SERVER.log_lines()[before:]
        # Requests still in flight when wrk stops are served and logged too, at most 16 a connection.
        self.assertGreaterEqual(len(lines), answered)
        self.assertLessEqual(len(lines), answered + 8 * 16)
        self.assertTrue(all(re.fullmatch(STAMP + "/todos", line) for line in lines))


if __name__ == "__main__":
    SERVER = Server(sys.argv.pop(1))
    try:
        unittest.main(verbosity=2)
    finally:
        SERVER.stop()
