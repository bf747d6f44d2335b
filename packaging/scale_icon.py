#!/usr/bin/env python3
"""Writes the application icon at each hicolor size: OUT/SIZE/NAME.png.

Usage: scale_icon.py ICON OUT NAME SIZE...
Lanczos resampling both ways; the metadata that would change the bytes from
run to run (times, software names) is left out."""
import os
import sys

from PIL import Image


def main():
    icon, out, name, sizes = sys.argv[1], sys.argv[2], sys.argv[3], [int(s) for s in sys.argv[4:]]
    with Image.open(icon) as source:
        source = source.convert("RGBA")
        for size in sizes:
            folder = os.path.join(out, str(size))
            os.makedirs(folder, exist_ok=True)
            scaled = source if source.size == (size, size) else source.resize((size, size), Image.LANCZOS)
            scaled.save(os.path.join(folder, name + ".png"), optimize=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
