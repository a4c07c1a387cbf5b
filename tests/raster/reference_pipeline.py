#!/usr/bin/python3
"""Reference raster pipeline: the page images the agent prints on Windows printers, made the
plain way with PyMuPDF and Pillow. Its images are what the agent's own pipeline must match
pixel for pixel, and its timings are the baseline of the raster benchmark.

    /usr/bin/python3 tests/raster/reference_pipeline.py --route pos --pw 576 IN.pdf OUT_DIR
    /usr/bin/python3 tests/raster/reference_pipeline.py --route gdi --pw 4960 --ph 7016 IN.pdf OUT_DIR

Per page: render at three times the target size in 8-bit grey, reduce by 3 with Lanczos,
automatic contrast (2 % cut-off at each end), unsharp mask (radius 1.5, 250 %, threshold 2),
threshold at 130, and trim the blank paper below the content down to a margin of
max(30, 8 % of the width) rows. The POS route fills --pw with the page's width; the GDI route
fits the page into --pw x --ph keeping its proportions.

Writes page-NNN.pgm per page (--format png for PNG) and, on the POS route, escpos.bin (ESC @,
one GS v 0 raster image per page followed by LF, GS V 65 0). Prints per-page timings and the
peak memory; --json FILE writes them for scripts, --no-write only times, --pages A-B renders
a subset, --quiet prints nothing but errors. Exit status 1 with the error on stderr when a
document cannot be opened or a page cannot be rendered.

Needs Debian's python3-fitz, python3-pil and python3-numpy.
"""
import argparse
import json
import os
import resource
import sys
import time

import fitz
import numpy as np
from PIL import Image, ImageFilter, ImageOps

SUPERSAMPLE = 3
POINTS_PER_INCH = 72.0
DEFAULT_WIDTH = 576
CONTRAST_CUTOFF = 2
UNSHARP = dict(radius=1.5, percent=250, threshold=2)
BLACK_BELOW = 130
# Pixel values: black below the threshold, white at or above it.
THRESHOLD_TABLE = [0 if v < BLACK_BELOW else 255 for v in range(256)]


class PipelineError(Exception):
    pass


def page_scale(route, pw, ph, width_pt, height_pt):
    """Device pixels per inch of page."""
    sx = pw * POINTS_PER_INCH / width_pt if width_pt > 0 else 1.0
    if route == "pos":
        return sx
    sy = ph * POINTS_PER_INCH / height_pt if height_pt > 0 else 1.0
    return min(sx, sy)


def render_page(page, route, pw, ph, timings):
    t0 = time.perf_counter()
    bounds = page.rect  # as displayed, after the page's own rotation
    scale = page_scale(route, pw, ph, bounds.width, bounds.height)
    zoom = scale * SUPERSAMPLE / POINTS_PER_INCH
    pix = page.get_pixmap(matrix=fitz.Matrix(zoom, zoom), colorspace=fitz.csGRAY, alpha=False,
                          annots=True)
    t1 = time.perf_counter()
    big = Image.frombuffer("L", (pix.width, pix.height), pix.samples_mv, "raw", "L", pix.stride, 1)
    target_w, target_h = pix.width // SUPERSAMPLE, pix.height // SUPERSAMPLE
    if target_w < 1 or target_h < 1:
        raise PipelineError(f"page {page.number + 1} is too small to print: "
                            f"{pix.width}x{pix.height} px at three times the target size")
    img = big.resize((target_w, target_h), Image.LANCZOS)
    supersampled = (pix.width, pix.height)
    del big, pix
    t2 = time.perf_counter()
    img = ImageOps.autocontrast(img, cutoff=CONTRAST_CUTOFF)
    img = img.filter(ImageFilter.UnsharpMask(**UNSHARP))
    img = img.point(THRESHOLD_TABLE)
    box = ImageOps.invert(img).getbbox()  # the black pixels
    if box is not None:
        margin = max(30, int(target_w * 0.08))
        crop_bottom = min(box[3] + margin, img.height)
        img = img.crop((0, 0, img.width, crop_bottom))
    t3 = time.perf_counter()
    timings.update(render=(t1 - t0) * 1000, reduce=(t2 - t1) * 1000, cleanup=(t3 - t2) * 1000,
                   total=(t3 - t0) * 1000)
    return img, supersampled


