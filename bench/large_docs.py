#!/usr/bin/python3
"""Large documents: the agent's raster pipeline against the reference pipeline, side by side.

Runs orvantis-raster (the agent's code path: pages on several threads, held one bit a pixel,
spilled to a scratch file beyond the store's memory) and reference_pipeline.py in fresh
processes, alternating, and prints:

  - a 20-page A4 text document at 300 dpi: wall time of the reference and of the agent with
    every core it may use, with 4 threads and with one, and the speed-ups;
  - the 576-dot receipt: the reference, the agent in a fresh process (MuPDF started for the
    job) and in a process that already ran it (as the agent's later jobs), with where the
    agent's time goes;
  - a 200-page A4 text document at 600 dpi: the agent's time and peak memory, beside the
    reference's time and memory per page on its first pages (all 200 at 8 bits a pixel would
    be some 7 GB);
  - what one extra copy costs: the output work of a second copy against the whole first one;
  - the peak memory of the agent's pipeline for 1, 20 and 200 pages at 300 and 600 dpi.

    /usr/bin/python3 bench/large_docs.py --agent build/orvantis-raster

--baseline OTHER_BUILD/orvantis-raster adds a column for an earlier build of the tool (its
options must include --route, --pw, --ph, --pages, --no-write and --json). The large
documents are made at run time by bench_pages.py; nothing is written outside a temporary
folder. Needs Debian's python3-fitz, python3-pil, python3-numpy.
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

TIME = "/usr/bin/time"
A4_300 = ("gdi", 2480, 3508)
A4_600 = ("gdi", 4960, 7016)
RECEIPT = ("pos", 576, 0)


def make_text_pdf(path, pages):
    bench_pages.text_pages(path, pages)


class Runner:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.count = 0

    def _json(self):
        self.count += 1
        return os.path.join(self.work, f"run-{self.count}.json")

    def _child(self, cmd):
        """Runs cmd; returns (seconds of wall time, peak resident set in MB)."""
        out = os.path.join(self.work, "time.txt")
        proc = subprocess.run([TIME, "-f", "%e %M", "-o", out] + cmd, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE)
        if proc.returncode != 0:
            raise RuntimeError(f"{os.path.basename(cmd[0])} failed: "
                               f"{proc.stderr.decode(errors='replace').strip()[-300:]}")
        with open(out) as f:
            wall, rss = f.read().split()[-2:]
        return float(wall), int(rss) / 1024.0

    def agent(self, doc, route, *extra, tool=None):
        js = self._json()
        r, pw, ph = route
        cmd = [tool or self.args.agent, "--route", r, "--pw", str(pw), "--ph", str(ph),
               "--no-write", "--json", js] + list(extra) + [doc, self.work]
        wall, rss = self._child(cmd)
        with open(js) as f:
            result = json.load(f)
        result["peak_mb"] = rss
        result["wall_s"] = wall
        return result

    def reference(self, doc, route, pages=None):
        js = self._json()
        r, pw, ph = route
        cmd = [self.args.python, self.args.reference, "--quiet", "--route", r, "--pw", str(pw),
               "--ph", str(ph), "--no-write", "--json", js]
        if pages:
            cmd += ["--pages", pages]
        wall, rss = self._child(cmd + [doc, self.work])
        with open(js) as f:
            result = json.load(f)
        result["peak_mb"] = rss
        result["wall_s"] = wall
        return result


def median(runs, key):
    return statistics.median(r[key] for r in runs)


def speed_20_pages(runner, repeat, corpus):
    doc = os.path.join(corpus, "a4_20p.pdf")
    print("## 20-page A4 text at 300 dpi (a4_20p.pdf, GDI 2480 × 3508)")
    print()
    print(f"Median of {repeat} fresh processes; time from opening the document to the last page "
          f"image. This machine: {os.cpu_count()} cores.")
    print()
    modes = [("agent, every core (within the memory budget)", []),
             ("agent, 4 threads", ["--threads", "4"]),
             ("agent, one thread", ["--threads", "1"])]
    if runner.args.baseline:
        modes.append(("earlier build", None))
    ref, agent = [], {m[0]: [] for m in modes}
    for _ in range(repeat):
        ref.append(runner.reference(doc, A4_300))
        for name, extra in modes:
            if extra is None:
                agent[name].append(runner.agent(doc, A4_300, tool=runner.args.baseline))
            else:
                agent[name].append(runner.agent(doc, A4_300, *extra))
    r_ms = median(ref, "document_ms")
    print("| pipeline | threads | document ms | speed-up | peak MB |")
    print("|---|---:|---:|---:|---:|")
    print(f"| reference | 1 | {r_ms:.0f} | 1.0× | {median(ref, 'peak_mb'):.0f} |")
    for name, _ in modes:
        runs = agent[name]
        a_ms = median(runs, "document_ms")
        threads = runs[0].get("threads", 1)
        print(f"| {name} | {threads} | {a_ms:.0f} | {r_ms / a_ms:.1f}× | "
              f"{median(runs, 'peak_mb'):.0f} |")
    print()
    sys.stdout.flush()


def receipt(runner, repeat, corpus):
    doc = os.path.join(corpus, "receipt_80mm.pdf")
    print("## The receipt at 576 dots (receipt_80mm.pdf, POS)")
    print()
    ref, cold, later, base = [], [], [], []
    for _ in range(repeat * 3):
        ref.append(runner.reference(doc, RECEIPT))
        run = runner.agent(doc, RECEIPT, "--runs", "6")
        cold.append(run)
        later.append(statistics.median(run["later_runs_ms"]))
        if runner.args.baseline:
            base.append(runner.agent(doc, RECEIPT, tool=runner.args.baseline))
    r_ms = median(ref, "document_ms")
    c_ms = median(cold, "document_ms")
    l_ms = statistics.median(later)
    print(f"Median of {repeat * 3} fresh processes; document ms = opening the PDF to the ESC/POS "
          "stream.")
    print()
    print("| pipeline | document ms | speed-up | process wall ms |")
    print("|---|---:|---:|---:|")
    print(f"| reference | {r_ms:.1f} | 1.0× | {1000 * median(ref, 'wall_s'):.0f} |")
    if base:
        b_ms = median(base, "document_ms")
        print(f"| earlier build, fresh process | {b_ms:.1f} | {r_ms / b_ms:.1f}× | "
              f"{1000 * median(base, 'wall_s'):.0f} |")
    print(f"| agent, fresh process (MuPDF started for the job) | {c_ms:.1f} | {r_ms / c_ms:.1f}× | "
          f"{1000 * median(cold, 'wall_s'):.0f} |")
    print(f"| agent, later job in the same process | {l_ms:.1f} | {r_ms / l_ms:.1f}× | |")
    print()
    page = [r["pages"][0]["ms"] for r in cold]
    parts = {k: statistics.median(p[k] for p in page) for k in ("load", "render", "reduce",
                                                              "cleanup", "total")}
    print("Where the agent's time goes (fresh process, ms): "
          f"page and display list {parts['load']:.1f}, MuPDF drawing {parts['render']:.1f}, "
          f"reduction {parts['reduce']:.1f}, clean-up {parts['cleanup']:.1f}; "
          f"the rest of the {c_ms:.1f} ms ({c_ms - parts['total']:.1f}) is MuPDF's start "
          f"(context, document handlers, fonts) and opening the document, "
          f"{c_ms - l_ms:.1f} ms of which a later job does not pay.")
    print()
    sys.stdout.flush()


def large(runner, work, corpus):
    print("## 200-page A4 text at 600 dpi (generated, GDI 4960 × 7016)")
    print()
    doc = os.path.join(work, "text_200.pdf")
    make_text_pdf(doc, 200)
    run = runner.agent(doc, A4_600, "--copies", "2")
    ref = runner.reference(doc, A4_600, pages="1-2")
    ref_ms = ref["document_ms"] / len(ref["pages"])
    # The reference holds every reduced page at 8 bits until the end: 4960 × 7016 bytes each.
    ref_projected_mb = ref["peak_mb"] + 198 * 4960 * 7016 / 2 ** 20
    print("| pipeline | pages run | ms per page | wall s | peak MB | threads | "
          "store in memory MB | spilled MB |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    print(f"| reference | 2 | {ref_ms:.0f} | {ref['wall_s']:.1f} | {ref['peak_mb']:.0f} "
          f"(200 pages: about {ref_projected_mb:.0f}) | 1 | | |")
    print(f"| agent | 200 | {run['document_ms'] / 200:.0f} | {run['wall_s']:.1f} | "
          f"{run['peak_mb']:.0f} | {run['threads']} | {run['store_bytes'] / 2 ** 20:.0f} | "
          f"{run['spilled_bytes'] / 2 ** 20:.0f} |")
    print()
    print(f"Speed-up per page: {ref_ms / (run['document_ms'] / 200):.1f}×. The agent's peak "
          "includes the output work of two GDI copies (each page widened to a 24-bit bitmap of "
          "104 MB in turn).")
    print()
    sys.stdout.flush()
    return doc, run


def copies(runner, repeat, corpus, large_run):
    print("## One extra copy")
    print()
    print("First copy: rendering the document and its output work; extra copy: the output work "
          "again from the stored pages (GDI: every page widened to its 24-bit bitmap; POS: the "
          "same ESC/POS stream handed over again, no work). Printer and driver time are not "
          "part of it.")
    print()
    print("| document | route | first copy ms | extra copy ms | extra / first |")
    print("|---|---|---:|---:|---:|")
    rows = []
    for name, route in (("a4_20p.pdf", A4_300), ("a4_20p.pdf", A4_600),
                        ("receipt_80mm.pdf", RECEIPT)):
        runs = [runner.agent(os.path.join(corpus, name), route, "--copies", "2")
                for _ in range(repeat)]
        rows.append((name, route, runs))
    rows.append(("200 pages of text", A4_600, [large_run]))
    for name, route, runs in rows:
        first = statistics.median(r["document_ms"] + r["copy_ms"][0] for r in runs)
        extra = statistics.median(r["copy_ms"][1] for r in runs)
        label = "POS 576" if route[0] == "pos" else f"GDI {route[1]} × {route[2]}"
        print(f"| {name} | {label} | {first:.0f} | {extra:.1f} | {100 * extra / first:.1f} % |")
    print()
    sys.stdout.flush()


def memory_per_pages(runner, work, large_doc, large_run):
    print("## Memory of the pipeline per page count (agent, generated A4 text)")
    print()
    print("| pages | route | peak MB | store in memory MB | spilled MB | threads | ms per page |")
    print("|---:|---|---:|---:|---:|---:|---:|")
    docs = {}
    for n in (1, 20):
        docs[n] = os.path.join(work, f"text_{n}.pdf")
        make_text_pdf(docs[n], n)
    docs[200] = large_doc
    for route in (A4_300, A4_600):
        for n in (1, 20, 200):
            run = large_run if (n == 200 and route == A4_600) else runner.agent(docs[n], route)
            print(f"| {n} | GDI {route[1]} × {route[2]} | {run['peak_mb']:.0f} | "
                  f"{run['store_bytes'] / 2 ** 20:.1f} | {run['spilled_bytes'] / 2 ** 20:.1f} | "
                  f"{run['threads']} | {run['document_ms'] / n:.0f} |")
            sys.stdout.flush()
    print()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    tests = os.path.join(here, "..", "tests", "raster")
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--agent", required=True, help="path of orvantis-raster")
    ap.add_argument("--baseline", help="an earlier build's orvantis-raster, for comparison")
    ap.add_argument("--corpus", default=os.path.normpath(os.path.join(tests, "corpus")))
    ap.add_argument("--reference",
                    default=os.path.normpath(os.path.join(tests, "reference_pipeline.py")))
    ap.add_argument("--python", default="/usr/bin/python3", help="interpreter of the reference")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--only", choices=("speed", "receipt", "large", "copies", "memory"))
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="large-docs-bench-") as work:
        runner = Runner(args, work)
        if args.only in (None, "speed"):
            speed_20_pages(runner, args.repeat, args.corpus)
        if args.only in (None, "receipt"):
            receipt(runner, args.repeat, args.corpus)
        if args.only in (None, "large", "copies", "memory"):
            large_doc, large_run = large(runner, work, args.corpus)
            if args.only in (None, "copies"):
                copies(runner, args.repeat, args.corpus, large_run)
            if args.only in (None, "memory"):
                memory_per_pages(runner, work, large_doc, large_run)
    return 0


if __name__ == "__main__":
    sys.exit(main())
