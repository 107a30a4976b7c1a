"""The build's output, read on standard input, shown as its progress: every line goes to the log
file named on the command line, and the person waiting sees the build's steps and how far the
compiler has got (a bar on a terminal, a line per tenth otherwise).

    pip install -v ... 2>&1 | python qm_build_progress.py build/setup-build.log

Standard library only: it runs while the package it shows is being built.
"""
from __future__ import annotations

import re
import sys
from pathlib import Path

# Ninja's "[done/total] what"; scikit-build-core's "*** Step..." lines.
NINJA_STEP = re.compile(r"^\s*\[(\d+)/(\d+)\]\s*(.*)$")
BUILD_PHASE = re.compile(r"^\s*\*\*\* (.+?)\.*$")
QUIET_PHASES = ("scikit-build-core", "Created")  # its version, the wheel's file name
BAR_WIDTH = 30


class BuildProgress:
    def __init__(self, out, prefix: str = "setup: "):
        self.out = out
        self.prefix = prefix
        self.tty = out.isatty()
        self.last_tenth: int | None = None
        self.bar_drawn = False

    def line(self, text: str) -> None:
        if match := NINJA_STEP.match(text):
            self.step(int(match[1]), int(match[2]), match[3])
        elif (match := BUILD_PHASE.match(text)) and not match[1].startswith(QUIET_PHASES):
            self.say(match[1][0].lower() + match[1][1:])

    def step(self, done: int, total: int, what: str) -> None:
        if total <= 0 or done <= 0:
            return  # ninja's own bookkeeping ("[0/2] Re-checking globbed directories")
        if self.tty:
            filled = BAR_WIDTH * done // total
            shown = what.rsplit(" ", 1)[-1].rsplit("/", 1)[-1][-40:]
            self.out.write(f"\r{self.prefix}compiling [{'#' * filled}{'.' * (BAR_WIDTH - filled)}] "
                           f"{done}/{total} {shown:<40}")
            self.out.flush()
            self.bar_drawn = True
            return
        tenth = 10 * done // total
        if tenth != self.last_tenth:
            self.last_tenth = tenth
            self.say(f"compiling {done}/{total}")

    def say(self, text: str) -> None:
        if self.bar_drawn:
            self.out.write("\n")
            self.bar_drawn = False
        self.out.write(f"{self.prefix}{text}\n")
        self.out.flush()

    def finish(self) -> None:
        if self.bar_drawn:
            self.out.write("\n")
            self.out.flush()
            self.bar_drawn = False


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    log_path = Path(argv[1])
    log_path.parent.mkdir(parents=True, exist_ok=True)
    progress = BuildProgress(sys.stdout)
    with open(log_path, "w", encoding="utf-8", errors="replace") as log:
        for line in sys.stdin:
            log.write(line)
            log.flush()  # a failed build's log is read while this still runs
            progress.line(line.rstrip("\n"))
    progress.finish()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
