#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Reads captcha pictures with tesseract as a bot would and counts the first-try solves.

    ocr.py --lists ADJ NOUNS [--jobs N] [--settings NAME,...] SET...

Each SET is a folder holding PNG pictures and a file `words` with one line per picture: its file
name, a tab, and its answer. Every attacker setting (a preprocessing with convert, then a
tesseract page segmentation mode) reads every picture once; the text it reads is snapped to the
nearest words of the lists (see snap()), and a picture is solved when both words come out right.
Prints one line per set and setting: the solves, the pictures and the rate, and for each set the
best setting. With --answers FILE it also writes every reading (set, setting, picture, text read,
snapped answer, right answer) as tab-separated lines.
"""
import argparse
import concurrent.futures
import math
import os
import re
import subprocess
import sys
import tempfile

# The height of a label: drawn at 48 points in convert's default font.
LABEL_HEIGHT = 63


def unroll(path):
    """convert options that undo the arc, which an attacker reads off the picture's size: the arc
    command bends the label (LABEL_HEIGHT high) into an arc of 45 to 89 degrees whose middle line
    keeps the label's width; the angle whose outline best gives the picture's width and height
    is taken, and the ring between the outer and inner radius is unrolled (DePolar, turned right
    side up)."""
    size = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True,
                          text=True, check=True).stdout.split()
    width, height = int(size[0]), int(size[1])
    best = None
    for tenths in range(450, 900):
        angle = math.radians(tenths / 10)
        outer = width / (2 * math.sin(angle / 2))
        inner = outer - LABEL_HEIGHT
        error = abs(outer - inner * math.cos(angle / 2) - height)
        if best is None or error < best[0]:
            best = (error, tenths / 10, outer, inner)
    _, degrees, outer, inner = best
    return ["-virtual-pixel", "White", "-distort", "DePolar",
            f"{outer:.1f},{inner:.1f} {width / 2:.1f},{outer:.1f} "
            f"{180 - degrees / 2:.1f},{180 + degrees / 2:.1f}", "+repage", "-rotate", "180"]


# Preprocessings an attacker would try first, as convert options between input and output.
# "plain" hands the picture to tesseract as it is.
PREPROCESS = {
    "plain": None,
    "threshold": ["-colorspace", "Gray", "-threshold", "55%"],
    "median": ["-colorspace", "Gray", "-statistic", "Median", "3x3", "-threshold", "55%"],
    "median5": ["-colorspace", "Gray", "-statistic", "Median", "5x5", "-threshold", "60%"],
    "open": ["-colorspace", "Gray", "-threshold", "55%", "-negate", "-morphology", "Open",
             "Disk:1.5", "-negate"],
    "blur": ["-colorspace", "Gray", "-blur", "0x1.5", "-threshold", "60%"],
    "unroll": unroll,
    "unroll-median": lambda path: unroll(path) + ["-colorspace", "Gray", "-statistic", "Median",
                                                  "3x3", "-threshold", "55%"],
}
# Page segmentation modes: 6 a block, 7 one line, 8 one word, 13 a raw line.
MODES = ["6", "7", "8", "13"]
# Lower-case letters and the space only: the lists hold nothing else.
WHITELIST = "abcdefghijklmnopqrstuvwxyz "


def distance(a, b, bound):
    """Levenshtein distance of a and b, or any value above bound once it must exceed it."""
    if abs(len(a) - len(b)) > bound:
        return bound + 1
    previous = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        current = [i]
        low = i
        for j, cb in enumerate(b, 1):
            value = min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (ca != cb))
            current.append(value)
            low = min(low, value)
        if low > bound:
            return bound + 1
        previous = current
    return previous[-1]


def nearest(text, words):
    """The word of words nearest to text by edit distance (the first of equals), and the
    distance."""
    best, best_distance = words[0], 1 << 30
    for word in words:
        d = distance(text, word, best_distance)
        if d < best_distance:
            best, best_distance = word, d
            if d == 0:
                break
    return best, best_distance


def snap(text, adjectives, nouns):
    """The answer a bot sends for the text read: the letters read are split in two at every
    point (spaces read count as nothing), each part snapped to its nearest listed word, and the
    split whose two words are nearest in sum wins; a split at a space read wins ties. Nothing
    when no letter was read."""
    letters = re.sub(r"[^a-z ]", "", text.lower())
    letters = " ".join(letters.split())
    plain = letters.replace(" ", "")
    if not plain:
        return None
    spaces = set()
    count = 0
    for c in letters:
        if c == " ":
            spaces.add(count)
        else:
            count += 1
    best = None
    for cut in range(0, len(plain) + 1):
        adjective, da = nearest(plain[:cut], adjectives)
        noun, dn = nearest(plain[cut:], nouns)
        key = (da + dn, cut not in spaces)
        if best is None or key < best[0]:
            best = (key, adjective + " " + noun)
    return best[1]


def read_picture(job):
    """Runs one setting on one picture; returns the job and the text tesseract read."""
    path, preprocess, mode = job
    source = path
    with tempfile.TemporaryDirectory() as scratch:
        options = PREPROCESS[preprocess]
        if callable(options):
            options = options(path)
        if options:
            source = os.path.join(scratch, "in.png")
            subprocess.run(["convert", path] + options + [source], check=True)
        command = ["tesseract", source, "stdout", "--psm", mode.rstrip("w")]
        if mode.endswith("w"):
            command += ["-c", "tessedit_char_whitelist=" + WHITELIST]
        run = subprocess.run(
            command,
            capture_output=True, text=True, env=dict(os.environ, OMP_THREAD_LIMIT="1"))
    return job, run.stdout.strip()


def load_set(folder):
    pictures = []
    with open(os.path.join(folder, "words")) as lines:
        for line in lines:
            name, answer = line.rstrip("\n").split("\t")
            pictures.append((os.path.join(folder, name), answer))
    return pictures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lists", nargs=2, required=True)
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--settings", help="NAME,... of preprocess/mode, default all")
    parser.add_argument("--answers")
    parser.add_argument("sets", nargs="+")
    args = parser.parse_args()
    adjectives = open(args.lists[0]).read().split()
    nouns = open(args.lists[1]).read().split()
    settings = [(p, m) for p in PREPROCESS for m in MODES]
    if args.settings:
        settings = [tuple(s.split("/")) for s in args.settings.split(",")]
    sets = {folder: load_set(folder) for folder in args.sets}
    jobs = [(path, p, m) for folder in sets for path, _ in sets[folder] for p, m in settings]
    texts = {}
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for job, text in pool.map(read_picture, jobs):
            texts[job] = text
    # Snapping is pure Python: spread it over processes.
    keys = list(texts)
    with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
        snapped = dict(zip(keys, pool.map(snap, [texts[k] for k in keys],
                                          [adjectives] * len(keys), [nouns] * len(keys),
                                          chunksize=16)))
    answers = open(args.answers, "w") if args.answers else None
    for folder, pictures in sets.items():
        name = os.path.basename(os.path.normpath(folder))
        best = None
        for p, m in settings:
            solved = 0
            for path, answer in pictures:
                key = (path, p, m)
                solved += snapped[key] == answer
                if answers:
                    # A reading of several lines is kept on one.
                    print(name, f"{p}/{m}", os.path.basename(path), " ".join(texts[key].split()),
                          snapped[key], answer, sep="\t", file=answers)
            rate = solved / len(pictures)
            print(f"{name:<8} {p + '/psm ' + m:<18} {solved:4d} of {len(pictures):4d}"
                  f"  {rate * 100:5.1f} %")
            if best is None or rate > best[0]:
                best = (rate, f"{p}/psm {m}")
        print(f"{name:<8} best: {best[1]} {best[0] * 100:.1f} %")


if __name__ == "__main__":
    sys.exit(main())
