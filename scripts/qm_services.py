"""The local servers the system talks to by default, started on loopback.

Used by `scripts/services` (a long-lived set for the example host and `scripts/test`) and by the
test suite's session fixture (a private set on free ports). Standard library only: it runs before
the virtual environment exists.
"""
from __future__ import annotations

import os
import secrets
import shutil
import socket
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def wait_for_port(port: int, timeout: float = 15.0, process: subprocess.Popen | None = None) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            raise RuntimeError(f"server on port {port} exited with status {process.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"nothing listens on 127.0.0.1:{port} after {timeout}s")


def has_exited(pid: int) -> bool:
    """Whether a process is gone. A process nobody has reaped yet counts as gone: it holds no
    port or file any more, and a parent that never reaps (a container's first process) would
    otherwise keep it alive for ever."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return True
    except OSError:  # no /proc here: ask the kernel instead
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        except PermissionError:
            return False
        return False
    # The state follows the command name, which is in parentheses and may itself hold any text.
    return stat.rpartition(")")[2].split()[0] in ("Z", "X")


def wait_for_exit(pid: int, timeout: float) -> bool:
    """Waits until process `pid` has exited; False when it is still running after `timeout` s."""
    deadline = time.monotonic() + timeout
    while not has_exited(pid):
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)
    return True


@dataclass
class LoopbackServer:
    """A server process of ours on 127.0.0.1, logging into its work folder."""

    port: int = 0
    workdir: Path | None = None
    process: subprocess.Popen | None = field(default=None, repr=False)

    log_name = "server"
    start_timeout = 15.0

    def command(self) -> list[str]:
        raise NotImplementedError

    def process_environment(self) -> dict[str, str] | None:
        return None  # the caller's environment

    def start(self):
        self.port = self.port or free_port()
        self.workdir = Path(self.workdir or Path.cwd())
        self.workdir.mkdir(parents=True, exist_ok=True)
        with open(self.workdir / f"{self.log_name}-{self.port}.log", "ab") as log:
            self.process = subprocess.Popen(self.command(), stdout=log, stderr=subprocess.STDOUT,
                                            stdin=subprocess.DEVNULL, env=self.process_environment(),
                                            start_new_session=True)
        wait_for_port(self.port, timeout=self.start_timeout, process=self.process)
        return self

    def stop(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None


@dataclass
class RedisServer(LoopbackServer):
    """A redis-server on loopback that keeps its data in an append-only file in its folder.

    The fencing counters must survive a restart: a counter that started again at 1 would make a
    kept graph refuse every new holder as stale, and let an old holder outrank a new one."""

    log_name = "redis"

    @property
    def url(self) -> str:
        return f"redis://127.0.0.1:{self.port}/0"

    def command(self) -> list[str]:
        binary = shutil.which("redis-server") or "/usr/bin/redis-server"
        return [binary, "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
                "--appendonly", "yes", "--appendfsync", "everysec", "--dir", str(self.workdir), "--loglevel", "warning"]


ROOT = Path(__file__).resolve().parent.parent


def find_arangodb_standin() -> str:
    """The stand-in server built into the project's virtual environment (or on PATH)."""
    candidates = [os.environ.get("QUILLOMAR_ARANGODB_STANDIN", ""),
                  str(Path(sys.prefix) / "bin" / "arangodb-standin"),
                  str(ROOT / ".venv" / "bin" / "arangodb-standin"),
                  shutil.which("arangodb-standin") or ""]
    for candidate in candidates:
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    raise FileNotFoundError("arangodb-standin not found; run scripts/setup to build it")


@dataclass
class ArangoStandinServer(LoopbackServer):
    """The ArangoDB stand-in on loopback, with a generated root password.

    The password reaches the server through its environment, never its command line."""

    data_dir: Path | None = None
    password: str = field(default_factory=lambda: secrets.token_urlsafe(24), repr=False)

    log_name = "arangodb-standin"

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def command(self) -> list[str]:
        command = [find_arangodb_standin(), "--port", str(self.port), "--bind", "127.0.0.1"]
        if self.data_dir is not None:
            command += ["--data-dir", str(self.data_dir)]
        return command

    def process_environment(self) -> dict[str, str]:
        return dict(os.environ, ARANGO_ROOT_PASSWORD=self.password)


def find_qdrant_standin() -> str:
    """The Qdrant stand-in's launcher, installed into the project's virtual environment."""
    candidates = [str(Path(sys.prefix) / "bin" / "qdrant-standin"),
                  str(ROOT / ".venv" / "bin" / "qdrant-standin"),
                  shutil.which("qdrant-standin") or ""]
    for candidate in candidates:
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    raise FileNotFoundError("qdrant-standin not found; run scripts/setup to install it")


@dataclass
class QdrantStandinServer(LoopbackServer):
    """The Qdrant stand-in on loopback, holding its folder of vectors alone, so that every process
    of the system shares one vector store.

    An API key, when given, reaches the server through its environment, never its command line."""

    data_dir: Path | None = None
    api_key: str | None = field(default=None, repr=False)

    log_name = "qdrant-standin"
    # It loads every stored point before it listens.
    start_timeout = 600.0

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def command(self) -> list[str]:
        command = [find_qdrant_standin(), "--port", str(self.port), "--bind", "127.0.0.1"]
        if self.data_dir is not None:
            command += ["--data-dir", str(self.data_dir)]
        return command

    def process_environment(self) -> dict[str, str]:
        environment = {k: v for k, v in os.environ.items() if k != "QDRANT__SERVICE__API_KEY"}
        if self.api_key:
            environment["QDRANT__SERVICE__API_KEY"] = self.api_key
        return environment


@dataclass
class Services:
    """Every local server, with the settings environment that points the system at them."""

    workdir: Path
    redis: RedisServer | None = None
    arango: ArangoStandinServer | None = None
    qdrant: QdrantStandinServer | None = None

    def start(self, redis: bool = True, arango: bool = True, qdrant: bool = True, redis_port: int = 0,
              arango_port: int = 0, arango_data_dir: Path | None = None, qdrant_port: int = 0,
              qdrant_data_dir: Path | None = None, qdrant_api_key: str | None = None) -> "Services":
        self.workdir.mkdir(parents=True, exist_ok=True)
        try:
            if redis:
                self.redis = RedisServer(port=redis_port, workdir=self.workdir).start()
            if arango:
                self.arango = ArangoStandinServer(port=arango_port, workdir=self.workdir,
                                                  data_dir=arango_data_dir).start()
            if qdrant:
                self.qdrant = QdrantStandinServer(port=qdrant_port, workdir=self.workdir,
                                                  data_dir=qdrant_data_dir or self.workdir / "qdrant",
                                                  api_key=qdrant_api_key).start()
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self) -> None:
        for server in (self.qdrant, self.arango, self.redis):
            if server is not None:
                server.stop()

    def environment(self) -> dict[str, str]:
        env = {}
        if self.redis is not None:
            env["QUILLOMAR_REDIS_URL"] = self.redis.url
        if self.arango is not None:
            env["QUILLOMAR_ARANGO_URL"] = self.arango.url
            env["QUILLOMAR_ARANGO_PASSWORD"] = self.arango.password
        if self.qdrant is not None:
            env["QUILLOMAR_QDRANT_URL"] = self.qdrant.url
            if self.qdrant.api_key:
                env["QUILLOMAR_QDRANT_API_KEY"] = self.qdrant.api_key
        return env

    def pids(self) -> dict[str, int]:
        pids = {}
        if self.redis and self.redis.process:
            pids["redis"] = self.redis.process.pid
        if self.arango and self.arango.process:
            pids["arangodb-standin"] = self.arango.process.pid
        if self.qdrant and self.qdrant.process:
            pids["qdrant-standin"] = self.qdrant.process.pid
        return pids


SECRET_NAMES = ("QUILLOMAR_ARANGO_PASSWORD", "QUILLOMAR_QDRANT_API_KEY")


def printable(name: str, value: str) -> str:
    """A settings line fit for a terminal: secrets are masked."""
    return f"{name}=********" if name in SECRET_NAMES else f"{name}={value}"


def read_env_file(path: Path) -> dict[str, str]:
    values = {}
    if path.exists():
        for line in path.read_text().splitlines():
            name, sep, value = line.partition("=")
            if sep and not name.startswith("#"):
                values[name.strip()] = value.strip()
    return values


def write_env_file(path: Path, values: dict[str, str]) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.fchmod(fd, 0o600)  # an older file keeps its mode through O_CREAT
    with os.fdopen(fd, "w") as out:
        for name, value in values.items():
            out.write(f"{name}={value}\n")
