#!/usr/bin/env python3
"""orvantis-raster.exe under Wine against the Linux orvantis-raster on the same corpus pages.

Prints, per page and route, the median document time each build reports (its own clock:
rendering, reduction, ESC/POS; not the process start) and their ratio Windows/Linux, plus the
median wall time of a whole run (Wine's start-up included). The two builds run alternately;
the pages are the raster tests' corpus (tests/raster/corpus) unless PDFs are named. For
information: Wine adds its own cost, and the two builds come from different compilers' code
generation (GCC for Linux, mingw-w64 GCC without the AVX2 kernels for Windows).

  bench/wine_raster_ratio.py --linux build/orvantis-raster --windows build-mingw/orvantis-raster.exe
                             [--runs 5] [PDF...]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.normpath(os.path.join(HERE, "..", "tests", "raster", "corpus"))
# (file, route, printable width in dots) on a 576-dot receipt printer.
DEFAULT_CASES = [("receipt_80mm.pdf", "pos", 576), ("a4_text_3p.pdf", "pos", 576),
                 ("a4_20p.pdf", "pos", 576)]


def run(cmd, env, json_path):
    start = time.monotonic()
    subprocess.run(cmd, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = (time.monotonic() - start) * 1000
    with open(json_path) as f:
        return json.load(f)["document_ms"], wall


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--linux", required=True)
    ap.add_argument("--windows", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("pdfs", nargs="*")
    args = ap.parse_args()
    if not shutil.which("wine"):
        sys.exit("wine is missing (scripts/install-deps.sh)")

    cases = [(p, "pos", 576) for p in args.pdfs] or [
        (os.path.join(CORPUS, f), route, pw) for f, route, pw in DEFAULT_CASES]
    work = tempfile.mkdtemp(prefix="orvantis-wine-bench-")
    env = dict(os.environ, WINEPREFIX=os.path.join(work, "prefix"), WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree=;mshtml=")
    env.pop("DISPLAY", None)
    try:
        subprocess.run(["wineboot", "-i"], env=env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        print(f"{'page':<22} {'route':<5} {'linux ms':>9} {'wine ms':>9} {'ratio':>6} "
              f"{'linux wall':>11} {'wine wall':>10}")
        for pdf, route, pw in cases:
            out = os.path.join(work, "out")
            lj, wj = os.path.join(work, "linux.json"), os.path.join(work, "wine.json")
            common = ["--route", route, "--pw", str(pw), "--no-write"]
            # Alternating, so that a change in the machine's load falls on both builds alike.
            linux, wine = [], []
            for _ in range(args.runs):
                linux.append(run([args.linux, *common, "--json", lj, pdf, out], env, lj))
                wine.append(run(["wine", args.windows, *common, "--json", windows_path(wj),
                                 windows_path(pdf), windows_path(out)], env, wj))
            l_doc = statistics.median(d for d, _ in linux)
            w_doc = statistics.median(d for d, _ in wine)
            print(f"{os.path.basename(pdf):<22} {route:<5} {l_doc:9.1f} {w_doc:9.1f} "
                  f"{w_doc / l_doc:6.2f} {statistics.median(w for _, w in linux):11.0f} "
                  f"{statistics.median(w for _, w in wine):10.0f}")
    finally:
        subprocess.run(["wineserver", "-k"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
