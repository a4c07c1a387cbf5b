#!/usr/bin/env python3
"""Soak of the agent: thousands of raw jobs over many CUPS capture queues, the development
cloud behind a fault-injecting proxy of our own (dropped connections, 503s, delays, replies
lost after the cloud acted, and an outage of a minute), everything on loopback.

The agent is also killed (SIGKILL) at random moments and started again after a short delay,
as a service manager restarts it. Prints jobs lost, printed twice, never reported and reported
twice, the agent's memory at start, peak and end, and its threads and open files at the end. Stops by itself: when every job is printed and
reported, or at the time limit. Needs the CUPS server and capture backend of
scripts/cups-test-setup.sh (run it first); creates and removes its own queues.

    python3 bench/soak.py --agent build/orvantis-agent --devcloud build/orvantis-devcloud
"""
import argparse
import collections
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler

CAPTURE_DIR = "/var/spool/orvantis-test"
TOKEN = "soak-agent-token"
HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "proxy-connection", "upgrade"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cups(*argv, check=True):
    tool = argv[0]
    if shutil.which(tool) is None and os.path.exists("/usr/sbin/" + tool):
        tool = "/usr/sbin/" + tool
    r = subprocess.run([tool, *argv[1:]], capture_output=True, text=True, timeout=60)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {r.stderr.strip()}")
    return r


# ------------------------------------------------------------------------------------------
# The fault-injecting proxy


class Faults:
    """What the proxy does to each request; one decision per request."""

    def __init__(self, seed, drop, status503, delay, lost_reply):
        self.rng = random.Random(seed)
        self.lock = threading.Lock()
        self.rates = (drop, status503, delay, lost_reply)
        self.active = False  # faults start once the agent is up
        self.outage_until = 0.0
        self.counts = collections.Counter()

    def decide(self):
        with self.lock:
            if time.monotonic() < self.outage_until:
                self.counts["outage"] += 1
                return "outage", 0.0
            if not self.active:
                return "pass", 0.0
            r = self.rng.random()
            drop, status503, delay, lost = self.rates
            for kind, rate in (("drop", drop), ("503", status503), ("lost_reply", lost)):
                if r < rate:
                    self.counts[kind] += 1
                    return kind, 0.0
                r -= rate
            if r < delay:
                self.counts["delay"] += 1
                return "delay", self.rng.uniform(0.5, 4.0)
            return "pass", 0.0


