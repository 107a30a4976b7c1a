"""scripts/setup's build display: the build's output piped through it, as setup runs it."""
from __future__ import annotations

import os
import pty
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
PROGRESS = ROOT / "scripts" / "qm_build_progress.py"


def build_output(steps: int) -> str:
    """What `pip install -v` prints while scikit-build-core configures, compiles and packs."""
    lines = ["Processing ./.", "  *** scikit-build-core 1.2.0 using CMake 4.5.1 (wheel)", "  *** Configuring CMake...",
             "  -- Configuring done (0.5s)", "  *** Building project with Ninja...",
             "  [0/2] Re-checking globbed directories..."]
    lines += [f"  [{done}/{steps}] Building CXX object src/part{done}.cpp.o" for done in range(1, steps + 1)]
    lines += ["  *** Installing project into wheel...", "  *** Making wheel...",
              "  *** Created quillomar-0.1.0-cp313-cp313-linux_x86_64.whl", "Successfully installed quillomar-0.1.0"]
    return "\n".join(lines) + "\n"


def test_a_long_build_shows_its_steps_and_a_line_per_tenth_and_keeps_everything_in_its_log(tmp_path):
    log = tmp_path / "build" / "setup-build.log"
    given = build_output(steps=287)
    done = subprocess.run([sys.executable, str(PROGRESS), str(log)], input=given, capture_output=True, text=True,
                          timeout=60, check=True)
    shown = done.stdout.splitlines()
    compiling = [line for line in shown if line.startswith("setup: compiling ")]
    assert len(compiling) == 11 and compiling[0] == "setup: compiling 1/287" and compiling[-1] == "setup: compiling 287/287"
    assert [line for line in shown if line not in compiling] == [
        "setup: configuring CMake", "setup: building project with Ninja", "setup: installing project into wheel",
        "setup: making wheel"]
    assert log.read_text() == given


def test_on_a_terminal_the_build_is_one_redrawn_bar(tmp_path):
    primary, secondary = pty.openpty()
    with subprocess.Popen([sys.executable, str(PROGRESS), str(tmp_path / "build.log")], stdin=subprocess.PIPE,
                          stdout=secondary, stderr=subprocess.STDOUT, text=True) as process:
        os.close(secondary)
        # Few steps: the terminal holds all the output until the process is done.
        process.communicate(build_output(steps=12), timeout=60)
    shown = b""
    while True:
        try:
            chunk = os.read(primary, 65536)
        except OSError:  # the terminal's other end is closed: all was read
            break
        if not chunk:
            break
        shown += chunk
    os.close(primary)
    text = shown.decode().replace("\r\n", "\n")
    bars = text.split("\n")[2]  # after the two step lines, the bar redrawn in place
    assert bars.count("\r") == 12
    assert bars.rstrip().endswith("[" + "#" * 30 + "] 12/12 part12.cpp.o")
    assert text.split("\n")[3:5] == ["setup: installing project into wheel", "setup: making wheel"]
