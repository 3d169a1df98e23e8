#!/usr/bin/python3
"""Draws every image of the setup window into resources/PNG/.

Flat, dark style: shapes are drawn at four times the size and reduced, so
edges are smooth; colours come from one palette. Run with Debian's python3
and python3-pil (scripts/deps.d/ui.txt); the output is the same on every run.

    /usr/bin/python3 tools/images/draw_images.py [output-folder]
"""

import math
import os
import random
import sys

from PIL import Image, ImageDraw, ImageFilter, ImageFont

SS = 4  # supersampling factor

# Palette
BG_TOP = (30, 35, 44)
BG_BOTTOM = (18, 21, 27)
BORDER = (52, 60, 73)
ACCENT = (38, 132, 255)
ACCENT_LIGHT = (77, 156, 255)
ACCENT_DARK = (25, 103, 210)
TRACK = (43, 50, 62)
MUTED = (58, 66, 80)
MUTED_TEXT = (120, 130, 146)
WHITE = (255, 255, 255)
CLOSE_RED = (229, 72, 77)
WARN = (255, 153, 51)

HEADER_FONT = "/usr/share/fonts/opentype/league-spartan/LeagueSpartan-Bold.otf"
CJK_FONT = "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc"


def mask(size, draw):
    """An antialiased coverage mask: draw(ImageDraw, scale) paints white."""
    w, h = size
    big = Image.new("L", (w * SS, h * SS), 0)
    draw(ImageDraw.Draw(big), SS)
    return big.reduce(SS)


def vertical_gradient(size, top, bottom):
    w, h = size
    img = Image.new("RGB", (w, h))
    px = img.load()
    for y in range(h):
        t = y / max(h - 1, 1)
        c = tuple(round(top[i] + (bottom[i] - top[i]) * t) for i in range(3))
        for x in range(w):
            px[x, y] = c
    return img


def fill(canvas, m, colour, opacity=1.0):
    """Composites a colour or an RGB image through a mask onto canvas."""
    if isinstance(colour, Image.Image):
        layer = colour.convert("RGBA")
    else:
        layer = Image.new("RGBA", canvas.size, colour + (255,))
    a = m if opacity >= 1.0 else m.point(lambda v: round(v * opacity))
    layer.putalpha(a)
    canvas.alpha_composite(layer)


def rounded(size, radius, inset=0.0, width=None):
    """Mask of a rounded rectangle (filled, or an outline of the given width)."""
    w, h = size

    def draw(d, s):
        box = [inset * s, inset * s, (w - inset) * s - 1, (h - inset) * s - 1]
        if width is None:
            d.rounded_rectangle(box, radius=radius * s, fill=255)
        else:
            d.rounded_rectangle(box, radius=radius * s, outline=255, width=max(1, round(width * s)))

    return mask(size, draw)


def window_background(size):
    img = Image.new("RGBA", size, (0, 0, 0, 0))
    shape = rounded(size, 10)
    fill(img, shape, vertical_gradient(size, BG_TOP, BG_BOTTOM))
    # A faint light from the top edge.
    glow = vertical_gradient(size, (255, 255, 255), (255, 255, 255))
    top = Image.new("L", size, 0)
    tp = top.load()
    for y in range(min(80, size[1])):
        v = round(10 * (1 - y / 80.0) ** 2)
        for x in range(size[0]):
            tp[x, y] = v
    top = Image.composite(top, Image.new("L", size, 0), shape)
    fill(img, top, glow)
    fill(img, rounded(size, 10, 0.5, 1), BORDER)
    return img


def install_background():
    img = window_background((738, 468))
    # Divider between the header area and the content.
    d = Image.new("L", img.size, 0)
    ImageDraw.Draw(d).line([(274, 104), (718, 104)], fill=70, width=1)
    fill(img, d, BORDER)
    return img


