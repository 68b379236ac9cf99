#!/usr/bin/env python3
"""Regenerates the .ico files from their text pixel maps.

usage: make_ico.py MAP.txt OUT.ico   (or with no arguments: every map here)

A map holds one or more images, each started by a line "size N" and followed
by N lines of N characters. Lines starting with '#' are comments. Each
character is one pixel in the 16-colour Windows palette:

  0 black   1 maroon  2 green   3 olive   4 navy  5 purple   6 teal   7 silver
  8 grey    9 red     A lime    B yellow  C blue  D magenta  E cyan   F white
  . transparent (black in the colour image, set in the monochrome mask)
"""
import os
import struct
import sys

PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128), (0, 128, 128),
    (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255),
    (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
MAPS = {
    'app.txt': 'loadwright.ico',
    'clock_12.txt': 'clock_12.ico', 'clock_3.txt': 'clock_3.ico',
    'clock_6.txt': 'clock_6.ico', 'clock_9.txt': 'clock_9.ico',
    'mark_absent.txt': 'mark_absent.ico', 'mark_failed.txt': 'mark_failed.ico',
    'mark_ok.txt': 'mark_ok.ico', 'mark_pending.txt': 'mark_pending.ico',
}


def read_map(path):
    images, rows, size = [], None, 0
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip('\n')
            if line.startswith('#') or not line.strip():
                continue
            if line.startswith('size '):
                size = int(line.split()[1])
                rows = []
                images.append(rows)
                continue
            if rows is None or len(line) != size or any(c not in '0123456789ABCDEF.' for c in line):
                sys.exit('%s:%d: expected %d pixel characters' % (path, number, size))
            rows.append(line)
    for rows in images:
        if len(rows) != len(rows[0]):
            sys.exit('%s: an image of %d rows is not square' % (path, len(rows)))
    return images


def image_bytes(rows):
    n = len(rows)
    header = struct.pack('<IiiHHIIiiII', 40, n, 2 * n, 1, 4, 0, 0, 0, 0, 16, 0)
    palette = b''.join(struct.pack('<BBBB', b, g, r, 0) for r, g, b in PALETTE)
    xor_stride = ((n * 4 + 31) // 32) * 4
    and_stride = ((n + 31) // 32) * 4
    colour, mask = b'', b''
    for row in reversed(rows):  # bottom-up
        nibbles = [0 if c == '.' else int(c, 16) for c in row]
        line = bytes((nibbles[i] << 4) | (nibbles[i + 1] if i + 1 < n else 0) for i in range(0, n, 2))
        colour += line.ljust(xor_stride, b'\0')
        bits = 0
        packed = bytearray()
        for i, c in enumerate(row):
            bits = (bits << 1) | (1 if c == '.' else 0)
            if i % 8 == 7:
                packed.append(bits)
                bits = 0
        if n % 8:
            packed.append(bits << (8 - n % 8))
        mask += bytes(packed).ljust(and_stride, b'\0')
    return header + palette + colour + mask


def write_ico(images, out):
    blobs = [image_bytes(rows) for rows in images]
    offset = 6 + 16 * len(blobs)
    data = struct.pack('<HHH', 0, 1, len(blobs))
    for rows, blob in zip(images, blobs):
        n = len(rows)
        data += struct.pack('<BBBBHHII', n % 256, n % 256, 16, 0, 1, 4, len(blob), offset)
        offset += len(blob)
    with open(out, 'wb') as f:
        f.write(data + b''.join(blobs))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    if len(sys.argv) == 3:
        write_ico(read_map(sys.argv[1]), sys.argv[2])
    elif len(sys.argv) == 1:
        for source, target in MAPS.items():
            write_ico(read_map(os.path.join(here, source)), os.path.join(here, target))
            print('wrote', target)
    else:
        sys.exit(__doc__)


if __name__ == '__main__':
    main()
