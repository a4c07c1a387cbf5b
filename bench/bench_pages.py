#!/usr/bin/python3
"""Writes the raster benchmark's own pages: the cases where drawing, not reduction, costs most.

    /usr/bin/python3 bench/bench_pages.py OUT_DIR [NAME...]

The PDFs are written by hand (objects, streams and the cross-reference table), so the pages
depend on no PDF library; the photo needs Debian's python3-pil and python3-numpy to make its
JPEG. The same bytes come out on every run. What each file is for:

  dense_vector.pdf      one A4 drawing of 15 000 thin strokes and curves over the whole page:
                        no row can be cut, so at 600 dpi it is drawn in plain bands
  transparency_8p.pdf   eight A4 form pages, each page an RGB transparency group holding a
                        half-transparent form (fields, labels, rules) drawn over the whole page
  photo.pdf             one A4 page holding a 2480 x 3300 JPEG of noise over smooth shapes
  text_24.pdf           24 A4 pages of text (48 lines of 10 pt each, every page different)
  text_200.pdf          the same text over 200 pages
"""
import io
import os
import random
import sys
import zlib

A4 = (595.28, 841.89)
WORDS = ("factura cliente importe total pedido entrega cantidad precio unidad descuento "
         "impuesto base tienda caja ticket fecha hora cambio efectivo tarjeta garantía "
         "artículo referencia almacén envío dirección teléfono correo número serie lote "
         "proveedor condiciones pago plazo vencimiento recibo cuenta saldo pendiente").split()