def product_art(size, subtitle=None):
    w, h = size
    rnd = random.Random(1337)
    sky = Image.new("RGB", size)
    px = sky.load()
    stops = [(0.0, (16, 14, 38)), (0.45, (58, 30, 84)), (0.72, (176, 72, 76)), (0.86, (238, 146, 74)),
             (1.0, (250, 196, 110))]
    for y in range(h):
        t = y / (h - 1)
        for i in range(len(stops) - 1):
            if stops[i][0] <= t <= stops[i + 1][0]:
                a, ca = stops[i]
                b, cb = stops[i + 1]
                u = (t - a) / (b - a)
                c = tuple(round(ca[k] + (cb[k] - ca[k]) * u) for k in range(3))
                break
        for x in range(w):
            px[x, y] = c
    img = sky.convert("RGBA")
    # Stars in the upper sky.
    stars = Image.new("L", size, 0)
    sd = ImageDraw.Draw(stars)
    for _ in range(70):
        x, y = rnd.uniform(0, w), rnd.uniform(0, h * 0.45)
        r = rnd.choice([0.6, 0.8, 1.0, 1.3])
        sd.ellipse([x - r, y - r, x + r, y + r], fill=rnd.randint(90, 230))
    fill(img, stars, WHITE)
    # The setting sun with a soft halo.
    cx, cy = w * 0.62, h * 0.70
    halo = Image.new("L", size, 0)
    ImageDraw.Draw(halo).ellipse([cx - 90, cy - 90, cx + 90, cy + 90], fill=120)
    fill(img, halo.filter(ImageFilter.GaussianBlur(30)), (255, 190, 120))
    sun = mask(size, lambda d, s: d.ellipse([(cx - 34) * s, (cy - 34) * s, (cx + 34) * s, (cy + 34) * s], fill=255))
    fill(img, sun, (255, 226, 160))

    def ridge(base, amp, seed, colour, step=18):
        r = random.Random(seed)
        pts = []
        x = -20
        while x <= w + 20:
            pts.append((x, base - r.uniform(0, amp)))
            x += r.uniform(step * 0.6, step * 1.4)
        poly = [(-20, h + 10)] + pts + [(w + 20, h + 10)]
        m = mask(size, lambda d, s: d.polygon([(px_ * s, py_ * s) for px_, py_ in poly], fill=255))
        fill(img, m, colour)

    ridge(h * 0.74, 70, 11, (92, 40, 78))
    ridge(h * 0.80, 60, 12, (60, 28, 62))
    ridge(h * 0.87, 44, 13, (36, 20, 44))
    ridge(h * 0.94, 26, 14, (20, 14, 28))
    # Title.
    title = Image.new("L", size, 0)
    td = ImageDraw.Draw(title)
    f1 = ImageFont.truetype(HEADER_FONT, 40)
    f2 = ImageFont.truetype(HEADER_FONT, 22)
    td.text((w / 2, 92), "VARKESH", font=f1, fill=255, anchor="mm")
    td.text((w / 2, 126), "S U N D R E L", font=f2, fill=235, anchor="mm")
    shadow = title.filter(ImageFilter.GaussianBlur(4))
    fill(img, shadow, (0, 0, 0), 0.6)
    fill(img, title, (246, 232, 210))
    if subtitle:
        sub = Image.new("L", size, 0)
        ImageDraw.Draw(sub).text((w / 2, 158), subtitle, font=ImageFont.truetype(CJK_FONT, 16), fill=230,
                                 anchor="mm")
        fill(img, sub, (246, 232, 210))
    # Round the outer (left) corners like the window's.
    win = Image.new("L", (w + 20, h), 0)
    ImageDraw.Draw(win).rounded_rectangle([0, 0, w + 19, h - 1], radius=10, fill=255)
    corner = rounded((w + 20, h), 10).crop((0, 0, w, h))
    alpha = Image.composite(img.getchannel("A"), Image.new("L", size, 0), corner)
    img.putalpha(alpha)
    return img


def button(size, radius, face, edge=None, text_colour=None, ring=None):
    img = Image.new("RGBA", size, (0, 0, 0, 0))
    if ring:
        fill(img, rounded(size, radius + 2, 0.5, 1.5), ring)
        inner = 3
    else:
        inner = 0
    shape = rounded(size, radius, inner)
    if isinstance(face, tuple) and len(face) == 2 and isinstance(face[0], tuple):
        fill(img, shape, vertical_gradient(size, face[0], face[1]))
    elif face is not None:
        fill(img, shape, face)
    if edge:
        fill(img, rounded(size, radius, inner + 0.5, 1), edge)
    return img


