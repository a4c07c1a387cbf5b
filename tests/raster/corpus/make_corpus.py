#!/usr/bin/python3
"""Writes the raster tests' PDF corpus into this folder, and SHA256SUMS beside it.

    /usr/bin/python3 tests/raster/corpus/make_corpus.py [OUT_DIR]

Needs Debian's python3-reportlab and python3-pil. The output is the same on every run with the
same library versions (no dates, no random seeds left open); the PDFs are committed, so the
tests themselves never need this script. After changing it, run it, then the raster tests,
and commit the PDFs together with SHA256SUMS.

What each file is for:
  receipt_80mm.pdf  an 80 mm till receipt: logo image, small monospaced text, reversed text,
                    a bar code and a QR code, blank paper below the content (bottom trim)
  a4_text_3p.pdf    three dense A4 text pages: sizes 5 to 16 pt, grey text, two columns
  a4_landscape.pdf  a landscape A4 page, and a portrait page turned by /Rotate 90, both framed
                    to their edges
  edge_pages.pdf    2 x 2 pt with a 1 x 1 pt square in its middle, 1 x 1 pt all black,
                    a blank A4 page, an A4 page whose ink reaches its last row
  zero_width.pdf    a page whose box has no width (MuPDF gives such a page Letter size), with
                    ink on its bottom edge
  strip_page.pdf    2000 x 1 pt: too thin to reduce on a receipt printer
  a4_20p.pdf        twenty invoice-like A4 pages: tables, grey fills, logo, a small photo
"""
import hashlib
import io
import math
import os
import random
import sys

from PIL import Image, ImageDraw, ImageFilter
from reportlab.graphics import renderPDF
from reportlab.graphics.barcode import code128, qr
from reportlab.graphics.shapes import Drawing
from reportlab.lib.utils import ImageReader
from reportlab.pdfgen import canvas

MM = 72.0 / 25.4
A4 = (595.28, 841.89)
RECEIPT_W = 80 * MM  # 226.77 pt

WORDS = (
    "factura cliente importe total pedido entrega albarán cantidad precio unidad descuento "
    "impuesto base tienda caja ticket fecha hora cambio efectivo tarjeta devolución garantía "
    "artículo referencia almacén envío dirección teléfono correo número serie lote fabricante "
    "proveedor condiciones pago plazo vencimiento recibo cuenta saldo pendiente abonado "
    "mercancía transporte portes embalaje revisión servicio técnico reparación presupuesto"
).split()


def new_canvas(buf, size):
    # invariant: no creation date or random document id, so every run writes the same bytes
    return canvas.Canvas(buf, pagesize=size, invariant=1, pageCompression=1)


def sentence(rng, n):
    words = [rng.choice(WORDS) for _ in range(n)]
    words[0] = words[0].capitalize()
    return " ".join(words) + "."


