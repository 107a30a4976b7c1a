"""scripts/services as a person runs it: a set of its own, started and stopped."""
from __future__ import annotations

import os
import subprocess
from pathlib import Path

import qm_services

ROOT = Path(__file__).resolve().parents[2]
SERVICES = ROOT / "scripts" / "services"


def services(env: dict, command: str, expect: int = 0) -> str:
    done = subprocess.run([str(SERVICES), command], env=env, capture_output=True, text=True, timeout=120,
                          stdin=subprocess.DEVNULL)
    assert done.returncode == expect, f"exit {done.returncode}\n{done.stdout}\n{done.stderr}"
    return done.stdout


def test_stop_returns_once_every_server_has_exited(tmp_path):
    env = {name: value for name, value in os.environ.items() if not name.startswith("QUILLOMAR_")}
    env["QUILLOMAR_SERVICES_DIR"] = str(tmp_path)
    services(env, "start")
    pids = {name: int(pid) for name, pid in qm_services.read_env_file(tmp_path / "pids").items()}
    assert set(pids) == {"redis", "arangodb-standin", "qdrant-standin"}
    try:
        stopped = services(env, "stop")
        # Right away: a caller removes the folder, or starts servers on the same ports, next.
        assert [name for name, pid in pids.items() if not qm_services.has_exited(pid)] == []
        assert stopped.splitlines() == [f"stopped {name} (pid {pid})" for name, pid in pids.items()]
        assert services(env, "status", expect=1).strip() == "services: not running"
    finally:
        for pid in pids.values():
            if not qm_services.has_exited(pid):
                os.kill(pid, 9)


def test_two_starts_at_once_start_one_set_and_both_succeed(tmp_path):
    env = {name: value for name, value in os.environ.items() if not name.startswith("QUILLOMAR_")}
    env["QUILLOMAR_SERVICES_DIR"] = str(tmp_path)
    starts = [subprocess.Popen([str(SERVICES), "start"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               stdin=subprocess.DEVNULL, text=True) for _ in range(2)]
    try:
        outputs = [start.communicate(timeout=120) for start in starts]
        assert [start.returncode for start in starts] == [0, 0], outputs
        assert sum("already running" in out for out, _ in outputs) == 1
        assert "redis: running" in services(env, "status")
    finally:
        services(env, "stop")