def primary(state):
    size = (180, 44)
    if state == "normal":
        return button(size, 6, (ACCENT_LIGHT, ACCENT))
    if state == "over":
        return button(size, 6, ((104, 172, 255), ACCENT_LIGHT))
    if state == "down":
        return button(size, 6, (ACCENT_DARK, (20, 88, 184)))
    if state == "disabled":
        return button(size, 6, MUTED, edge=(70, 79, 94))
    return button(size, 6, MUTED, edge=(70, 79, 94), ring=ACCENT_LIGHT)


def secondary(state):
    size = (120, 34)
    if state == "normal":
        return button(size, 5, (36, 42, 52), edge=(84, 95, 112))
    if state == "over":
        return button(size, 5, (48, 56, 69), edge=(120, 132, 150))
    if state == "down":
        return button(size, 5, (28, 33, 41), edge=(84, 95, 112))
    if state == "disabled":
        return button(size, 5, (30, 35, 43), edge=(54, 61, 73))
    return button(size, 5, (30, 35, 43), edge=(54, 61, 73), ring=ACCENT_LIGHT)


def window_button(kind, hover):
    size = (24, 24)
    img = Image.new("RGBA", size, (0, 0, 0, 0))
    if hover:
        fill(img, rounded(size, 4), CLOSE_RED if kind == "close" else (64, 73, 88))
    colour = WHITE if hover else (168, 176, 190)

    def glyph(d, s):
        if kind == "close":
            d.line([(8 * s, 8 * s), (16 * s, 16 * s)], fill=255, width=round(1.6 * s))
            d.line([(16 * s, 8 * s), (8 * s, 16 * s)], fill=255, width=round(1.6 * s))
        else:
            d.line([(7 * s, 12.5 * s), (17 * s, 12.5 * s)], fill=255, width=round(1.6 * s))

    fill(img, mask(size, glyph), colour)
    return img


def check_box(hover):
    size = (20, 20)
    img = Image.new("RGBA", size, (0, 0, 0, 0))
    fill(img, rounded(size, 4, 1), (26, 30, 38))
    fill(img, rounded(size, 4, 1.5, 1.5), (150, 162, 180) if hover else (92, 103, 120))
    return img


def check_mark():
    size = (20, 20)
    img = Image.new("RGBA", size, (0, 0, 0, 0))
    fill(img, rounded(size, 4, 1), ACCENT)

    def tick(d, s):
        d.line([(5.5 * s, 10.5 * s), (8.6 * s, 13.6 * s), (14.8 * s, 6.8 * s)], fill=255, width=round(2.0 * s),
               joint="curve")

    fill(img, mask(size, tick), WHITE)
    return img


def radio(kind):
    size = (20, 20)
    img = Image.new("RGBA", size, (0, 0, 0, 0))

    def ring(width, inset):
        return mask(size, lambda d, s: d.ellipse([inset * s, inset * s, (20 - inset) * s - 1, (20 - inset) * s - 1],
                                                 outline=255, width=round(width * s)))

    def disc(inset):
        return mask(size, lambda d, s: d.ellipse([inset * s, inset * s, (20 - inset) * s - 1, (20 - inset) * s - 1],
                                                 fill=255))

    if kind == "bg":
        fill(img, disc(2), (26, 30, 38))
        fill(img, ring(1.5, 2), (92, 103, 120))
    elif kind == "hover":
        fill(img, disc(2), (34, 40, 50))
        fill(img, ring(1.5, 2), (150, 162, 180))
    else:
        fill(img, ring(1.5, 2), ACCENT_LIGHT)
        fill(img, disc(6), ACCENT_LIGHT)
    return img


def deny_icon():
    size = (14, 14)
    img = Image.new("RGBA", size, (0, 0, 0, 0))
    fill(img, mask(size, lambda d, s: d.ellipse([0.5 * s, 0.5 * s, 13.5 * s - 1, 13.5 * s - 1], fill=255)), WARN)
    fill(img, mask(size, lambda d, s: d.line([(4 * s, 10 * s), (10 * s, 4 * s)], fill=255, width=round(1.8 * s))),
         (24, 20, 16))
    return img


