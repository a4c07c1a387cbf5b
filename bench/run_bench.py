#!/usr/bin/python3
"""Side-by-side benchmark of the agent's raster pipeline and the reference pipeline.

Runs orvantis-raster (the agent's code path) and reference_pipeline.py on the same pages in
the same run, each in fresh processes, alternating, and prints per route and document the
milliseconds per page of both (the time from opening the document to the last page image,
and the ESC/POS stream on the POS route, divided by the pages), their ratio, and the peak
memory (maximum resident set) of both. Then it measures how far banded rendering differs from whole-page rendering on the
corpus, and how banding copes with a page that holds a large photo.

    /usr/bin/python3 bench/run_bench.py --agent build/orvantis-raster

The documents are the raster tests' corpus (tests/raster/corpus) and the reference is
tests/raster/reference_pipeline.py, both found from this script's place in the source tree.
A case names a corpus file or an absolute path; add rows to SPEED_CASES and BAND_CASES, or
documents made at run time (like the photo page) to the extra documents of main().

Needs Debian's python3-fitz, python3-pil and python3-numpy (the reference's modules).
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

# route label, route, pw, ph, document, pages
SPEED_CASES = [
    ("POS 576", "pos", 576, 0, "receipt_80mm.pdf", "1"),
    ("POS 576", "pos", 576, 0, "a4_text_3p.pdf", "1-3"),
    ("GDI 600 dpi", "gdi", 4960, 7016, "a4_text_3p.pdf", "1"),
    ("GDI 600 dpi", "gdi", 4960, 7016, "a4_20p.pdf", "1"),
    ("GDI 300 dpi", "gdi", 2480, 3508, "a4_text_3p.pdf", "1-3"),
    ("GDI 300 dpi", "gdi", 2480, 3508, "a4_20p.pdf", "1-3"),
]

# Banded against whole-page rendering: route label, route, pw, ph, documents (None: all), pages
BAND_CASES = [
    ("POS 576", "pos", 576, 0, None, None),
    ("GDI 300 dpi", "gdi", 2480, 3508, None, None),
    ("GDI 600 dpi", "gdi", 4960, 7016, ["a4_text_3p.pdf", "a4_20p.pdf", "a4_landscape.pdf"], "1-2"),
]


TIME = "/usr/bin/time"


def run_child(cmd, work):
    """Runs cmd; returns (exit code, peak resident set in MB, stderr text).

    The peak is measured by /usr/bin/time around the child: the rusage of a child forked
    straight from this interpreter would include the interpreter's own pages."""
    rss_file = os.path.join(work, "maxrss.txt")
    proc = subprocess.run([TIME, "-f", "%M", "-o", rss_file] + cmd, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    with open(rss_file) as f:
        rss_kb = int(f.read().strip().splitlines()[-1])
    return proc.returncode, rss_kb / 1024.0, proc.stderr.decode(errors="replace")


class Runner:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.python = args.python
        self.reference = args.reference
        self.corpus = args.corpus
        self.count = 0

    def doc(self, name):
        path = name if os.path.isabs(name) else os.path.join(self.corpus, name)
        if not os.path.isfile(path):
            raise SystemExit(f"run_bench.py: document {path} is missing")
        return path

    def _json_path(self):
        self.count += 1
        return os.path.join(self.work, f"run-{self.count}.json")

    def reference_run(self, route, pw, ph, doc, pages, out_dir=None):
        js = self._json_path()
        cmd = [self.python, self.reference, "--quiet", "--route", route, "--pw", str(pw),
               "--ph", str(ph), "--json", js]
        if pages:
            cmd += ["--pages", pages]
        if out_dir is None:
            cmd += ["--no-write"]
        cmd += [self.doc(doc), out_dir or self.work]
        rc, rss, err = run_child(cmd, self.work)
        if rc != 0:
            raise RuntimeError(f"reference failed on {doc}: {err.strip()}")
        with open(js) as f:
            r = json.load(f)
        return r["document_ms"] / len(r["pages"]), rss

    def agent_run(self, route, pw, ph, doc, pages, bands="auto", out_dir=None, overlap=True):
        js = self._json_path()
        cmd = [self.args.agent, "--route", route, "--pw", str(pw), "--ph", str(ph),
               "--bands", bands, "--json", js]
        if not overlap:
            cmd += ["--no-overlap"]
        if pages:
            cmd += ["--pages", pages]
        if out_dir is None:
            cmd += ["--no-write"]
        cmd += [self.doc(doc), out_dir or self.work]
        rc, rss, err = run_child(cmd, self.work)
        if rc != 0:
            raise RuntimeError(f"agent failed on {doc}: {err.strip()}")
        with open(js) as f:
            r = json.load(f)
        banded = any(p["banded"] for p in r["pages"])
        return r["document_ms"] / len(r["pages"]), rss, banded


def speed_table(runner, repeat, cases):
    print("## Speed and peak memory (median of %d fresh processes each)" % repeat)
    print()
    print("| route | document (pages) | agent mode | reference ms/page | agent ms/page | "
          "speed-up | reference peak MB | agent peak MB | memory ratio |")
    print("|---|---|---|---:|---:|---:|---:|---:|---:|")
    for label, route, pw, ph, doc, pages in cases:
        # (bands, overlap): the agent's rule with and without the helper thread, and at 600 dpi
        # whole pages against bands.
        modes = [("auto", True), ("auto", False)]
        if route == "gdi" and pw >= 4960:
            modes = [("off", True), ("on", True), ("on", False)]
        ref_ms, ref_rss = [], []
        agent = {m: ([], [], []) for m in modes}
        for _ in range(repeat):
            ms, rss = runner.reference_run(route, pw, ph, doc, pages)
            ref_ms.append(ms)
            ref_rss.append(rss)
            for m in modes:
                ms, rss, banded = runner.agent_run(route, pw, ph, doc, pages, bands=m[0],
                                                   overlap=m[1])
                agent[m][0].append(ms)
                agent[m][1].append(rss)
                agent[m][2].append(banded)
        r_ms, r_rss = statistics.median(ref_ms), statistics.median(ref_rss)
        for m in modes:
            a_ms, a_rss = statistics.median(agent[m][0]), statistics.median(agent[m][1])
            mode = ("bands" if agent[m][2][0] else "whole page") + ("" if m[1] else ", one thread")
            print(f"| {label} | {doc} ({pages}) | {mode} | {r_ms:.1f} | {a_ms:.1f} | "
                  f"{r_ms / a_ms:.1f}× | {r_rss:.0f} | {a_rss:.0f} | {a_rss / r_rss:.2f} |")
        sys.stdout.flush()
    print()


def read_pgm(path):
    with open(path, "rb") as f:
        data = f.read()
    parts = data.split(maxsplit=4)
    w, h = int(parts[1]), int(parts[2])
    return w, h, parts[4][: w * h] if len(parts[4]) >= w * h else parts[4]


def count_differences(dir_a, dir_b):
    """(pages, pixels, differing pixels, pages whose sizes differ) over the PGMs of dir_a."""
    import numpy as np
    pages = pixels = diff = size_mismatch = 0
    for name in sorted(os.listdir(dir_a)):
        if not name.endswith(".pgm"):
            continue
        wa, ha, a = read_pgm(os.path.join(dir_a, name))
        wb, hb, b = read_pgm(os.path.join(dir_b, name))
        pages += 1
        if (wa, ha) != (wb, hb):
            size_mismatch += 1
            continue
        pa = np.frombuffer(a, np.uint8)
        pb = np.frombuffer(b, np.uint8)
        pixels += pa.size
        diff += int((pa != pb).sum())
    return pages, pixels, diff, size_mismatch


def band_table(runner, cases, extra_docs):
    print("## Banded against whole-page rendering (agent), and whole-page against the reference")
    print()
    print("| route | document | pages | pixels | banded ≠ whole | whole ≠ reference |")
    print("|---|---|---:|---:|---:|---:|")
    docs_all = sorted(d for d in os.listdir(runner.corpus) if d.endswith(".pdf"))
    for label, route, pw, ph, docs, pages in cases:
        for doc in (docs or docs_all) + [d for d in extra_docs if route == "gdi"]:
            base = os.path.join(runner.work, f"bands-{route}-{pw}-{os.path.basename(doc)}")
            whole, banded, ref = base + "-whole", base + "-banded", base + "-ref"
            try:
                runner.agent_run(route, pw, ph, doc, pages, bands="off", out_dir=whole)
                runner.agent_run(route, pw, ph, doc, pages, bands="on", out_dir=banded)
            except RuntimeError as e:
                print(f"| {label} | {os.path.basename(doc)} | fails cleanly: "
                      f"{str(e).splitlines()[-1][:60]} | | | |")
                continue
            runner.reference_run(route, pw, ph, doc, pages, out_dir=ref)
            n, px, d_band, mism = count_differences(whole, banded)
            _, _, d_ref, mism_ref = count_differences(ref, whole)
            note = f" ({mism} sizes differ)" if mism else ""
            note_ref = f" ({mism_ref} sizes differ)" if mism_ref else ""
            print(f"| {label} | {os.path.basename(doc)} | {n} | {px} | "
                  f"{d_band} ({100.0 * d_band / max(px, 1):.4f} %){note} | "
                  f"{d_ref}{note_ref} |")
            sys.stdout.flush()
    print()


def photo_table(runner, repeat, photo):
    print("## A page with a large photo at GDI 600 dpi (images decoded once, not per band)")
    print()
    print("| agent mode | band rows | ms/page | peak MB |")
    print("|---|---:|---:|---:|")
    for bands, rows in (("off", 256), ("on", 256), ("on", 64)):
        ms, rss = [], []
        for _ in range(repeat):
            cmd_ms, cmd_rss, _ = runner_agent_rows(runner, photo, bands, rows)
            ms.append(cmd_ms)
            rss.append(cmd_rss)
        print(f"| {'bands' if bands == 'on' else 'whole page'} | {rows if bands == 'on' else '-'} | "
              f"{statistics.median(ms):.1f} | {statistics.median(rss):.0f} |")
    r_ms, r_rss = runner.reference_run("gdi", 4960, 7016, photo, "1")
    print(f"| reference | - | {r_ms:.1f} | {r_rss:.0f} |")
    print()


def runner_agent_rows(runner, doc, bands, rows):
    js = runner._json_path()
    cmd = [runner.args.agent, "--route", "gdi", "--pw", "4960", "--ph", "7016", "--bands", bands,
           "--band-rows", str(rows), "--json", js, "--no-write", doc, runner.work]
    rc, rss, err = run_child(cmd, runner.work)
    if rc != 0:
        raise RuntimeError(err)
    with open(js) as f:
        r = json.load(f)
    return r["document_ms"], rss, r["pages"][0]["banded"]


def main():
    tests = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "raster")
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--agent", required=True, help="path of orvantis-raster")
    ap.add_argument("--corpus", default=os.path.normpath(os.path.join(tests, "corpus")),
                    help="folder of the PDFs (default: the raster tests' corpus)")
    ap.add_argument("--reference",
                    default=os.path.normpath(os.path.join(tests, "reference_pipeline.py")),
                    help="the reference pipeline (default: the raster tests' one)")
    ap.add_argument("--python", default="/usr/bin/python3", help="interpreter of the reference")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--only", choices=("speed", "bands", "photo"), help="run one part only")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="raster-bench-") as work:
        runner = Runner(args, work)
        photo = os.path.join(work, "photo_a4.pdf")
        bench_pages.photo(photo)
        if args.only in (None, "speed"):
            speed_table(runner, args.repeat, SPEED_CASES)
        if args.only in (None, "bands"):
            band_table(runner, BAND_CASES, [photo])
        if args.only in (None, "photo"):
            photo_table(runner, args.repeat, photo)
    return 0


if __name__ == "__main__":
    sys.exit(main())