def escpos_stream(images):
    out = bytearray(b"\x1b\x40")
    for img in images:
        w, h = img.size
        row_bytes = (w + 7) // 8
        if row_bytes > 0xFFFF or h > 0xFFFF:
            raise PipelineError(f"image too large for ESC/POS: {w}x{h} px")
        black = np.asarray(img) < 128
        if w % 8:
            black = np.pad(black, ((0, 0), (0, row_bytes * 8 - w)))  # white on the right
        out += bytes((0x1D, 0x76, 0x30, 0, row_bytes & 0xFF, row_bytes >> 8, h & 0xFF, h >> 8))
        out += np.packbits(black, axis=1, bitorder="big").tobytes()
        out += b"\x0a"
    out += b"\x1d\x56\x41\x00"
    return bytes(out)


def page_range(text, count):
    if not text:
        return 0, count
    first, _, last = text.partition("-")
    first = int(first)
    last = int(last) if last else first
    if first < 1 or last < first:
        raise PipelineError("--pages: from 1 on, A <= B")
    return first - 1, min(last, count)


def write_pgm(path, img):
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n255\n" % img.size)
        f.write(img.tobytes())


def run(args):
    t_doc = time.perf_counter()
    try:
        doc = fitz.open(args.input)
    except Exception as e:  # missing file, not a PDF
        raise PipelineError(f"cannot open {args.input}: {e}") from e
    images, records = [], []
    try:
        first, last = page_range(args.pages, doc.page_count)
        for index in range(first, last):
            timings = {}
            img, supersampled = render_page(doc[index], args.route, args.pw, args.ph, timings)
            images.append(img)
            records.append({"page": index + 1, "supersampled_px": list(supersampled),
                            "out_px": list(img.size), "ms": timings})
        page_count = doc.page_count
    finally:
        doc.close()
    stream = b""
    escpos_ms = 0.0
    if args.route == "pos":
        t = time.perf_counter()
        stream = escpos_stream(images)
        escpos_ms = (time.perf_counter() - t) * 1000
    document_ms = (time.perf_counter() - t_doc) * 1000
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0

    if not args.quiet:
        print(f"# {os.path.basename(args.input)} route={args.route} pw={args.pw} ph={args.ph} "
              f"pages={page_count}")
        print("page  supersampled      output     render    reduce   cleanup     total")
        for r in records:
            sw, sh = r["supersampled_px"]
            ow, oh = r["out_px"]
            ms = r["ms"]
            print(f"{r['page']:4d}  {sw:6d}x{sh:<6d} {ow:5d}x{oh:<6d} {ms['render']:9.1f} "
                  f"{ms['reduce']:9.1f} {ms['cleanup']:9.1f} {ms['total']:9.1f}")
        if args.route == "pos":
            print(f"escpos: {len(stream)} bytes in {escpos_ms:.1f} ms")
        print(f"document: {document_ms:.1f} ms, peak memory {peak_mb:.0f} MB")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"input": os.path.basename(args.input), "route": args.route, "pw": args.pw,
                       "ph": args.ph, "page_count": page_count, "pages": records,
                       "escpos_bytes": len(stream), "escpos_ms": escpos_ms,
                       "document_ms": document_ms, "peak_rss_mb": peak_mb}, f, indent=1)
    if args.no_write:
        return
    os.makedirs(args.out_dir, exist_ok=True)
    for r, img in zip(records, images):
        base = os.path.join(args.out_dir, "page-%03d" % r["page"])
        if args.format == "png":
            img.save(base + ".png")
        else:
            write_pgm(base + ".pgm", img)
    if args.route == "pos":
        with open(os.path.join(args.out_dir, "escpos.bin"), "wb") as f:
            f.write(stream)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--route", choices=("pos", "gdi"), required=True,
                    help="pos: receipt printer (ESC/POS); gdi: page printer")
    ap.add_argument("--pw", type=int, default=DEFAULT_WIDTH,
                    help="printable width in printer dots (default 576; 0 or less: 576)")
    ap.add_argument("--ph", type=int, default=0,
                    help="printable height in printer dots (GDI route; default 0)")
    ap.add_argument("--pages", help="pages A-B (or A) of the document, counting from 1")
    ap.add_argument("--format", choices=("pgm", "png"), default="pgm")
    ap.add_argument("--json", help="write the timings to this file")
    ap.add_argument("--no-write", action="store_true", help="time only, write no images")
    ap.add_argument("--quiet", action="store_true", help="print nothing but errors")
    ap.add_argument("input", help="the PDF")
    ap.add_argument("out_dir", help="folder for the page images and escpos.bin")
    args = ap.parse_args()
    if args.pw <= 0:
        args.pw = DEFAULT_WIDTH
    try:
        run(args)
    except (PipelineError, RuntimeError, ValueError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
