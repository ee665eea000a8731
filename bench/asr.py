#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""How often stock speech recognition solves the audio captcha on the first try.

Makes COUNT recordings with the built puzzlevoice (words drawn as the picker draws them: each
pickable line of the shipped lists equally likely), has Debian's pocketsphinx_continuous (the
pocketsphinx-en-us model, its default language model) transcribe each, snaps the transcript to
the closest pair of listed words (an adjective token before a noun token, by edit distance) and
counts the recordings whose both words come out right. Prints the counts and the rate; the
target is at most 5 %.

Usage: bench/asr.py [--count N] [--build DIR] [--jobs N]. DIR (default build-bench-voice/) is
configured and built here with its data directory inside it, as bench/puzzlevoice.sh does.
"""

import argparse
import concurrent.futures
import os
import random
import shutil
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ADJECTIVE_DRAWS = 200
NOUN_DRAWS = 1524


def edit_distance(a, b):
    row = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        previous, row[0] = row[0], i
        for j, cb in enumerate(b, 1):
            previous, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, previous + (ca != cb))
    return row[-1]


def nearest(token, words):
    return min(words, key=lambda w: (edit_distance(token, w), w))


def snap(transcript, adjectives, nouns):
    """The listed pair closest to the transcript, or None when it has fewer than two words."""
    tokens = transcript.split()
    best = None
    for i in range(len(tokens)):
        for j in range(i + 1, len(tokens)):
            adjective = nearest(tokens[i], adjectives)
            noun = nearest(tokens[j], nouns)
            cost = edit_distance(tokens[i], adjective) + edit_distance(tokens[j], noun)
            if best is None or cost < best[0]:
                best = (cost, adjective, noun)
    return None if best is None else (best[1], best[2])


def pickable(path, draws):
    with open(path, encoding="ascii") as f:
        return f.read().split("\n")[1 : draws + 1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=300)
    parser.add_argument("--build", default=os.path.join(TOP, "build-bench-voice"))
    parser.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1))
    args = parser.parse_args()
    for tool in ("pocketsphinx_continuous", "espeak-ng", "sox"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing: apt-get install pocketsphinx pocketsphinx-en-us espeak-ng sox")

    site = os.path.join(args.build, "site")
    subprocess.run(["cmake", "-S", TOP, "-B", args.build, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", f"-DVREL_DIR={site}/vrel/"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", args.build, "--target", "puzzlevoice"], check=True,
                   stdout=subprocess.DEVNULL)
    shutil.rmtree(site, ignore_errors=True)
    captchas = os.path.join(site, "vrel", "captchas")
    os.makedirs(captchas)
    os.makedirs(os.path.join(site, "cgi-bin"))
    adjectives = pickable(os.path.join(TOP, "data", "adj.txt"), ADJECTIVE_DRAWS)
    nouns = pickable(os.path.join(TOP, "data", "nouns.txt"), NOUN_DRAWS)
    draw = random.SystemRandom()
    program = os.path.join(args.build, "bin", "puzzlevoice")
    env = {"PATH": "/usr/bin:/bin"}

    def make(n):
        words = (draw.choice(adjectives), draw.choice(nouns))
        with open(os.path.join(captchas, f"{n}.words"), "w", encoding="ascii") as f:
            f.write(" ".join(words) + "\n")
        subprocess.run([program], cwd=os.path.join(site, "cgi-bin"), check=True,
                       env=dict(env, QUERY_STRING=f"n={n}"), stdout=subprocess.DEVNULL)
        heard = subprocess.run(["pocketsphinx_continuous", "-infile",
                                os.path.join(captchas, f"{n}.wav"), "-logfn", "/dev/null"],
                               capture_output=True, text=True).stdout.strip()
        return words, heard, snap(heard, adjectives, nouns)

    try:
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            results = list(pool.map(make, range(args.count)))
    finally:
        shutil.rmtree(site, ignore_errors=True)
    both = sum(1 for words, _, guess in results if guess == words)
    first = sum(1 for words, _, guess in results if guess and guess[0] == words[0])
    second = sum(1 for words, _, guess in results if guess and guess[1] == words[1])
    empty = sum(1 for _, heard, _ in results if not heard)
    rate = 100.0 * both / len(results)
    print(f"recordings: {len(results)}; transcripts without words: {empty}")
    print(f"adjective right: {first}; noun right: {second}")
    print(f"both words right on the first try: {both} of {len(results)} = {rate:.1f} % "
          f"(target <= 5 %: {'met' if rate <= 5 else 'MISSED'})")


if __name__ == "__main__":
    main()
