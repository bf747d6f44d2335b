"""The peer side of the cover benchmark: Pillow fitting the same file.

  pillow_fit.py make FILE            writes the 4000x3000 test photo (JPEG)
  pillow_fit.py fit FILE N [draft] [OUT.png]
                                     times N fits after one warm-up, one time in ms per line
  pillow_fit.py compare A.png B.png  mean absolute difference per channel
"""
import random
import sys
import time

from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageOps, ImageStat

BOX = (200, 296)
FILL = "#193b40"
LANCZOS = Image.Resampling.LANCZOS


def make(path):
    rng = random.Random(7)
    width, height = 4000, 3000
    base = Image.merge("RGB", (
        Image.linear_gradient("L").resize((width, height)),
        Image.radial_gradient("L").resize((width, height)),
        Image.linear_gradient("L").rotate(90).resize((width, height)),
    ))
    draw = ImageDraw.Draw(base)
    for _ in range(400):
        x, y = rng.randrange(width), rng.randrange(height)
        w, h = rng.randrange(20, 500), rng.randrange(20, 500)
        colour = tuple(rng.randrange(256) for _ in range(3))
        if rng.random() < 0.5:
            draw.ellipse((x, y, x + w, y + h), fill=colour)
        else:
            draw.rectangle((x, y, x + w, y + h), outline=colour, width=rng.randrange(1, 12))
    base = base.filter(ImageFilter.GaussianBlur(1.5))
    # Fine grain, as a camera sensor leaves it.
    grain = Image.effect_noise((width, height), 12).convert("RGB")
    photo = ImageChops.add(base, grain, scale=1.0, offset=-128)
    photo.save(path, quality=90)


def fit_size(size, box):
    w, h = size
    if w * box[1] >= h * box[0]:
        return box[0], max(1, (2 * h * box[0] + w) // (2 * w))
    return max(1, (2 * w * box[1] + h) // (2 * h)), box[1]


def fit(path, draft):
    image = Image.open(path)
    if draft:
        # The same reduction the client takes: at least twice the fitted size.
        target = fit_size(image.size, BOX)
        image.draft("RGB", (2 * target[0], 2 * target[1]))
    image = ImageOps.exif_transpose(image).convert("RGB")
    return ImageOps.pad(image, BOX, method=LANCZOS, color=FILL)


def main(argv):
    if argv[1] == "make":
        make(argv[2])
    elif argv[1] == "fit":
        n = int(argv[3])
        draft = len(argv) > 4 and argv[4] == "draft"
        # The first fit of a process loads the codecs; it is not counted.
        out = fit(argv[2], draft)
        for _ in range(n):
            start = time.perf_counter()
            out = fit(argv[2], draft)
            print("%.3f" % ((time.perf_counter() - start) * 1000))
        if len(argv) > 5:
            out.save(argv[5])
    elif argv[1] == "compare":
        a = Image.open(argv[2]).convert("RGB")
        b = Image.open(argv[3]).convert("RGB")
        stat = ImageStat.Stat(ImageChops.difference(a, b))
        print("%.2f" % (sum(stat.mean) / 3))


if __name__ == "__main__":
    main(sys.argv)