def make_proxy(upstream_port, faults):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def _abort(self):
            # A reset, as a broken network gives it: no reply at all.
            try:
                self.connection.setsockopt(
                    socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            except OSError:
                pass
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

        def _forward(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length > 0 else b""
            kind, delay = faults.decide()
            if kind in ("outage", "drop"):
                return self._abort()
            if kind == "503":
                payload = b'{"error":"Service Unavailable"}'
                self.send_response(503)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(payload)
                self.close_connection = True
                return
            if delay:
                time.sleep(delay)
            conn = http.client.HTTPConnection("127.0.0.1", upstream_port, timeout=60)
            try:
                headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_BY_HOP}
                conn.request(self.command, self.path, body=body, headers=headers)
                resp = conn.getresponse()
                data = resp.read()
            except OSError:
                return self._abort()
            finally:
                conn.close()
            if kind == "lost_reply":
                # The cloud acted on it; the agent never hears.
                return self._abort()
            self.send_response(resp.status)
            for k, v in resp.getheaders():
                if k.lower() not in HOP_BY_HOP and k.lower() != "content-length":
                    self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True

        do_GET = do_POST = do_PUT = do_DELETE = _forward

    class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
        daemon_threads = True
        allow_reuse_address = True

        def handle_error(self, request, client_address):
            # A reply to an agent the soak has just killed meets a closed socket: no fault.
            if isinstance(sys.exc_info()[1], ConnectionError):
                return
            super().handle_error(request, client_address)

    return Server(("127.0.0.1", free_port()), Handler)


# ------------------------------------------------------------------------------------------
# The agent's resources, from /proc


def proc_status(pid):
    out = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                k, _, v = line.partition(":")
                out[k] = v.strip()
    except OSError:
        pass
    return out


def rss_mb(pid):
    v = proc_status(pid).get("VmRSS", "0 kB").split()[0]
    return int(v) / 1024.0


def threads(pid):
    return int(proc_status(pid).get("Threads", "0"))


def open_files(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return -1


# ------------------------------------------------------------------------------------------


def control(port, method, path, body=None):
    req = urllib.request.Request(
        f"http://127.0.0.1:{port}{path}", method=method,
        data=None if body is None else json.dumps(body).encode(),
        headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--agent", required=True)
    ap.add_argument("--devcloud", required=True)
    ap.add_argument("--jobs", type=int, default=3000)
    ap.add_argument("--queues", type=int, default=20)
    ap.add_argument("--waves", type=int, default=4, help="jobs are added in this many waves")
    ap.add_argument("--wave-gap", type=float, default=30.0, help="seconds between waves")
    ap.add_argument("--outage-at", type=float, default=40.0,
                    help="seconds after the first wave when the outage starts")
    ap.add_argument("--outage", type=float, default=60.0, help="length of the outage, seconds")
    ap.add_argument("--drop", type=float, default=0.02)
    ap.add_argument("--status503", type=float, default=0.03)
    ap.add_argument("--delay", type=float, default=0.05)
    ap.add_argument("--lost-reply", type=float, default=0.01)
    ap.add_argument("--time-limit", type=float, default=1200.0, help="seconds in all")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--kills", type=int, default=5,
                    help="SIGKILLs at random moments while jobs are added and printed")
    ap.add_argument("--restart-delay", type=float, default=2.0,
                    help="seconds before a killed agent is started again")
    ap.add_argument("--settle", type=float, default=70.0,
                    help="idle seconds before the end figures (workers end after 60 s idle)")
    ap.add_argument("--keep", metavar="DIR",
                    help="copy the agent's log there at the end, for a look at a job that went wrong")
    args = ap.parse_args()

    if not os.path.isdir(CAPTURE_DIR) or not os.path.exists("/usr/lib/cups/backend/orvantis-capture"):
        sys.exit("soak: run scripts/cups-test-setup.sh first")

    run = f"{os.getpid()}"
    work = tempfile.mkdtemp(prefix="orvantis-soak-")
    queues = [f"orvantis_soak_{run}_{i}" for i in range(args.queues)]
    procs = []
    proxy = None
    started = time.monotonic()
    try:
        for q in queues:
            cups("lpadmin", "-p", q, "-E", "-v", f"orvantis-capture:{CAPTURE_DIR}/{q}.out", "-m", "raw")

        cloud_port = free_port()
        cloud = subprocess.Popen(
            [args.devcloud, "--host", "127.0.0.1", "--port", str(cloud_port), "--token", TOKEN,
             "--quiet"], stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "devcloud.err"), "w"))
        procs.append(cloud)
        for _ in range(100):
            try:
                control(cloud_port, "GET", "/control/state")
                break
            except OSError:
                time.sleep(0.1)

        faults = Faults(args.seed, args.drop, args.status503, args.delay, args.lost_reply)
        proxy = make_proxy(cloud_port, faults)
        threading.Thread(target=proxy.serve_forever, daemon=True).start()
        proxy_port = proxy.server_address[1]

        agent_dir = os.path.join(work, "agent")
        os.makedirs(agent_dir)
        exe = os.path.join(agent_dir, os.path.basename(args.agent))
        shutil.copy2(args.agent, exe)
        with open(os.path.join(agent_dir, ".env"), "w") as f:
            f.write(f"ORVANTIS_API_URL=http://127.0.0.1:{proxy_port}/api/v1\n"
                    f"ORVANTIS_AGENT_TOKEN={TOKEN}\nHEARTBEAT_INTERVAL=30\nLOG_LEVEL=INFO\n")
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("ORVANTIS_", "AGENT_")) and k not in ("DISPLAY", "LOG_LEVEL", "HEARTBEAT_INTERVAL")}
        env["ORVANTIS_NO_BROWSER"] = "1"
        err_path = os.path.join(agent_dir, "stderr.txt")

        def agent_log():
            with open(err_path, errors="replace") as f:
                return f.read()

        def start_agent():
            # As a service manager would: a start that ends (the cloud down at start-up) is
            # tried again after a pause, for as long as an outage may last.
            deadline = time.monotonic() + args.outage + 120
            while True:
                ready_before = agent_log().count("Agente listo") if os.path.exists(err_path) else 0
                p = subprocess.Popen([exe], cwd=agent_dir, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=open(err_path, "a"))
                procs.append(p)
                while agent_log().count("Agente listo") <= ready_before:
                    if time.monotonic() > deadline:
                        sys.exit("soak: the agent did not start:\n" + agent_log()[-3000:])
                    if p.poll() is not None:
                        break
                    time.sleep(0.1)
                else:
                    return p
                time.sleep(args.restart_delay)

        agent = start_agent()
        time.sleep(1.0)
        mem_start = rss_mb(agent.pid)
        mem_peak = mem_start
        faults.active = True

        marker_of = {}  # job id -> (queue, marker)
        per_wave = (args.jobs + args.waves - 1) // args.waves
        next_wave, wave_at = 0, time.monotonic()
        first_wave = None
        outage_done = False
        print(f"soak: {args.jobs} jobs over {args.queues} queues in {args.waves} waves, "
              f"outage of {args.outage:.0f}s at +{args.outage_at:.0f}s", flush=True)

        # Kills fall anywhere from the first wave to a while after the outage, so some hit the
        # outage, some a print, some a report.
        kill_rng = random.Random(args.seed + 1)
        busy_span = max(args.outage_at + args.outage, args.waves * args.wave_gap) + 30
        kill_at = sorted(kill_rng.uniform(2.0, busy_span) for _ in range(args.kills))
        kills = []  # seconds after the first wave
        restart_at = None

        all_added_at = None
        finished = False
        last_progress = 0
        while time.monotonic() - started < args.time_limit:
            now = time.monotonic()
            if next_wave < args.waves and now >= wave_at:
                for n in range(next_wave * per_wave, min(args.jobs, (next_wave + 1) * per_wave)):
                    q = queues[n % len(queues)]
                    marker = f"<SOAK {run} {n}>"
                    text = f"{marker} ticket {n} for {q}\n" + "x" * (n % 200) + "\n"
                    reply = control(cloud_port, "POST", "/control/jobs",
                                    {"printer": q, "text": text, "title": f"soak {n}", "token": TOKEN})
                    marker_of[reply["id"]] = (q, marker)
                if first_wave is None:
                    first_wave = now
                next_wave += 1
                wave_at = now + args.wave_gap
                if next_wave == args.waves:
                    all_added_at = now
            if first_wave is not None and not outage_done and now >= first_wave + args.outage_at:
                with faults.lock:
                    faults.outage_until = time.monotonic() + args.outage
                outage_done = True
                print(f"soak: outage from +{now - started:.0f}s", flush=True)
            if first_wave is not None and kill_at and now >= first_wave + kill_at[0]:
                kill_at.pop(0)
                agent.kill()
                agent.wait()
                kills.append(now - first_wave)
                restart_at = time.monotonic() + args.restart_delay
                print(f"soak: agent killed at +{now - started:.0f}s", flush=True)
            if restart_at is not None:
                if time.monotonic() < restart_at:
                    time.sleep(0.1)
                    continue
                agent = start_agent()
                restart_at = None
            mem_peak = max(mem_peak, rss_mb(agent.pid))
            if agent.poll() is not None:
                print("soak: the agent ended on its own!", flush=True)
                break
            state = control(cloud_port, "GET", "/control/state")
            reported = {r["id"] for r in state["reports"]}
            if int(now - started) // 30 != last_progress:
                last_progress = int(now - started) // 30
                print(f"soak: +{now - started:.0f}s reported {len(reported)}/{args.jobs}, "
                      f"rss {rss_mb(agent.pid):.1f} MB, threads {threads(agent.pid)}", flush=True)
            if (all_added_at is not None and outage_done and time.monotonic() > faults.outage_until
                    and not kill_at and len(marker_of) == args.jobs and reported >= set(marker_of)):
                finished = True
                break
            time.sleep(0.5)

        # Let queues drain and a few more polls pass: a duplicate would show now.
        faults.active = False
        end_wait = time.monotonic() + 30
        while time.monotonic() < end_wait:
            if not any(cups("lpstat", "-o", q, check=False).stdout.strip() for q in queues):
                break
            time.sleep(0.5)
        time.sleep(12)
        # Jobs a kill left held in CUPS before the agent had recorded them: they never print.
        left_held = sum(len(cups("lpstat", "-o", q, check=False).stdout.strip().splitlines())
                        for q in queues)
        elapsed = time.monotonic() - started
        threads_drained = threads(agent.pid)
        # Idle printer workers end after a minute: the end figures are taken after that.
        settle_until = time.monotonic() + args.settle
        while time.monotonic() < settle_until:
            mem_peak = max(mem_peak, rss_mb(agent.pid))
            time.sleep(1)
        mem_peak = max(mem_peak, rss_mb(agent.pid))
        mem_end = rss_mb(agent.pid)
        threads_end = threads(agent.pid)
        files_end = open_files(agent.pid)

        state = control(cloud_port, "GET", "/control/state")
        reports = collections.Counter(r["id"] for r in state["reports"])
        outcomes = collections.Counter(r["outcome"] for r in state["reports"])
        captured = {}
        for q in queues:
            try:
                with open(f"{CAPTURE_DIR}/{q}.out", "rb") as f:
                    captured[q] = f.read().decode("utf-8", "replace")
            except OSError:
                captured[q] = ""
        counts = collections.Counter()
        for q, text in captured.items():
            for m in re.finditer(r"<SOAK \d+ \d+>", text):
                counts[(q, m.group(0))] += 1
        lost = [i for i, (q, m) in marker_of.items() if counts[(q, m)] == 0]
        twice = [i for i, (q, m) in marker_of.items() if counts[(q, m)] > 1]
        reported_twice = [i for i, n in reports.items() if n > 1]
        unreported = [i for i in marker_of if i not in reports]
        log = agent_log()

        print()
        print(f"finished            {'yes' if finished else 'no (time limit)'} after {elapsed:.0f} s")
        print(f"jobs                {len(marker_of)} over {len(queues)} queues")
        print(f"faults injected     " + ", ".join(f"{k} {v}" for k, v in sorted(faults.counts.items())))
        print(f"agent killed        {len(kills)} times (SIGKILL), at +" +
              ", +".join(f"{k:.0f}s" for k in kills) + f" after the first wave; "
              f"restarted {args.restart_delay:.0f} s later")
        print(f"jobs lost           {len(lost)}")
        print(f"printed twice       {len(twice)}")
        print(f"reported twice      {len(reported_twice)}")
        print(f"never reported      {len(unreported)}")
        print(f"report outcomes     " + ", ".join(f"{k} {v}" for k, v in sorted(outcomes.items())))
        print(f"re-sent, not reprinted  {log.count('reenviando report_done sin imprimir de nuevo')}")
        print(f"resumed at a copy   {log.count('copias ya entregadas a la impresora')}")
        print(f"held copy released  {log.count('quedó retenida en CUPS')}")
        print(f"left held in CUPS   {left_held} (never printed)")
        print(f"memory (RSS)        start {mem_start:.1f} MB, peak {mem_peak:.1f} MB, end {mem_end:.1f} MB")
        print(f"threads             {threads_drained} when drained, {threads_end} after {args.settle:.0f} s idle")
        print(f"open files at end   {files_end}")
        if lost[:5] or twice[:5]:
            print(f"examples            lost {lost[:5]}, twice {twice[:5]}")
        for job_id in (lost + twice)[:5]:
            print(f"--- the agent's lines on job {job_id} and the kills near them")
            for line in log.splitlines():
                if f"#{job_id} " in line or f"#{job_id}:" in line or "Agente listo" in line:
                    print("   ", line[:200])
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            shutil.copy2(err_path, os.path.join(args.keep, "agent-stderr.txt"))
        return 0 if finished and not lost and not twice else 1
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        if proxy:
            proxy.shutdown()
        for q in queues:
            cups("cancel", "-a", q, check=False)
            cups("lpadmin", "-x", q, check=False)
            try:
                os.remove(f"{CAPTURE_DIR}/{q}.out")
            except OSError:
                pass
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
