#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A small network trained to read the captcha picture, as someone targeting this site would.

    train.py TRAIN_DIR FRESH_DIR [--minutes M] [--count N] [--threads T]

TRAIN_DIR holds pictures made by bench-captcha-set (the generator's own commands on words of
the shipped lists): <seed>.gray, 256x64 grey bytes, and labels.txt ("<seed> <words>"). The
set may still be growing when training starts: labels.txt is read again at every epoch, until
it names N pictures (default 40000). FRESH_DIR holds the pictures that the real puzzlemint made,
scaled the same way (<n>.gray), and answers.txt ("<n> <words>", read from the ties).

A convolutional network over the picture (halved to 128x32), a bidirectional GRU over its columns and CTC over the
letters, trained for M minutes (default 10) on the CPU. Every 60 s it prints the training
curve: minutes, pictures seen, the training set's size, the loss, and the whole-answer rate on 500 pictures of the
training set's last seeds that it never trains on. Then it reads the fresh pictures once each
and prints the whole-answer and per-word rates, as read and snapped to the nearest words of the
lists. Figures only.
"""

import argparse
import os
import sys
import time

import numpy as np
import torch
from torch import nn

WIDTH, HEIGHT = 256, 64  # as bench-captcha-set and run.sh scale the pictures
LETTERS = " abcdefghijklmnopqrstuvwxyz"  # index + 1 is the class; 0 is CTC's blank
BATCH = 32
REPORT = 60.0  # seconds between points of the training curve


def read_pairs(path):
    pairs = []
    if not os.path.exists(path):
        return pairs
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, _, words = line.rstrip("\n").partition(" ")
            if words:
                pairs.append((key, words))
    return pairs


def load(folder, pairs):
    pictures = np.empty((len(pairs), HEIGHT, WIDTH), dtype=np.uint8)
    for i, (key, _) in enumerate(pairs):
        with open(os.path.join(folder, key + ".gray"), "rb") as f:
            pictures[i] = np.frombuffer(f.read(), dtype=np.uint8).reshape(HEIGHT, WIDTH)
    # Halved again (the mean of each 2x2 block): the network sees 128x32.
    halves = pictures.reshape(len(pairs), HEIGHT // 2, 2, WIDTH // 2, 2).astype(np.uint16)
    return (halves.sum(axis=(2, 4)) // 4).astype(np.uint8)


def encode(words):
    return [LETTERS.index(c) + 1 for c in words if c in LETTERS]


class Reader(nn.Module):
    def __init__(self):
        super().__init__()

        def block(i, o, pool):
            return [nn.Conv2d(i, o, 3, padding=1), nn.BatchNorm2d(o), nn.ReLU(), nn.MaxPool2d(pool)]

        # Small enough for one CPU thread on a busy machine.
        self.conv = nn.Sequential(
            *block(1, 16, 2), *block(16, 32, (2, 1)), *block(32, 64, (2, 1)), *block(64, 64, (2, 1))
        )
        self.rnn = nn.GRU(64 * 2, 96, bidirectional=True, batch_first=True)
        self.out = nn.Linear(192, len(LETTERS) + 1)

    def forward(self, x):
        f = self.conv(x)  # batch, 64, 2, 64
        b, c, h, w = f.shape
        f = f.permute(0, 3, 1, 2).reshape(b, w, c * h)
        f, _ = self.rnn(f)
        return self.out(f)  # batch, 64 columns, classes


def tensor(pictures):
    return torch.from_numpy(1.0 - pictures.astype(np.float32) / 255.0).unsqueeze(1)


def decode(logits):
    texts = []
    for row in logits.argmax(-1).tolist():
        text, last = [], 0
        for k in row:
            if k != last and k != 0:
                text.append(LETTERS[k - 1])
            last = k
        texts.append("".join(text).strip())
    return texts


def read_all(model, pictures):
    model.eval()
    texts = []
    with torch.no_grad():
        for i in range(0, len(pictures), 250):
            texts += decode(model(tensor(pictures[i : i + 250])))
    model.train()
    return texts


def distance(a, b):
    row = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        prev, row[0] = row[0], i
        for j, cb in enumerate(b, 1):
            prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (ca != cb))
    return row[-1]


def snap(text, adjectives, nouns):
    """The nearest adjective and noun to what was read, as words of the lists."""
    parts = text.split(" ", 1)
    if len(parts) < 2:
        parts = [text, ""]
    return (
        min(adjectives, key=lambda w: distance(parts[0], w)),
        min(nouns, key=lambda w: distance(parts[1], w)),
    )


def rates(reads, answers):
    whole = sum(r == a for r, a in zip(reads, answers))
    words = sum(
        x == y for r, a in zip(reads, answers) for x, y in zip((r.split(" ") + ["", ""])[:2], a.split(" "))
    )
    return whole, words


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("train")
    parser.add_argument("fresh")
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--count", type=int, default=40000)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--lists", default=os.path.join(os.path.dirname(__file__), "../../data"))
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(1)
    rng = np.random.default_rng(1)

    labels = os.path.join(args.train, "labels.txt")
    pairs = sorted(read_pairs(labels), key=lambda p: int(p[0]))
    if len(pairs) < 1000:
        sys.exit("train.py: fewer than 1000 training pictures")
    # The check set: the 500 highest seeds asked for, never trained on.
    first_check = max(int(k) for k, _ in pairs) if len(pairs) >= args.count else None
    model = Reader()
    optimiser = torch.optim.Adam(model.parameters(), lr=2e-3)
    ctc = nn.CTCLoss(blank=0, zero_infinity=True)
    start = time.monotonic()
    seen = 0
    next_report = REPORT
    check = None
    train_pics, train_words = None, None
    epoch = 0
    print("minutes pictures_seen set_size loss check_whole_answer")
    while time.monotonic() - start < args.minutes * 60:
        pairs = sorted(read_pairs(labels), key=lambda p: int(p[0]))
        if check is None and first_check is None:
            # The check set is taken from the first 500 seeds instead while the set still grows.
            check_pairs, pairs = pairs[:500], pairs[500:]
        elif check is None:
            check_pairs, pairs = pairs[-500:], pairs[:-500]
        else:
            check_keys = set(k for k, _ in check_pairs)
            pairs = [p for p in pairs if p[0] not in check_keys]
        if check is None:
            check = load(args.train, check_pairs)
            check_answers = [w for _, w in check_pairs]
        if train_pics is None or len(pairs) > len(train_pics):
            train_pics = load(args.train, pairs)
            train_words = [encode(w) for _, w in pairs]
        order = rng.permutation(len(train_pics))
        epoch += 1
        for i in range(0, len(order) - BATCH + 1, BATCH):
            batch = order[i : i + BATCH]
            x = tensor(train_pics[batch])
            targets = [train_words[j] for j in batch]
            flat = torch.tensor([k for t in targets for k in t], dtype=torch.long)
            lengths = torch.tensor([len(t) for t in targets], dtype=torch.long)
            logits = model(x).log_softmax(-1).permute(1, 0, 2)  # columns, batch, classes
            loss = ctc(logits, flat, torch.full((len(batch),), logits.shape[0], dtype=torch.long), lengths)
            optimiser.zero_grad()
            loss.backward()
            optimiser.step()
            seen += len(batch)
            elapsed = time.monotonic() - start
            if elapsed >= next_report:
                whole, _ = rates(read_all(model, check), check_answers)
                print(f"{elapsed / 60:.1f} {seen} {len(train_pics)} {loss.item():.4f} {whole / len(check):.3f}", flush=True)
                next_report += REPORT
            if elapsed >= args.minutes * 60:
                break
    print(f"trained {(time.monotonic() - start) / 60:.1f} minutes, {epoch} epochs, {seen} pictures seen, "
          f"{len(train_pics)} distinct training pictures (+{len(check)} check pictures)")

    with open(os.path.join(args.lists, "adj.txt"), encoding="utf-8") as f:
        adjectives = [w.strip() for w in f if w.strip()]
    with open(os.path.join(args.lists, "nouns.txt"), encoding="utf-8") as f:
        nouns = [w.strip() for w in f if w.strip()]
    fresh_pairs = read_pairs(os.path.join(args.fresh, "answers.txt"))
    fresh = load(args.fresh, fresh_pairs)
    answers = [w for _, w in fresh_pairs]
    reads = read_all(model, fresh)
    snapped = [" ".join(snap(r, adjectives, nouns)) for r in reads]
    n = len(answers)
    for name, texts in (("as read", reads), ("snapped to the lists", snapped)):
        whole, words = rates(texts, answers)
        print(f"fresh puzzlemint pictures, {name}: whole answer {whole} of {n} ({100 * whole / n:.1f} %), "
              f"words {words} of {2 * n} ({50 * words / n:.1f} %)")


if __name__ == "__main__":
    main()
