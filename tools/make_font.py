#!/usr/bin/env python3
"""Generates platform/font_table.cpp, the bitmap font of the software surface.

Source: the misc-fixed "8x13" font in ISO 8859-1 encoding as installed by Debian's
xfonts-base (/usr/share/fonts/X11/misc/8x13-ISO8859-1.pcf.gz; "Public domain font.
Share and enjoy."). The PCF file is read here directly, so the table depends on nothing
but the font file and this script.

Usage:
  make_font.py [--font FILE] [--out FILE]   writes the table (default platform/font_table.cpp)
  make_font.py --check                      exits 1 when the committed table differs,
                                            77 when the font file is not installed

Each character 0-255 becomes 13 bytes, one per pixel row from the cell's top; bit 7 is the
leftmost of the 8 pixel columns. Characters without a glyph get the font's default glyph.
"""
import argparse
import gzip
import os
import struct
import sys

DEFAULT_FONT = "/usr/share/fonts/X11/misc/8x13-ISO8859-1.pcf.gz"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_OUT = os.path.join(ROOT, "platform", "font_table.cpp")

CELL_WIDTH = 8

# Table types of the PCF container.
PCF_PROPERTIES = 1 << 0
PCF_ACCELERATORS = 1 << 1
PCF_METRICS = 1 << 2
PCF_BITMAPS = 1 << 3
PCF_BDF_ENCODINGS = 1 << 5
PCF_BDF_ACCELERATORS = 1 << 8

# Format word of each table.
PCF_FORMAT_MASK = 0xFFFFFF00
PCF_DEFAULT_FORMAT = 0x00000000
PCF_ACCEL_W_INKBOUNDS = 0x00000100
PCF_COMPRESSED_METRICS = 0x00000100
PCF_BYTE_MASK = 1 << 2  # set: most significant byte first
PCF_BIT_MASK = 1 << 3   # set: most significant bit of a byte is the leftmost pixel


class Reader:
    """Reads the integers of one table in the byte order its format word names."""

    def __init__(self, data, offset):
        self.data = data
        self.pos = offset
        # The format word itself is always least significant byte first.
        self.fmt = struct.unpack_from("<I", data, offset)[0]
        self.pos += 4
        self.order = ">" if self.fmt & PCF_BYTE_MASK else "<"

    def get(self, code):
        value = struct.unpack_from(self.order + code, self.data, self.pos)[0]
        self.pos += struct.calcsize(code)
        return value


def read_tables(data):
    if data[:4] != b"\x01fcp":
        raise ValueError("not a PCF font file")
    count = struct.unpack_from("<I", data, 4)[0]
    tables = {}
    for i in range(count):
        ttype, fmt, size, offset = struct.unpack_from("<IIII", data, 8 + 16 * i)
        tables[ttype] = (fmt, size, offset)
    return tables


def read_metric(r, compressed):
    if compressed:
        lsb, rsb, width, ascent, descent = (r.get("B") - 0x80 for _ in range(5))
    else:
        lsb, rsb, width, ascent, descent = (r.get("h") for _ in range(5))
        r.get("H")  # attributes
    return {"lsb": lsb, "rsb": rsb, "width": width, "ascent": ascent, "descent": descent}


def read_metrics(data, offset):
    r = Reader(data, offset)
    compressed = (r.fmt & PCF_FORMAT_MASK) == PCF_COMPRESSED_METRICS
    n = r.get("H") if compressed else r.get("I")
    return [read_metric(r, compressed) for _ in range(n)]


def read_accelerators(data, offset):
    r = Reader(data, offset)
    for _ in range(8):  # flags and padding
        r.get("B")
    return {"ascent": r.get("i"), "descent": r.get("i")}


def read_encodings(data, offset):
    r = Reader(data, offset)
    min2, max2, min1, max1, default = (r.get("H") for _ in range(5))
    n = (max2 - min2 + 1) * (max1 - min1 + 1)
    index = [r.get("H") for _ in range(n)]
    return {"min2": min2, "max2": max2, "min1": min1, "max1": max1,
            "default": default, "index": index}


def read_bitmaps(data, offset):
    r = Reader(data, offset)
    n = r.get("I")
    offsets = [r.get("I") for _ in range(n)]
    sizes = [r.get("I") for _ in range(4)]
    pad = 1 << (r.fmt & 3)
    unit = 1 << ((r.fmt >> 4) & 3)
    start = r.pos
    blob = data[start:start + sizes[r.fmt & 3]]
    return {"offsets": offsets, "blob": blob, "pad": pad, "unit": unit,
            "msb_byte": bool(r.fmt & PCF_BYTE_MASK), "msb_bit": bool(r.fmt & PCF_BIT_MASK)}


