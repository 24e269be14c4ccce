#!/usr/bin/env python3
"""Draws the plug-ins' embedded images (run by hand after a change; the SVG and PNG files are kept
in the repository and the build embeds them as they are).

One style for every icon: single-colour line drawings with round caps and joins, light grey on
the windows' dark background, accent purple for "on" states, red and green only for the locks and
the record button. Each drawing is authored in a design box of the image's own proportions and
scaled to its view box.

PNG window mock-ups are rendered from SVG with rsvg-convert (Debian package librsvg2-bin).
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

LIGHT = "#cccccc"
WHITE = "#ffffff"
GREY = "#999999"
DARK = "#565656"
PURPLE = "#8656ef"
RED = "#ed4245"
GREEN = "#3ba55c"


def svg(w, h, body, design=None):
    """An SVG document with view box w x h; body is drawn in a design box (dw, dh) scaled to it."""
    dw, dh = design if design else (w, h)
    s = w / dw
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" viewBox="0 0 {w} {h}">'
            f'<g transform="scale({s:.6g})" fill="none" stroke-linecap="round" stroke-linejoin="round">'
            f'{body}</g></svg>\n')


def line(d, colour=LIGHT, width=2.0):
    return f'<path d="{d}" stroke="{colour}" stroke-width="{width}"/>'


def fill(d, colour=LIGHT):
    return f'<path d="{d}" fill="{colour}" stroke="none"/>'


def circle(cx, cy, r, colour=LIGHT, width=2.0, filled=False):
    if filled:
        return f'<circle cx="{cx}" cy="{cy}" r="{r}" fill="{colour}" stroke="none"/>'
    return f'<circle cx="{cx}" cy="{cy}" r="{r}" stroke="{colour}" stroke-width="{width}"/>'


def rect(x, y, w, h, r, colour, filled=True, width=2.0):
    if filled:
        return f'<rect x="{x}" y="{y}" width="{w}" height="{h}" rx="{r}" fill="{colour}" stroke="none"/>'
    return f'<rect x="{x}" y="{y}" width="{w}" height="{h}" rx="{r}" stroke="{colour}" stroke-width="{width}"/>'


# ---- word mark -------------------------------------------------------------------------------
LETTERS = {  # monoline capitals, cap height 48 (y 16..64), stroke 8
    "K": (36, "M4 16V64M34 16L6 42M16 33L36 64"),
    "E": (30, "M30 16H4V64H30M4 40H26"),
    "S": (34, "M31 22C27 17 22 16 17 16C9 16 4 21 4 28C4 36 11 38 18 40C26 42 33 44 33 52C33 60 26 64 18 64C11 64 6 62 2 57"),
    "T": (36, "M0 16H36M18 16V64"),
    "R": (34, "M4 64V16H18C28 16 33 22 33 30C33 38 28 44 18 44H4M18 44L34 64"),
    "O": (48, "M24 16A24 24 0 1 1 23.99 16Z"),
    "V": (40, "M2 16L20 64L38 16"),
    "A": (40, "M2 64L20 16L38 64M9 46H31"),
}


def logo():
    body = [rect(4, 12, 56, 56, 14, PURPLE),
            line("M22 40h0M30 31a12 12 0 0 1 0 18M37 25a21 21 0 0 1 0 30M44 19a30 30 0 0 1 0 42", WHITE, 5)]
    x = 84
    for ch in "KESTROVA":
        w, d = LETTERS[ch]
        body.append(f'<g transform="translate({x} 0)">{line(d, WHITE, 8)}</g>')
        x += w + 18
    return svg(520, 80, "".join(body))


# ---- icons -----------------------------------------------------------------------------------
def information():
    return svg(25, 26, circle(12.5, 13, 11, LIGHT, 1.8) + line("M12.5 12v7", LIGHT, 2.2) + circle(12.5, 8, 1.3, LIGHT, filled=True))


def close():
    return svg(24, 24, line("M6 6L18 18M18 6L6 18", LIGHT, 2.2))


def user(colour):
    return svg(7.86, 7.86, circle(12, 8, 4.5, colour) + line("M3.5 21c0-4.7 3.8-7.5 8.5-7.5s8.5 2.8 8.5 7.5", colour), (24, 24))


def userpassword(colour):
    return svg(30.84, 30.84, rect(5, 11, 14, 10, 2, colour, False) + line("M8 11V8a4 4 0 0 1 8 0v3", colour) + circle(12, 16, 1.2, colour, filled=True), (24, 24))


def switch_face(on, track_on=PURPLE, track_off=DARK, knob=WHITE, w=66, h=40):
    track = track_on if on else track_off
    r = h / 2 - 4
    cx = w - h / 2 if on else h / 2
    return svg(w, h, rect(2, 2, w - 4, h - 4, (h - 4) / 2, track) + circle(cx, h / 2, r - 2, knob, filled=True))


def button_off_inv():
    w, h = 78.05, 47.44
    return svg(w, h, rect(2, 2, w - 4, h - 4, (h - 4) / 2, "#e6e6e6") + rect(2, 2, w - 4, h - 4, (h - 4) / 2, GREY, False, 1.5)
               + circle(h / 2, h / 2, h / 2 - 7, DARK, filled=True))


def server_name():
    return svg(20, 21, rect(3, 3, 14, 6, 1.5, LIGHT, False, 1.6) + rect(3, 12, 14, 6, 1.5, LIGHT, False, 1.6)
               + circle(6.5, 6, 0.9, LIGHT, filled=True) + circle(6.5, 15, 0.9, LIGHT, filled=True))


def chevron(colour, w=33, h=33, width=2.2):
    return svg(w, h, line("M8 12l8 8 8-8", colour, width), (33 * w / h, 33))


def session_name():
    return svg(33, 33, line("M8 9h17M8 16.5h17M8 24h11", LIGHT, 2.2))


def key():
    return svg(21.6, 41.53, circle(13, 11, 7.5, LIGHT, 2.4) + line("M13 18.5V40M13 28h6M13 34h5", LIGHT, 2.4), (26, 50))


def lock(colour):
    return svg(61, 71, rect(8, 30, 45, 35, 6, colour) + line("M17 30V21a13.5 13.5 0 0 1 27 0v9", colour, 6)
               + circle(30.5, 45, 4.5, WHITE, filled=True) + line("M30.5 47v8", WHITE, 4))


def copy():
    return svg(19, 19, rect(6.5, 6.5, 10, 10, 2, LIGHT, False, 1.6) + line("M12.5 3.5H4.5a1.5 1.5 0 0 0-1.5 1.5v8", LIGHT, 1.6))


def users(colour, w, h):
    return svg(w, h, circle(11, 9, 4.5, colour) + line("M2 24c0-5 4-8 9-8s9 3 9 8", colour)
               + line("M20 5.5a4 4 0 0 1 0 7.5M24 16.5c3 1 5 3.5 5 7.5", colour), (32, 32 * h / w))


def dictate():
    return svg(15, 24, rect(4.5, 2, 6, 12, 3, LIGHT, False, 1.6) + line("M2 11a5.5 5.5 0 0 0 11 0M7.5 16.5V21M4.5 21h6", LIGHT, 1.6))


def context_menu():
    return svg(30, 10, circle(7, 5, 2.2, LIGHT, filled=True) + circle(15, 5, 2.2, LIGHT, filled=True) + circle(23, 5, 2.2, LIGHT, filled=True))


def midi(active):
    colour = PURPLE if active else GREY
    body = circle(10, 10, 8, colour, 1.6)
    for x, y in ((6, 10), (14, 10), (7.2, 6.6), (12.8, 6.6), (10, 5.4)):
        body += circle(x, y, 1.1, colour, filled=True)
    return svg(20, 20, body)


def warning():
    return svg(14, 14, line("M7 1.8L12.8 12H1.2Z", "#fdfd90", 1.3) + line("M7 5.6v3", "#fdfd90", 1.3) + circle(7, 10.3, 0.7, "#fdfd90", filled=True))


def small_arrow(colour):
    return svg(16, 16, line("M4 6l4 4 4-4", colour, 1.6))


def records():
    return svg(27, 27, circle(13.5, 13.5, 11, LIGHT, 1.8) + line("M8.5 12l5 5 5-5", LIGHT, 1.8))


def folder():
    return svg(18, 16, line("M2 4.5V13a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1V6.5a1 1 0 0 0-1-1H9L7.5 3H3a1 1 0 0 0-1 1.5Z", LIGHT, 1.5))


def play():
    return svg(41, 46, fill("M8 5.5C8 3.9 9.8 2.9 11.2 3.8L37 20.8C38.3 21.6 38.3 24.4 37 25.2L11.2 42.2C9.8 43.1 8 42.1 8 40.5Z", LIGHT))


def rec():
    return svg(52, 52, circle(26, 26, 23, LIGHT, 2.5) + circle(26, 26, 14, RED, filled=True))


def stop():
    return svg(52, 52, circle(26, 26, 23, LIGHT, 2.5) + rect(17, 17, 18, 18, 3, RED))


def delete():
    return svg(19, 26, line("M2 6h15M7 6V3.5h5V6M4 6l1 16.5a1.5 1.5 0 0 0 1.5 1.5h6a1.5 1.5 0 0 0 1.5-1.5L15 6M7.8 10.5v9M11.2 10.5v9", LIGHT, 1.6))


MTC_LETTERS = "M10 15V7l4 5 4-5v8M23 7h8M27 7v8M41 8.5a4 4 0 1 0 0 5"


def mtc(on):
    w, h = 90, 22
    track = PURPLE if on else DARK
    knob_x = w - 11 if on else 11
    text_x = 14 if on else 32
    return svg(w, h, rect(1, 1, w - 2, h - 2, 10, track) + circle(knob_x, 11, 7, WHITE, filled=True)
               + f'<g transform="translate({text_x} 0)">{line(MTC_LETTERS, WHITE, 1.8)}</g>')


def gen_mtc(on):
    if on:
        return svg(10, 10, circle(5, 5, 4, GREEN, filled=True))
    return svg(10, 10, circle(5, 5, 3.5, GREY, 1.2))


# ---- window mock-ups (PNG) ----------------------------------------------------------------------
def mockup(w, h, rows, columns):
    body = [rect(0, 0, w, h, 0, "#303136"), f'<g transform="translate(40 40) scale(0.8)">{logo()[logo().index("<g"):-7]}</g>']
    col_w = (w - 40 * (columns + 1)) / columns
    for c in range(columns):
        x = 40 + c * (col_w + 40)
        body.append(rect(x, 150, col_w, h - 190, 16, "#37393f"))
        for r in range(rows):
            y = 190 + r * 90
            if y + 54 > h - 60:
                break
            body.append(rect(x + 30, y, col_w - 60, 54, 12, "#41444b"))
            body.append(rect(x + 50, y + 20, (col_w - 100) * (0.35 + 0.1 * (r % 4)), 14, 7, "#808080"))
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" viewBox="0 0 {w} {h}">'
            + "".join(body) + "</svg>\n")


SHARED = {
    "logo.svg": logo(), "information.svg": information(), "close.svg": close(),
    "light_arrow.svg": chevron(LIGHT), "button_on.svg": switch_face(True), "button_off.svg": switch_face(False),
    "context_menu.svg": context_menu(), "copy.svg": copy(), "midi_active.svg": midi(True), "midi_passive.svg": midi(False),
}
TRANSMITTER = {
    "username.svg": user(LIGHT), "userpassword.svg": userpassword(LIGHT), "button_off_inv.svg": button_off_inv(),
    "server_name.svg": server_name(), "session_name.svg": session_name(), "key.svg": key(), "red_lock.svg": lock(RED),
    "users_gray.svg": users(GREY, 6.38, 4.65), "dictate.svg": dictate(), "arrow.svg": chevron(GREY),
    "warning.svg": warning(), "username_gray.svg": user(GREY),
}
RECEIVER = {
    "green_lock.svg": lock(GREEN), "userpassword.svg": userpassword(GREY), "users.svg": users(LIGHT, 12.8, 8.5),
    "arrow.svg": small_arrow(WHITE), "arrow_gray.svg": small_arrow(GREY), "records.svg": records(),
    "recording_folder.svg": folder(), "play.svg": play(), "rec.svg": rec(), "stop.svg": stop(), "delete.svg": delete(),
    "mtc_on.svg": mtc(True), "mtc_off.svg": mtc(False), "gen_mtc_on.svg": gen_mtc(True), "gen_mtc_off.svg": gen_mtc(False),
}


def main():
    for folder_name, table in (("shared", SHARED), ("transmitter", TRANSMITTER), ("receiver", RECEIVER)):
        for name, text in table.items():
            with open(os.path.join(ROOT, folder_name, name), "w") as f:
                f.write(text)
    for name, size, rows, cols in (("transmitter/transmitter_mocap.png", (860, 1240), 11, 2),
                                   ("receiver/receiver_mocap.png", (1481, 1201), 10, 3)):
        source = mockup(size[0], size[1], rows, cols)
        subprocess.run(["rsvg-convert", "-w", str(size[0]), "-h", str(size[1]), "-o", os.path.join(ROOT, name)],
                       input=source.encode(), check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