def link_icon():
    size = (11, 10)
    img = Image.new("RGBA", size, (0, 0, 0, 0))

    def arrow(d, s):
        d.line([(2 * s, 8 * s), (8.5 * s, 1.5 * s)], fill=255, width=round(1.4 * s))
        d.line([(4 * s, 1.5 * s), (9 * s, 1.5 * s), (9 * s, 6.5 * s)], fill=255, width=round(1.4 * s))

    fill(img, mask(size, arrow), ACCENT_LIGHT)
    return img


def progress_bar(length, full):
    size = (length + 12, 22)
    img = Image.new("RGBA", size, (0, 0, 0, 0))
    bar = mask(size, lambda d, s: d.rounded_rectangle([6 * s, 6 * s, (6 + length) * s - 1, 16 * s - 1], radius=5 * s,
                                                      fill=255))
    if full:
        grad = Image.new("RGB", size)
        gp = grad.load()
        for x in range(size[0]):
            t = x / (size[0] - 1)
            c = tuple(round(ACCENT_DARK[i] + (ACCENT_LIGHT[i] - ACCENT_DARK[i]) * t) for i in range(3))
            for y in range(size[1]):
                gp[x, y] = c
        fill(img, bar, grad)
    else:
        fill(img, bar, TRACK)
    return img


def progress_lead():
    size = (60, 28)
    img = Image.new("RGBA", size, (0, 0, 0, 0))
    glow = Image.new("L", size, 0)
    gp = glow.load()
    for x in range(size[0]):
        # Brightest at the end of the filled part (x = 51), fading behind it.
        t = max(0.0, 1 - abs(x - 51) / (51.0 if x < 51 else 7.0))
        for y in range(size[1]):
            v = math.exp(-((y - 14) / 5.0) ** 2)
            gp[x, y] = round(170 * (t ** 1.6) * v)
    fill(img, glow.filter(ImageFilter.GaussianBlur(1)), (190, 222, 255))
    return img


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "resources", "PNG")
    os.makedirs(out, exist_ok=True)
    images = {
        "bg_small_window.png": window_background((408, 108)),
        "bg_language_select.png": window_background((428, 343)),
        "install_back.png": install_background(),
        "btn_chk_box.png": check_box(False),
        "btn_chk_box_hover.png": check_box(True),
        "btn_chk_mark.png": check_mark(),
        "radiobutton_bg.png": radio("bg"),
        "radiobutton_bg_hover.png": radio("hover"),
        "radiobutton_selection.png": radio("selection"),
        "btn_win_close_normal.png": window_button("close", False),
        "btn_win_close_hover.png": window_button("close", True),
        "btn_win_minimize_normal.png": window_button("minimize", False),
        "btn_win_minimize_hover.png": window_button("minimize", True),
        "img_deny.png": deny_icon(),
        "img_link.png": link_icon(),
        "progressbar_small_empty.png": progress_bar(350, False),
        "progressbar_small_full.png": progress_bar(350, True),
        "progressbar_large_empty.png": progress_bar(439, False),
        "progressbar_large_full.png": progress_bar(439, True),
        "progressbar_lead.png": progress_lead(),
        "sundrel_background.png": product_art((250, 468)),
        "sundrel_background_jaJP.png": product_art((250, 468), "ヴァルケシュ・サンドレル"),
        "sundrel_background_zhCN.png": product_art((250, 468), "瓦尔克什·桑德雷尔"),
        "sundrel_background_zhTW.png": product_art((250, 468), "瓦爾克什·桑德雷爾"),
    }
    for state in ("normal", "over", "down", "disabled", "disabled_focused"):
        images["btn_primary_%s.png" % state] = primary(state)
        images["btn_secondary_small_%s.png" % state] = secondary(state)
    for name, img in sorted(images.items()):
        img.save(os.path.join(out, name), optimize=True)
    print("%d images in %s" % (len(images), os.path.abspath(out)))


if __name__ == "__main__":
    main()
