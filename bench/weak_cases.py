#!/usr/bin/python3
"""The raster pipeline's weak cases against their goals, with the reference in the same run.

Makes the benchmark's own pages (bench_pages.py: a dense vector drawing, an eight-page
transparency form, a large photo, 24 and 200 pages of text) and, per case, runs two commands
in fresh processes, alternating (A B A B ...), and prints their medians, the ratio against the
goal, MuPDF's share of the agent's page time (loading and display list, drawing), the most
memory the budget's meter counted and the peak resident set of the process. Then it compares
the page images of the agent's default mode with the reference's: pixels that differ, and
how many of them lie on an edge (a pixel with one of its 8 neighbours of the other colour in
the reference image; off an edge a difference would be a real fault).

    /usr/bin/python3 bench/weak_cases.py --agent build/orvantis-raster [--pairs 3]
                                         [--testpage FILE.pdf] [--form FILE.pdf]... [--only NAME]

--testpage adds the printing system's test page at GDI 300 dpi, --form a form printed on the
receipt route (each one given). Needs Debian's python3-fitz, python3-pil and python3-numpy (the
reference's and the photo's modules).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no cache folder in the source tree
import bench_pages  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.normpath(os.path.join(HERE, "..", "tests", "raster"))
TIME = "/usr/bin/time"
GDI_300 = ("gdi", 2480, 3508)
GDI_600 = ("gdi", 4960, 7016)
POS = ("pos", 576, 0)


class Runner:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.count = 0

    def _child(self, cmd, program_args=1):
        """Runs cmd with --json after its first program_args words (the interpreter and the
        script, or the tool); returns (its JSON, with the peak resident set in MB)."""
        self.count += 1
        js = os.path.join(self.work, f"run-{self.count}.json")
        rss_file = os.path.join(self.work, "rss.txt")
        cmd = cmd[:program_args] + ["--json", js] + cmd[program_args:]
        proc = subprocess.run([TIME, "-f", "%M", "-o", rss_file] + cmd,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if proc.returncode != 0:
            raise RuntimeError(f"{os.path.basename(cmd[program_args - 1])} failed: "
                               f"{proc.stderr.decode(errors='replace').strip()[-300:]}")
        with open(js) as f:
            result = json.load(f)
        with open(rss_file) as f:
            result["peak_mb"] = int(f.read().split()[-1]) / 1024.0
        return result

    def agent(self, doc, route, *extra, out_dir=None, pages=None):
        r, pw, ph = route
        cmd = [self.args.agent, "--route", r, "--pw", str(pw), "--ph", str(ph)] + list(extra)
        cmd += ["--pages", pages] if pages else []
        cmd += [doc, out_dir] if out_dir else ["--no-write", doc, self.work]
        return self._child(cmd)

    def reference(self, doc, route, out_dir=None, pages=None):
        r, pw, ph = route
        cmd = [self.args.python, self.args.reference, "--quiet", "--route", r, "--pw", str(pw),
               "--ph", str(ph)]
        cmd += ["--pages", pages] if pages else []
        cmd += [doc, out_dir] if out_dir else ["--no-write", doc, self.work]
        return self._child(cmd, program_args=2)


def per_page_ms(run):
    return run["document_ms"] / max(1, len(run["pages"]))


def mupdf_share(run):
    mupdf = sum(p["ms"]["load"] + p["ms"]["render"] for p in run["pages"])
    total = sum(p["ms"]["total"] for p in run["pages"])
    return 100.0 * mupdf / total if total else 0.0


def paired(pairs, a, b):
    """Runs a() and b() alternately; returns both lists of results."""
    ra, rb = [], []
    for _ in range(pairs):
        ra.append(a())
        rb.append(b())
    return ra, rb


def med(runs, f):
    return statistics.median(f(r) for r in runs)


def read_pgm(path):
    import numpy as np
    with open(path, "rb") as f:
        data = f.read()
    parts = data.split(maxsplit=4)
    w, h = int(parts[1]), int(parts[2])
    return np.frombuffer(parts[4][: w * h], np.uint8).reshape(h, w)


def on_edge(ref):
    """Pixels of a black-and-white image with one of their 8 neighbours of the other colour."""
    import numpy as np
    p = np.pad(ref, 1, mode="edge")
    h, w = ref.shape
    edge = np.zeros(ref.shape, bool)
    for dy in (0, 1, 2):
        for dx in (0, 1, 2):
            edge |= p[dy:dy + h, dx:dx + w] != ref
    return edge


def compare_dirs(agent_dir, ref_dir):
    """(pixels, differing pixels, of which on an edge, pages whose sizes differ)."""
    pixels = diff = edge = mismatch = 0
    for name in sorted(os.listdir(ref_dir)):
        if not name.endswith(".pgm"):
            continue
        ref = read_pgm(os.path.join(ref_dir, name))
        got = read_pgm(os.path.join(agent_dir, name))
        if ref.shape != got.shape:
            mismatch += 1
            continue
        d = ref != got
        pixels += d.size
        diff += int(d.sum())
        edge += int((d & on_edge(ref)).sum())
    return pixels, diff, edge, mismatch


def speed_case(runner, label, doc, route, goal, extra=(), pages=None, ref_pages=None):
    """Agent (with extra options) against the reference, per page."""
    agent, ref = paired(runner.args.pairs,
                        lambda: runner.agent(doc, route, *extra, pages=pages),
                        lambda: runner.reference(doc, route, pages=ref_pages or pages))
    a_ms, r_ms = med(agent, per_page_ms), med(ref, per_page_ms)
    ratio = r_ms / a_ms
    print(f"| {label} | reference {r_ms:.0f} ms/page, agent {a_ms:.1f} ms/page | {ratio:.1f}× | "
          f"≥ {goal}× | {'met' if ratio >= goal else 'MISSED'} | {med(agent, mupdf_share):.0f} % | "
          f"{med(agent, lambda r: r['memory_peak_bytes']) / 2 ** 20:.0f} | "
          f"{med(agent, lambda r: r['peak_mb']):.0f} |")
    sys.stdout.flush()


def agent_pair_case(runner, label, doc, route, a_extra, b_extra, goal, what):
    """Two modes of the agent against each other: the goal is b's time over a's."""
    a, b = paired(runner.args.pairs, lambda: runner.agent(doc, route, *a_extra),
                  lambda: runner.agent(doc, route, *b_extra))
    a_ms, b_ms = med(a, lambda r: r["document_ms"]), med(b, lambda r: r["document_ms"])
    ratio = b_ms / a_ms
    print(f"| {label} | {what[0]} {a_ms:.0f} ms, {what[1]} {b_ms:.0f} ms | {ratio:.2f}× | "
          f"≥ {goal}× | {'met' if ratio >= goal else 'MISSED'} | {med(a, mupdf_share):.0f} % | "
          f"{med(a, lambda r: r['memory_peak_bytes']) / 2 ** 20:.0f} | "
          f"{med(a, lambda r: r['peak_mb']):.0f} |")
    sys.stdout.flush()


def memory_case(runner, label, doc, route, goal_mb):
    runs = [runner.agent(doc, route) for _ in range(runner.args.pairs)]
    rss = med(runs, lambda r: r["peak_mb"])
    print(f"| {label} | {runs[0]['threads']} threads, {med(runs, per_page_ms):.0f} ms/page | "
          f"peak {rss:.0f} MB | ≤ {goal_mb} MB | {'met' if rss <= goal_mb else 'MISSED'} | "
          f"{med(runs, mupdf_share):.0f} % | "
          f"{med(runs, lambda r: r['memory_peak_bytes']) / 2 ** 20:.0f} | {rss:.0f} |")
    sys.stdout.flush()


def agreement(runner, label, doc, route, pages=None):
    base = os.path.join(runner.work, f"cmp-{runner.count}")
    run = runner.agent(doc, route, out_dir=base + "-agent", pages=pages)
    runner.reference(doc, route, out_dir=base + "-ref", pages=pages)
    px, diff, edge, mismatch = compare_dirs(base + "-agent", base + "-ref")
    banded = "plain bands" if any(p["banded"] for p in run["pages"]) else "whole or exact bands"
    note = f"; {mismatch} pages of another size" if mismatch else ""
    print(f"| {label} | {banded} | {px} | {diff} ({100.0 * diff / max(px, 1):.4f} %) | "
          f"{edge} of {diff}{note} |")
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--agent", required=True, help="path of orvantis-raster")
    ap.add_argument("--reference", default=os.path.join(TESTS, "reference_pipeline.py"))
    ap.add_argument("--python", default="/usr/bin/python3", help="interpreter of the reference")
    ap.add_argument("--pairs", type=int, default=3, help="alternating runs of each side")
    ap.add_argument("--testpage", help="the printing system's test page (PDF), at GDI 300 dpi")
    ap.add_argument("--form", action="append", default=[],
                    help="a form (PDF) for the receipt route; may be given more than once")
    ap.add_argument("--only", choices=("speed", "agreement"))
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="weak-cases-") as work:
        runner = Runner(args, work)
        pages = bench_pages.make(os.path.join(work, "pages"))
        receipt = os.path.join(TESTS, "corpus", "receipt_80mm.pdf")
        four = ("--threads", "4")
        print(f"Medians of {args.pairs} alternating pairs of fresh processes; "
              f"{os.cpu_count()} cores.\n")
        if args.only in (None, "speed"):
            print("| case | times | ratio | goal | | MuPDF share | meter peak MB | RSS peak MB |")
            print("|---|---|---:|---:|---|---:|---:|---:|")
            agent_pair_case(runner, "24 text pages, 600 dpi: 4 threads against 1",
                            pages["text_24.pdf"], GDI_600, four, ("--threads", "1"), 2.5,
                            ("4 threads", "1 thread"))
            speed_case(runner, "200 text pages, 600 dpi (reference: pages 1-2)",
                       pages["text_200.pdf"], GDI_600, 10, ref_pages="1-2")
            memory_case(runner, "8-page transparency form, 300 dpi, default threads",
                        pages["transparency_8p.pdf"], GDI_300, 450)
            if args.testpage:
                speed_case(runner, "test page, GDI 300 dpi, 4 threads", args.testpage, GDI_300,
                           6, four)
            speed_case(runner, "dense vector page, GDI 300 dpi, 4 threads",
                       pages["dense_vector.pdf"], GDI_300, 3, four)
            speed_case(runner, "dense vector page, GDI 600 dpi, 4 threads",
                       pages["dense_vector.pdf"], GDI_600, 3, four)
            speed_case(runner, "receipt, POS 576, 4 threads", receipt, POS, 4, four)
            speed_case(runner, "8-page transparency form, POS 576, 4 threads",
                       pages["transparency_8p.pdf"], POS, 4, four)
            for form in args.form:
                speed_case(runner, f"form {os.path.basename(form)}, POS 576, 4 threads", form,
                           POS, 4, four)
            agent_pair_case(runner, "photo page, 600 dpi: plain bands against whole",
                            pages["photo.pdf"], GDI_600, ("--bands", "on"),
                            ("--bands", "off", "--budget-mb", "1024"),
                            1.0, ("bands", "whole"))
            print()
        if args.only in (None, "agreement"):
            print("The default mode's page images against the reference's:\n")
            print("| case | agent's mode | pixels | differ | on an edge |")
            print("|---|---|---:|---:|---:|")
            cases = [("dense vector, GDI 300", pages["dense_vector.pdf"], GDI_300, None),
                     ("dense vector, GDI 600", pages["dense_vector.pdf"], GDI_600, None),
                     ("transparency form, GDI 300", pages["transparency_8p.pdf"], GDI_300, "1-2"),
                     ("transparency form, GDI 600", pages["transparency_8p.pdf"], GDI_600, "1"),
                     ("photo, GDI 600", pages["photo.pdf"], GDI_600, None),
                     ("text, GDI 600", pages["text_24.pdf"], GDI_600, "1-2")]
            if args.testpage:
                cases.append(("test page, GDI 300", args.testpage, GDI_300, None))
            for label, doc, route, page_range in cases:
                agreement(runner, label, doc, route, page_range)
            print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