def glyph_pixel_rows(bitmaps, index, metric):
    """The glyph's ink as a list of rows, each a list of 0/1 from its left edge."""
    width = metric["rsb"] - metric["lsb"]
    height = metric["ascent"] + metric["descent"]
    stride = ((width + bitmaps["pad"] * 8 - 1) // (bitmaps["pad"] * 8)) * bitmaps["pad"]
    raw = bytearray(bitmaps["blob"][bitmaps["offsets"][index]:][:stride * height])
    unit = bitmaps["unit"]
    if unit > 1 and bitmaps["msb_byte"] != bitmaps["msb_bit"]:
        for i in range(0, len(raw), unit):
            raw[i:i + unit] = raw[i:i + unit][::-1]
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            byte = raw[y * stride + x // 8]
            bit = (byte >> (7 - x % 8)) if bitmaps["msb_bit"] else (byte >> (x % 8))
            row.append(bit & 1)
        rows.append(row)
    return rows


def build_table(path):
    with gzip.open(path, "rb") if path.endswith(".gz") else open(path, "rb") as f:
        data = f.read()
    tables = read_tables(data)
    accel_type = PCF_BDF_ACCELERATORS if PCF_BDF_ACCELERATORS in tables else PCF_ACCELERATORS
    accel = read_accelerators(data, tables[accel_type][2])
    metrics = read_metrics(data, tables[PCF_METRICS][2])
    enc = read_encodings(data, tables[PCF_BDF_ENCODINGS][2])
    bitmaps = read_bitmaps(data, tables[PCF_BITMAPS][2])
    ascent, descent = accel["ascent"], accel["descent"]
    height = ascent + descent

    def glyph_of(code):
        if enc["min1"] != 0 or enc["max1"] != 0:
            byte1, byte2 = code >> 8, code & 255
        else:
            byte1, byte2 = 0, code
        if not (enc["min1"] <= byte1 <= enc["max1"] and enc["min2"] <= byte2 <= enc["max2"]):
            return 0xFFFF
        cols = enc["max2"] - enc["min2"] + 1
        return enc["index"][(byte1 - enc["min1"]) * cols + (byte2 - enc["min2"])]

    default_glyph = glyph_of(enc["default"])
    cells = []
    for code in range(256):
        g = glyph_of(code)
        if g == 0xFFFF:
            g = default_glyph
        cell = [0] * height
        if g != 0xFFFF:
            m = metrics[g]
            for y, row in enumerate(glyph_pixel_rows(bitmaps, g, m)):
                cy = ascent - m["ascent"] + y
                if not 0 <= cy < height:
                    continue
                for x, bit in enumerate(row):
                    cx = m["lsb"] + x
                    if bit and 0 <= cx < CELL_WIDTH:
                        cell[cy] |= 0x80 >> cx
        cells.append(cell)
    return cells, height, ascent


def render(cells, height, ascent):
    out = []
    out.append("// Generated by tools/make_font.py from the misc-fixed 8x13 font (ISO 8859-1) of")
    out.append("// xfonts-base, a public-domain font. Do not edit; run the script instead.")
    out.append('#include "platform/font_table.h"')
    out.append("")
    out.append("namespace plat {")
    out.append("")
    out.append("static_assert(font_cell_height == %d && font_cell_ascent == %d," % (height, ascent))
    out.append('              "font_table.h does not match the generated table");')
    out.append("")
    out.append("const unsigned char font_glyphs[256][font_cell_height] = {")
    for code, cell in enumerate(cells):
        shown = chr(code) if 0x21 <= code <= 0x7E and code != 0x5C else ""
        bytes_text = ", ".join("0x%02X" % b for b in cell)
        comment = "  // %d%s" % (code, (" '" + shown + "'") if shown else "")
        out.append("    {%s},%s" % (bytes_text, comment))
    out.append("};")
    out.append("")
    out.append("}  // namespace plat")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--font", default=DEFAULT_FONT)
    ap.add_argument("--out", default=DEFAULT_OUT)
    ap.add_argument("--check", action="store_true")
    args = ap.parse_args()
    if not os.path.exists(args.font):
        print("make_font.py: the font %s is not installed (Debian package xfonts-base)" % args.font,
              file=sys.stderr)
        return 77 if args.check else 1
    cells, height, ascent = build_table(args.font)
    text = render(cells, height, ascent)
    if args.check:
        try:
            with open(args.out, "r", encoding="ascii") as f:
                committed = f.read()
        except OSError as e:
            print("make_font.py: cannot read %s: %s" % (args.out, e), file=sys.stderr)
            return 1
        if committed != text:
            print("make_font.py: %s differs from what the font generates" % args.out, file=sys.stderr)
            return 1
        return 0
    with open(args.out, "w", encoding="ascii", newline="\n") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
