#!/usr/bin/env python3
"""scripts/run-dev.sh as a developer runs it: the real script, the real agent and development
cloud, in a scratch build folder of their own (hard links to the built executables, since the
agent keeps .env and logs/ beside itself).

    ORVANTIS_AGENT_BINARY=... ORVANTIS_DEVCLOUD_BINARY=... python3 run_dev_test.py [TEST]
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPT = os.path.join(SOURCE, "scripts", "run-dev.sh")
ACCOUNT = ("demo@orvantis.test", "demo1234")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(method, url, body=None, timeout=5):
    """(status, content type, body text); status 0 when nothing answers."""
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.headers.get("Content-Type", ""), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type", ""), e.read().decode()
    except OSError:
        return 0, "", ""


def scaled(seconds):
    """A wait scaled by ORVANTIS_TEST_TIME_SCALE, as the C++ tests scale theirs (the sanitizer
    runs double them); 1 when unset or not a positive number."""
    try:
        scale = float(os.environ.get("ORVANTIS_TEST_TIME_SCALE", "1"))
    except ValueError:
        scale = 1.0
    return seconds * (scale if scale > 0 else 1.0)


def wait_until(condition, seconds=20.0, what="condition"):
    end = time.monotonic() + scaled(seconds)
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


class Run:
    """One run of the script in its own process group."""

    def __init__(self, build_dir, port, agent_port, *options):
        self.port = port
        env = dict(os.environ, BUILD_DIR=build_dir, ORVANTIS_DEV_PORT=str(port),
                   ORVANTIS_DEV_AGENT_PORT=str(agent_port), ORVANTIS_NO_BROWSER="1")
        for name in ("ORVANTIS_DEV_TOKEN", "ORVANTIS_AGENT_TOKEN", "ORVANTIS_API_URL",
                     "AGENT_HTTP_PORT", "ORVANTIS_DEV_EMAIL", "ORVANTIS_DEV_PASSWORD"):
            env.pop(name, None)
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(["bash", SCRIPT, "--no-build", "--no-cups", *options],
                                     cwd=SOURCE, env=env, stdout=self.out, stderr=self.err,
                                     start_new_session=True)

    def text(self, stream):
        stream.seek(0)
        return stream.read().decode(errors="replace")

    def stdout(self):
        return self.text(self.out)

    def stderr(self):
        return self.text(self.err)

    def state(self):
        status, _, body = http("GET", f"http://127.0.0.1:{self.port}/control/state")
        return json.loads(body) if status == 200 else None

    def heartbeat_from(self, token):
        state = self.state()
        return bool(state) and any(a["token"] == token and a["last_heartbeat_s_ago"] is not None
                                   for a in state["agents"])

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=scaled(15))
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


class RunDevScript(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orvantis-run-dev-")
        for variable, name in (("ORVANTIS_AGENT_BINARY", "orvantis-agent"),
                               ("ORVANTIS_DEVCLOUD_BINARY", "orvantis-devcloud")):
            source = os.environ[variable]
            target = os.path.join(self.dir, name)
            try:
                os.link(source, target)
            except OSError:
                shutil.copy2(source, target)
        self.runs = []
        self.others = []

    def tearDown(self):
        for run in self.runs:
            run.stop()
        for proc in self.others:
            proc.terminate()
            proc.wait(timeout=scaled(10))
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_script(self, port, *options, agent_port=None):
        run = Run(self.dir, port, agent_port or free_port(), *options)
        self.runs.append(run)
        return run

    def path(self, name):
        return os.path.join(self.dir, name)

    def read(self, name, mode="r"):
        with open(self.path(name), mode) as f:
            return f.read()

    def report(self, run):
        return f"\n--- stdout\n{run.stdout()}\n--- stderr\n{run.stderr()}"

    def test_port_change(self):
        # The settings file of an earlier run on another port, kept in the build folder.
        old_port, port, agent_port = free_port(), free_port(), free_port()
        with open(self.path(".env"), "w") as f:
            f.write(f"# earlier run\nORVANTIS_API_URL=http://localhost:{old_port}/api/v1\n"
                    "ORVANTIS_AGENT_TOKEN=dev-agent-token\nAGENT_NAME=Agente de desarrollo\n"
                    f"AGENT_HTTP_PORT={old_port}\nLOG_LEVEL=INFO\n")
        run = self.run_script(port, agent_port=agent_port)
        wait_until(lambda: run.heartbeat_from("dev-agent-token"), 30,
                   f"the agent's heartbeat on port {port}" + self.report(run))
        self.assertIn(f"http://localhost:{port}/", run.stdout())
        env = self.read(".env")
        self.assertIn(f"\nORVANTIS_API_URL=http://localhost:{port}/api/v1\n", env)
        self.assertIn(f"\nAGENT_HTTP_PORT={agent_port}\n", env)
        self.assertNotIn(str(old_port), env)
        self.assertIn("\n# earlier run\n", "\n" + env)  # the rest of the file is kept
        self.assertIn(f"API    : http://localhost:{port}/api/v1", self.read("logs/agent.log"))

    def test_exclusive_port(self):
        port = free_port()
        other = subprocess.Popen([self.path("orvantis-devcloud"), "--port", str(port), "--quiet"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.others.append(other)
        wait_until(lambda: http("GET", f"http://127.0.0.1:{port}/control/state")[0] == 200, 10,
                   "the first cloud")
        run = self.run_script(port)
        code = run.proc.wait(timeout=scaled(20))
        self.assertNotEqual(code, 0, self.report(run))
        self.assertIn("el puerto ya está en uso", run.stderr())
        self.assertIn(f"no se pudo arrancar la nube de desarrollo en el puerto {port}",
                      run.stderr())
        self.assertFalse(os.path.exists(self.path("logs")), "the agent was started")
        self.assertIsNone(other.poll(), "the first cloud ended")

    def test_log_of_a_running_cloud_is_kept(self):
        first = self.run_script(free_port())
        wait_until(lambda: first.state() is not None, 20, "the first cloud" + self.report(first))
        # A second run while the first one's cloud still writes to the log.
        second = self.run_script(free_port())
        wait_until(lambda: second.state() is not None, 20, "the second cloud" + self.report(second))
        for run in (first, second):
            http("GET", f"http://127.0.0.1:{run.port}/after-second-start-{run.port}")
        for run in (second, first):
            run.stop()
        log = self.read("devcloud.log", "rb")
        self.assertNotIn(b"\0", log)
        text = log.decode()
        for run in (first, second):
            self.assertIn(f"run-dev.sh: nube en el puerto {run.port} ===", text)
            self.assertIn(f"Nube de desarrollo en http://127.0.0.1:{run.port}/", text)
        for run in (first, second):
            self.assertIn(f"GET /after-second-start-{run.port}  ", text)
        self.assertLess(text.index(f"nube en el puerto {first.port}"),
                        text.index(f"nube en el puerto {second.port}"))

    def test_setup_mode(self):
        port, agent_port = free_port(), free_port()
        with open(self.path(".env"), "w") as f:
            f.write(f"ORVANTIS_API_URL=http://localhost:{port}/api/v1\n"
                    "ORVANTIS_AGENT_TOKEN=dev-agent-token\n")
        run = self.run_script(port, "--setup", agent_port=agent_port)
        setup = f"http://localhost:{agent_port}/setup"
        status, content_type, page = wait_until(
            lambda: (lambda r: r if r[0] == 200 else None)(http("GET", setup)), 30,
            "the setup page" + self.report(run))
        self.assertTrue(content_type.startswith("text/html"))
        self.assertIn(f"\"http://localhost:{port}/api/v1\"", page)  # its cloud
        self.assertIn(f"{ACCOUNT[0]} / {ACCOUNT[1]}", run.stdout())
        self.assertEqual(http("GET", f"http://127.0.0.1:{port}/printers")[0], 200)

        status, _, body = http("POST", setup + "/connect",
                               {"email": ACCOUNT[0], "password": ACCOUNT[1],
                                "agent_name": "Caja de prueba"})
        self.assertEqual(status, 200, body)
        token = json.loads(body)["agent"]["token"]
        self.assertNotEqual(token, "dev-agent-token")
        self.assertIn(f"\nORVANTIS_AGENT_TOKEN={token}\n", self.read(".env"))
        self.assertEqual(http("POST", setup + "/finish", {})[0], 200)
        wait_until(lambda: run.heartbeat_from(token), 30,
                   "the heartbeat with the new token" + self.report(run))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