class Pdf:
    """The smallest PDF writer that serves: numbered objects, Flate streams, one xref."""

    def __init__(self):
        self.objects = []

    def add(self, body):
        self.objects.append(body if isinstance(body, bytes) else body.encode("latin-1"))
        return len(self.objects)

    def reserve(self):
        self.objects.append(None)
        return len(self.objects)

    def put(self, number, body):
        self.objects[number - 1] = body if isinstance(body, bytes) else body.encode("latin-1")

    def stream(self, data, extra="", compress=True):
        if compress:
            data = zlib.compress(data, 6)
            extra += " /Filter /FlateDecode"
        return self.add(b"<< /Length %d%s >>\nstream\n" % (len(data), extra.encode()) + data +
                        b"\nendstream")

    def write(self, path, pages_number):
        out = io.BytesIO()
        out.write(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
        offsets = []
        for i, body in enumerate(self.objects, 1):
            offsets.append(out.tell())
            out.write(b"%d 0 obj\n" % i + body + b"\nendobj\n")
        catalog = len(self.objects) + 1
        offsets.append(out.tell())
        out.write(b"%d 0 obj\n<< /Type /Catalog /Pages %d 0 R >>\nendobj\n" %
                  (catalog, pages_number))
        xref = out.tell()
        out.write(b"xref\n0 %d\n0000000000 65535 f \n" % (catalog + 1))
        for off in offsets:
            out.write(b"%010d 00000 n \n" % off)
        out.write(b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" %
                  (catalog + 1, catalog, xref))
        with open(path, "wb") as f:
            f.write(out.getvalue())


def text_escape(s):
    return s.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")


def document(path, page_contents, resources, group=None):
    """page_contents: the content stream bytes of each page; resources: a dictionary text."""
    pdf = Pdf()
    pages = pdf.reserve()
    res = pdf.add(resources)
    kids = []
    group_entry = f" /Group {group}" if group else ""
    for content in page_contents:
        c = pdf.stream(content)
        kids.append(pdf.add(f"<< /Type /Page /Parent {pages} 0 R /MediaBox [0 0 {A4[0]} {A4[1]}]"
                            f" /Resources {res} 0 R /Contents {c} 0 R{group_entry} >>"))
    pdf.put(pages, "<< /Type /Pages /Kids [%s] /Count %d >>" %
            (" ".join(f"{k} 0 R" for k in kids), len(kids)))
    pdf.write(path, pages)


FONTS = ("<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica"
         " /Encoding /WinAnsiEncoding >> /F2 << /Type /Font /Subtype /Type1"
         " /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >> >>")


def text_page(number, rng):
    lines = [f"BT /F2 14 Tf 56 790 Td (Factura {number:05d}) Tj ET", "BT /F1 10 Tf 56 760 Td"]
    for line in range(48):
        words = " ".join(rng.choice(WORDS) for _ in range(11))
        amount = (number * 37 + line * 11) % 997
        lines.append(f"({text_escape(f'{line + 1:2d} {words} {amount:5d},00')}) Tj 0 -14.5 Td")
    lines.append("ET")
    return "\n".join(lines).encode("cp1252")


def text_pages(path, count):
    rng = random.Random(count)
    document(path, [text_page(p + 1, rng) for p in range(count)], FONTS + " >>")


def dense_vector(path):
    rng = random.Random(40)
    ops = ["0.3 w 1 J 1 j"]
    w, h = A4
    for i in range(15000):
        x, y = rng.uniform(20, w - 20), rng.uniform(20, h - 20)
        ops.append(f"{rng.choice((0, 0.2, 0.4))} G {rng.choice((0.1, 0.2, 0.3, 0.5))} w")
        if i % 3:
            ops.append(f"{x:.2f} {y:.2f} m {x + rng.uniform(-40, 40):.2f} "
                       f"{y + rng.uniform(-40, 40):.2f} l S")
        else:
            pts = " ".join(f"{x + rng.uniform(-30, 30):.2f} {y + rng.uniform(-30, 30):.2f}"
                           for _ in range(3))
            ops.append(f"{x:.2f} {y:.2f} m {pts} c S")
    # A frame and a title block, as a technical drawing has.
    ops.append(f"0 G 1.5 w 14 14 {w - 28:.2f} {h - 28:.2f} re S")
    ops.append(f"BT /F2 12 Tf 40 30 Td (Plano de 15000 trazos) Tj ET")
    document(path, ["\n".join(ops).encode()], FONTS + " >>")


def form_content(page, rng):
    """One form page: field boxes filled in light colours, labels, rules."""
    ops = []
    y = 780.0
    for row in range(22):
        x = 48.0
        for _ in range(rng.randint(2, 4)):
            fw = rng.uniform(90, 170)
            if x + fw > A4[0] - 48:
                break
            r, g, b = (rng.uniform(0.6, 0.95) for _ in range(3))
            ops.append(f"{r:.2f} {g:.2f} {b:.2f} rg {x:.1f} {y - 26:.1f} {fw:.1f} 22 re f")
            ops.append(f"0.1 0.1 0.4 RG 0.6 w {x:.1f} {y - 26:.1f} {fw:.1f} 22 re S")
            label = text_escape(f"{rng.choice(WORDS).capitalize()} {page}.{row}")
            ops.append(f"0 0 0 rg BT /F1 7 Tf {x + 3:.1f} {y - 10:.1f} Td ({label}) Tj ET")
            x += fw + 10
        y -= 33
    return ops


def transparency_form(path, pages=8):
    """Each page: an RGB transparency group (the page's /Group) with a form XObject that is a
    group of its own, painted at 70 % opacity over a full-page tint."""
    rng = random.Random(8)
    pdf = Pdf()
    pages_obj = pdf.reserve()
    kids = []
    group = "<< /S /Transparency /CS /DeviceRGB /I true /K false >>"
    for p in range(pages):
        form_ops = "\n".join(form_content(p + 1, rng)).encode("cp1252")
        form = pdf.stream(form_ops, f" /Type /XObject /Subtype /Form /BBox [0 0 {A4[0]} {A4[1]}]"
                          f" /Group {group} /Resources {FONTS} >>")
        res = pdf.add(f"{FONTS[:-2]} >> /XObject << /Fm1 {form} 0 R >> /ExtGState << /Half "
                      "<< /ca 0.7 /CA 0.7 /BM /Multiply >> >> >>")
        content = (f"0.97 0.95 0.85 rg 0 0 {A4[0]} {A4[1]} re f q /Half gs /Fm1 Do Q\n"
                   f"0 0 0 rg BT /F2 16 Tf 48 810 Td (Solicitud, hoja {p + 1}) Tj ET").encode()
        c = pdf.stream(content)
        kids.append(pdf.add(f"<< /Type /Page /Parent {pages_obj} 0 R /MediaBox [0 0 {A4[0]} "
                            f"{A4[1]}] /Resources {res} 0 R /Contents {c} 0 R /Group {group} >>"))
    pdf.put(pages_obj, "<< /Type /Pages /Kids [%s] /Count %d >>" %
            (" ".join(f"{k} 0 R" for k in kids), len(kids)))
    pdf.write(path, pages_obj)


def photo(path):
    import numpy as np
    from PIL import Image
    w, h = 2480, 3300
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    rng = np.random.default_rng(7)
    img = (127 + 60 * np.sin(x / 97.0) * np.cos(y / 131.0) + 40 * np.sin((x + y) / 23.0) +
           rng.normal(0, 18, (h, w)))
    rgb = np.stack([img, np.roll(img, 40, 1), np.roll(img, 80, 0)], -1)
    buf = io.BytesIO()
    Image.fromarray(np.clip(rgb, 0, 255).astype(np.uint8)).save(buf, "JPEG", quality=85)
    pdf = Pdf()
    pages = pdf.reserve()
    jpeg = buf.getvalue()
    image = pdf.add(b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace "
                    b"/DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /Length %d >>\nstream\n"
                    % (w, h, len(jpeg)) + jpeg + b"\nendstream")
    res = pdf.add(f"{FONTS[:-2]} >> /XObject << /Im1 {image} 0 R >> >>")
    content = pdf.stream(b"q 523 0 0 694 36 110 cm /Im1 Do Q\n"
                         b"BT /F1 14 Tf 36 70 Td (Foto: un JPEG de 2480 x 3300) Tj ET")
    page = pdf.add(f"<< /Type /Page /Parent {pages} 0 R /MediaBox [0 0 {A4[0]} {A4[1]}]"
                   f" /Resources {res} 0 R /Contents {content} 0 R >>")
    pdf.put(pages, f"<< /Type /Pages /Kids [{page} 0 R] /Count 1 >>")
    pdf.write(path, pages)


MAKERS = {
    "dense_vector.pdf": dense_vector,
    "transparency_8p.pdf": transparency_form,
    "photo.pdf": photo,
    "text_24.pdf": lambda p: text_pages(p, 24),
    "text_200.pdf": lambda p: text_pages(p, 200),
}


def make(out_dir, names=None):
    """Writes the named pages (all by default) into out_dir; returns {name: path}."""
    os.makedirs(out_dir, exist_ok=True)
    paths = {}
    for name in names or MAKERS:
        paths[name] = os.path.join(out_dir, name)
        MAKERS[name](paths[name])
    return paths


def main():
    if len(sys.argv) < 2 or sys.argv[1].startswith("-"):
        sys.exit(__doc__)
    unknown = [n for n in sys.argv[2:] if n not in MAKERS]
    if unknown:
        sys.exit(f"bench_pages.py: unknown page {unknown[0]} (one of {', '.join(MAKERS)})")
    for name, path in make(sys.argv[1], sys.argv[2:] or None).items():
        print(f"{path}: {os.path.getsize(path)} bytes")


if __name__ == "__main__":
    main()