def logo_image(w, h):
    """A greyscale logo: a ring, a gradient bar and bold strokes (tests image resampling)."""
    img = Image.new("L", (w, h), 255)
    d = ImageDraw.Draw(img)
    r = h // 2 - 4
    d.ellipse((4, 4, 4 + 2 * r, 4 + 2 * r), outline=0, width=max(3, h // 12))
    d.ellipse((4 + r // 2, 4 + r // 2, 4 + r + r // 2, 4 + r + r // 2), fill=90)
    for x in range(2 * r + 16, w - 4):
        shade = int(255 * (x - 2 * r - 16) / max(1, w - 2 * r - 20))
        d.line((x, h // 2 + 4, x, h - 6), fill=shade)
    for i in range(5):
        x0 = 2 * r + 16 + i * (w - 2 * r - 20) // 5
        d.rectangle((x0, 6, x0 + (w - 2 * r - 20) // 8, h // 2 - 4), fill=0)
    return img


def photo_image(w, h, seed):
    """A photo-like greyscale picture (smooth shapes, texture and noise), saved as JPEG."""
    rng = random.Random(seed)
    img = Image.new("L", (w, h))
    px = img.load()
    fx, fy = rng.uniform(9, 17), rng.uniform(11, 19)
    for y in range(h):
        for x in range(w):
            v = 128 + 70 * math.sin(x / fx) * math.cos(y / fy) + 35 * math.sin((x + 2 * y) / 7.0)
            px[x, y] = max(0, min(255, int(v + rng.gauss(0, 12))))
    img = img.filter(ImageFilter.GaussianBlur(0.6))
    buf = io.BytesIO()
    img.save(buf, "JPEG", quality=80)
    buf.seek(0)
    return Image.open(buf)


def draw_barcode(c, value, x, y, bar_width, height):
    b = code128.Code128(value, barWidth=bar_width, barHeight=height, humanReadable=True)
    b.drawOn(c, x, y)
    return b.width


def draw_qr(c, value, x, y, size):
    widget = qr.QrCodeWidget(value)
    x0, y0, x1, y1 = widget.getBounds()
    d = Drawing(size, size, transform=[size / (x1 - x0), 0, 0, size / (y1 - y0), 0, 0])
    d.add(widget)
    renderPDF.draw(d, c, x, y)


def receipt(path):
    w, h = RECEIPT_W, 300 * MM
    buf = io.BytesIO()
    c = new_canvas(buf, (w, h))
    rng = random.Random(80)
    y = h - 14
    c.drawImage(ImageReader(logo_image(240, 90)), (w - 120) / 2, y - 45, 120, 45)
    y -= 60
    c.setFont("Helvetica-Bold", 13)
    c.drawCentredString(w / 2, y, "FERRETERÍA LA ESQUINA")
    y -= 12
    c.setFont("Helvetica", 7.5)
    for line in ("C/ Mayor 14, 28013 Madrid", "NIF B-12345678  Tel. 910 000 000",
                 "Ticket 0042-118734   21/03/2025 10:42"):
        c.drawCentredString(w / 2, y, line)
        y -= 9
    c.setDash(1, 1.5)
    c.setLineWidth(0.5)
    c.line(8, y, w - 8, y)
    c.setDash()
    y -= 11
    c.setFont("Courier", 7.2)
    total = 0.0
    for i in range(16):
        qty = rng.randint(1, 5)
        price = rng.randint(35, 4999) / 100.0
        total += qty * price
        name = " ".join(rng.choice(WORDS) for _ in range(2))[:22]
        c.drawString(8, y, f"{qty:>2} {name}")
        c.drawRightString(w - 8, y, f"{qty * price:8.2f}")
        y -= 9
    c.setLineWidth(0.3)
    c.line(8, y + 4, w - 8, y + 4)
    y -= 8
    # Reversed text on a black band, and a light grey band that the contrast step must keep.
    c.setFillGray(0)
    c.rect(6, y - 4, w - 12, 16, stroke=0, fill=1)
    c.setFillGray(1)
    c.setFont("Helvetica-Bold", 11)
    c.drawString(10, y, "TOTAL")
    c.drawRightString(w - 10, y, f"{total:.2f} EUR")
    c.setFillGray(0)
    y -= 20
    c.setFillGray(0.85)
    c.rect(6, y - 4, w - 12, 13, stroke=0, fill=1)
    c.setFillGray(0)
    c.setFont("Helvetica", 7)
    c.drawString(10, y, f"Base {total / 1.21:.2f}   IVA 21 % {total - total / 1.21:.2f}")
    y -= 22
    c.setFont("Helvetica-Oblique", 6.5)
    for line in ("Gracias por su compra. Cambios y devoluciones", "en 30 días con este ticket."):
        c.drawCentredString(w / 2, y, line)
        y -= 8
    y -= 40
    bw = draw_barcode(c, "0042118734", 0, -1000, 0.9, 28)
    draw_barcode(c, "0042118734", (w - bw) / 2, y, 0.9, 28)
    y -= 80
    draw_qr(c, "https://tienda.example/ticket/0042-118734", (w - 64) / 2, y, 64)
    c.showPage()
    c.save()
    write(path, buf.getvalue())


def a4_text(path):
    buf = io.BytesIO()
    c = new_canvas(buf, A4)
    rng = random.Random(3)
    left, right = 42, A4[0] - 42

    def paragraph(x, y, width, font, size, lines, gray=0.0):
        c.setFont(font, size)
        c.setFillGray(gray)
        text = c.beginText(x, y)
        for _ in range(lines):
            line = ""
            while c.stringWidth(line + " x", font, size) < width:
                line += (" " if line else "") + rng.choice(WORDS)
            text.textLine(line.rsplit(" ", 1)[0])
        c.drawText(text)
        c.setFillGray(0)
        return y - lines * size * 1.2

    # Page 1: a heading and dense body text at 9 pt.
    c.setFont("Helvetica-Bold", 16)
    c.drawString(left, A4[1] - 56, "Condiciones generales de venta")
    y = A4[1] - 80
    for _ in range(7):
        y = paragraph(left, y, right - left, "Helvetica", 9, 9) - 8
    c.showPage()
    # Page 2: two columns of 7 pt serif text.
    col = (right - left - 18) / 2
    for x in (left, left + col + 18):
        y = A4[1] - 50
        for _ in range(10):
            y = paragraph(x, y, col, "Times-Roman", 7, 9) - 5
    c.showPage()
    # Page 3: mixed sizes and faces, grey text, very small print.
    y = A4[1] - 50
    for font, size, gray in (("Helvetica-Bold", 14, 0), ("Courier", 8, 0), ("Times-Italic", 11, 0),
                             ("Helvetica", 10, 0.45), ("Helvetica", 6, 0), ("Times-Bold", 12, 0),
                             ("Helvetica", 5, 0), ("Courier-Bold", 9, 0.3)):
        y = paragraph(left, y, right - left, font, size, 7, gray) - 10
    c.showPage()
    c.save()
    write(path, buf.getvalue())


def a4_landscape(path):
    buf = io.BytesIO()
    c = new_canvas(buf, (A4[1], A4[0]))
    rng = random.Random(90)

    def frame(w, h):  # ink on every edge, so the bottom trim keeps the whole page
        c.setLineWidth(4)
        c.rect(0, 0, w, h, stroke=1, fill=0)

    # Page 1: a landscape box holding a table.
    frame(A4[1], A4[0])
    c.setFont("Helvetica-Bold", 15)
    c.drawString(40, A4[0] - 50, "Inventario por almacén")
    c.setFont("Helvetica", 8)
    x0, y0, cols, rows = 40, A4[0] - 70, 8, 26
    cw, rh = (A4[1] - 80) / cols, 17
    for r in range(rows):
        if r % 2:
            c.setFillGray(0.9)
            c.rect(x0, y0 - (r + 1) * rh, cw * cols, rh, stroke=0, fill=1)
            c.setFillGray(0)
        for k in range(cols):
            c.drawString(x0 + k * cw + 3, y0 - (r + 1) * rh + 5,
                         rng.choice(WORDS) if k == 0 else str(rng.randint(0, 9999)))
    c.setLineWidth(0.4)
    for r in range(rows + 1):
        c.line(x0, y0 - r * rh, x0 + cw * cols, y0 - r * rh)
    for k in range(cols + 1):
        c.line(x0 + k * cw, y0, x0 + k * cw, y0 - rows * rh)
    c.showPage()
    # Page 2: a portrait box shown turned by 90 degrees; the arrow shows which way is up.
    # (The library swaps the box of a turned page: the size given is the size as displayed.)
    c.setPageRotation(90)
    frame(A4[0], A4[1])
    c.setFont("Helvetica-Bold", 20)
    c.drawString(50, A4[1] - 70, "Arriba")
    p = c.beginPath()
    p.moveTo(A4[0] / 2, A4[1] - 120)
    p.lineTo(A4[0] / 2 - 60, A4[1] - 220)
    p.lineTo(A4[0] / 2 + 60, A4[1] - 220)
    p.close()
    c.drawPath(p, stroke=0, fill=1)
    c.setFont("Helvetica", 9)
    y = A4[1] - 260
    for _ in range(40):
        c.drawString(50, y, sentence(rng, 12))
        y -= 12
    c.showPage()
    c.save()
    write(path, buf.getvalue())


def edge_pages(path):
    buf = io.BytesIO()
    c = new_canvas(buf, (2, 2))
    c.rect(0.5, 0.5, 1, 1, stroke=0, fill=1)
    c.showPage()
    c.setPageSize((1, 1))
    c.rect(0, 0, 1, 1, stroke=0, fill=1)
    c.showPage()
    c.setPageSize(A4)
    c.showPage()  # blank
    c.setFont("Helvetica", 12)
    c.drawString(50, A4[1] - 60, "La tinta llega a la última fila de la página.")
    c.rect(0, 0, A4[0], 24, stroke=0, fill=1)
    c.showPage()
    c.save()
    write(path, buf.getvalue())


def hand_written_pdf(media_box, content):
    """A one-page PDF written object by object (for boxes the PDF libraries refuse)."""
    stream = content.encode()
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        ("<< /Type /Page /Parent 2 0 R /MediaBox [%s] /Contents 4 0 R /Resources << /Font << "
         "/F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> >>" % media_box).encode(),
        b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
    ]
    out = b"%PDF-1.4\n"
    offsets = []
    for i, body in enumerate(objects):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % (i + 1) + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return out


def zero_width(path):
    write(path, hand_written_pdf(
        "0 0 0 792",
        "0 g 72 600 200 120 re f 0 0 300 10 re f BT /F1 14 Tf 72 560 Td (Caja sin anchura) Tj ET\n"))


def strip_page(path):
    write(path, hand_written_pdf("0 0 2000 1", "0 g 0 0.25 2000 0.5 re f\n"))


def invoices(path, pages=20):
    buf = io.BytesIO()
    c = new_canvas(buf, A4)
    rng = random.Random(20)
    logo = ImageReader(logo_image(300, 110))
    photos = [ImageReader(photo_image(180, 120, seed)) for seed in range(3)]
    for n in range(1, pages + 1):
        top = A4[1] - 40
        c.drawImage(logo, 40, top - 55, 150, 55)
        c.setFont("Helvetica-Bold", 18)
        c.drawRightString(A4[0] - 40, top - 20, f"FACTURA F-2025-{1000 + n}")
        c.setFont("Helvetica", 9)
        c.drawRightString(A4[0] - 40, top - 36, f"Fecha {1 + n % 28:02d}/03/2025")
        c.setFillGray(0.93)
        c.rect(40, top - 140, 250, 70, stroke=0, fill=1)
        c.setFillGray(0)
        c.setFont("Helvetica-Bold", 9)
        c.drawString(48, top - 84, "Cliente")
        c.setFont("Helvetica", 9)
        for k, line in enumerate((f"Comercial {rng.choice(WORDS).capitalize()} S.L.",
                                  f"Calle {rng.choice(WORDS).capitalize()} {rng.randint(1, 99)}",
                                  f"{rng.randint(10000, 52999)} Ciudad")):
            c.drawString(48, top - 98 - 12 * k, line)
        if n % 4 == 1:
            c.drawImage(photos[n % 3], A4[0] - 220, top - 150, 180, 120)
        # Items table
        y = top - 175
        c.setFillGray(0)
        c.rect(40, y - 4, A4[0] - 80, 16, stroke=0, fill=1)
        c.setFillGray(1)
        c.setFont("Helvetica-Bold", 8.5)
        for x, label in ((46, "Ref."), (110, "Descripción"), (380, "Cant."), (430, "Precio"),
                         (500, "Importe")):
            c.drawString(x, y, label)
        c.setFillGray(0)
        c.setFont("Helvetica", 8)
        total = 0.0
        for r in range(28):
            y -= 15
            if r % 2:
                c.setFillGray(0.92)
                c.rect(40, y - 4, A4[0] - 80, 15, stroke=0, fill=1)
                c.setFillGray(0)
            qty, price = rng.randint(1, 40), rng.randint(100, 90000) / 100.0
            total += qty * price
            c.drawString(46, y, f"{rng.randint(10000, 99999)}")
            c.drawString(110, y, " ".join(rng.choice(WORDS) for _ in range(4))[:48])
            c.drawRightString(405, y, str(qty))
            c.drawRightString(480, y, f"{price:.2f}")
            c.drawRightString(A4[0] - 46, y, f"{qty * price:.2f}")
        c.setLineWidth(0.5)
        c.line(40, y - 8, A4[0] - 40, y - 8)
        c.setFont("Helvetica-Bold", 11)
        c.drawRightString(A4[0] - 46, y - 26, f"Total {total * 1.21:,.2f} EUR")
        c.setFont("Helvetica", 6)
        c.drawString(40, 40, sentence(rng, 20))
        c.drawRightString(A4[0] - 40, 28, f"Página {n} de {pages}")
        draw_barcode(c, f"F2025{1000 + n}", 40, 60, 0.8, 20)
        c.showPage()
    c.save()
    write(path, buf.getvalue())


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


DOCUMENTS = {
    "receipt_80mm.pdf": receipt,
    "a4_text_3p.pdf": a4_text,
    "a4_landscape.pdf": a4_landscape,
    "edge_pages.pdf": edge_pages,
    "zero_width.pdf": zero_width,
    "strip_page.pdf": strip_page,
    "a4_20p.pdf": invoices,
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    os.makedirs(out, exist_ok=True)
    sums = []
    for name, make in sorted(DOCUMENTS.items()):
        path = os.path.join(out, name)
        make(path)
        with open(path, "rb") as f:
            data = f.read()
        sums.append(f"{hashlib.sha256(data).hexdigest()}  {name}\n")
        print(f"{name}: {len(data)} bytes")
    with open(os.path.join(out, "SHA256SUMS"), "w") as f:
        f.writelines(sums)
    return 0


if __name__ == "__main__":
    sys.exit(main())
