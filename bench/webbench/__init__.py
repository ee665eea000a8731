# SPDX-License-Identifier: MIT
"""The whole-system benchmark's parts: sites (the laid-out sites and the servers that serve
them), load (requests and wrk runs, each checked), phases (what is measured, in rounds against
floors), plots (gnuplot) and report (the printed figures and the Markdown report).
bench/web.py wires them."""

import time


class BenchError(Exception):
    """The benchmark itself went wrong: nothing it measured can be trusted."""

STARTED = time.monotonic()


def log(text):
    if text.startswith("== "):
        text += f" (at {time.monotonic() - STARTED:.0f} s)"
    print(text, flush=True)
