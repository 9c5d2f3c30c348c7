"""A throwaway PostgreSQL server for the tests: its own cluster in a temporary folder.

The cluster is made by initdb with trust for the local socket (the administrator's way in)
and password authentication over TCP, where the tests connect as a password user. The server
listens on a free port of 127.0.0.1 and keeps its socket in the same temporary folder.
PostgreSQL refuses to run as root, so as root its programs run as the `postgres` user.
"""

from __future__ import annotations

import atexit
import contextlib
import glob
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any
from urllib.parse import quote

ADMIN = "zelk_admin"
USER = "zelk"
PASSWORD = "zelk-test-password"
DATABASE = "zelk"
PROGRAMS = ("initdb", "pg_ctl", "postgres")


class PgServerError(RuntimeError):
    """The server's programs are missing, or the server did not start or stop."""


def find_bin_dir() -> Path:
    """The folder holding initdb, pg_ctl and postgres: $ZELK_PG_BIN, the PATH, then Debian's layout."""
    candidates: list[Path] = []
    if os.environ.get("ZELK_PG_BIN"):
        candidates.append(Path(os.environ["ZELK_PG_BIN"]))
    on_path = shutil.which("initdb")
    if on_path:
        candidates.append(Path(os.path.realpath(on_path)).parent)
    # Debian keeps the server programs out of the PATH, one folder per major version.
    debian = glob.glob("/usr/lib/postgresql/*/bin")
    candidates += sorted((Path(p) for p in debian), key=lambda p: _version_key(p.parent.name), reverse=True)
    for folder in candidates:
        if all(os.access(folder / name, os.X_OK) for name in PROGRAMS):
            return folder
    searched = ", ".join(str(c) for c in candidates) or "no candidate folder"
    raise PgServerError(f"PostgreSQL's initdb/pg_ctl/postgres not found (searched: {searched}; set ZELK_PG_BIN)")


def _version_key(name: str) -> tuple[int, ...]:
    return tuple(int(part) for part in name.split(".") if part.isdigit())


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        port: int = probe.getsockname()[1]
        return port


class PgServer:
    """One cluster and its server; `start()` makes the cluster on first use, `close()` removes it."""

    def __init__(self, bin_dir: Path | None = None) -> None:
        self.bin_dir = bin_dir or find_bin_dir()
        self.run_as = _server_user()
        self.root = Path(tempfile.mkdtemp(prefix="zelk-pg-"))
        self.data_dir = self.root / "data"
        self.socket_dir = self.root / "socket"
        self.log_file = self.root / "server.log"
        self.socket_dir.mkdir()
        if self.run_as is not None:
            account = pwd.getpwnam(self.run_as)
            for path in (self.root, self.socket_dir):
                os.chown(path, account.pw_uid, account.pw_gid)
        self.port = 0
        self.user, self.password, self.dbname = USER, PASSWORD, DATABASE
        self.initdb_seconds = self.start_seconds = 0.0
        atexit.register(self.close)
        # atexit does not run when the test process is killed (SIGTERM, SIGKILL): a watcher in its
        # own session holds the read end of a pipe and, at end of file, stops the server and
        # removes the folder.
        self._watcher = subprocess.Popen(
            [sys.executable, __file__, "--watch", str(self.root)], stdin=subprocess.PIPE, start_new_session=True
        )

    # The URLs the code under test is given.
    @property
    def url(self) -> str:
        return self.url_for(self.dbname)

    def url_for(self, dbname: str, password: str | None = None) -> str:
        secret = quote(self.password if password is None else password, safe="")
        return f"postgresql://{self.user}:{secret}@127.0.0.1:{self.port}/{dbname}"

    # Life cycle.
    def start(self) -> None:
        if not (self.data_dir / "PG_VERSION").exists():
            began = time.perf_counter()
            self._initdb()
            self.initdb_seconds = time.perf_counter() - began
            began = time.perf_counter()
            self._start_on_a_free_port()
            self._create_user_and_database()
            self.start_seconds = time.perf_counter() - began
        else:
            self._pg_ctl("start", "-w", "-t", "60", "-l", str(self.log_file))

    def stop(self, mode: str = "fast") -> None:
        """Stops the server: `fast` rolls back open transactions, `immediate` crashes it on purpose."""
        if self.running:
            self._pg_ctl("stop", "-w", "-t", "60", "-m", mode)

    def restart(self, mode: str = "fast") -> None:
        self.stop(mode)
        self.start()

    @property
    def running(self) -> bool:
        return self.postmaster_pid() is not None

    def postmaster_pid(self) -> int | None:
        return _postmaster_pid(self.data_dir)

    def close(self) -> None:
        """Stops the server however it can and removes the folder; safe to call twice (atexit)."""
        if self.root.exists():
            with contextlib.suppress(PgServerError, OSError, subprocess.SubprocessError):
                self.stop("immediate")
            _remove(self.root)
        if self._watcher.stdin is not None and not self._watcher.stdin.closed:
            self._watcher.stdin.close()
            self._watcher.wait()

    # The administrator's connection, over the socket.
    @contextlib.contextmanager
    def admin(self, dbname: str = "postgres") -> Iterator[Any]:
        import psycopg

        with psycopg.connect(
            host=str(self.socket_dir), port=self.port, user=ADMIN, dbname=dbname, autocommit=True
        ) as connection:
            yield connection

    def create_database(self, dbname: str) -> str:
        """A fresh database owned by the password user; returns its URL."""
        from psycopg import sql

        with self.admin() as connection:
            connection.execute(
                sql.SQL("CREATE DATABASE {} OWNER {}").format(sql.Identifier(dbname), sql.Identifier(self.user))
            )
        return self.url_for(dbname)

    def terminate_backends(self, dbname: str | None = None) -> int:
        """Cuts every client connection (of one database, or of all); returns how many were cut."""
        query = "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE pid <> pg_backend_pid()"
        query += " AND backend_type = 'client backend'"
        with self.admin() as connection:
            if dbname is None:
                row = connection.execute(query).fetchone()
            else:
                row = connection.execute(query + " AND datname = %s", (dbname,)).fetchone()
        return int(row[0])

    def log_tail(self, lines: int = 20) -> str:
        try:
            return "\n".join(self.log_file.read_text(errors="replace").splitlines()[-lines:])
        except OSError:
            return "(no server log)"

    # Steps.
    def _initdb(self) -> None:
        # --no-sync only skips flushing the fresh cluster to disk; the server itself runs with fsync on.
        self._run(
            self.bin_dir / "initdb", "-D", str(self.data_dir), "-U", ADMIN, "--auth-local=trust",
            "--auth-host=scram-sha-256", "--encoding=UTF8", "--locale=C", "--no-sync",
        )  # fmt: skip

    def _start_on_a_free_port(self) -> None:
        # A port found free can be taken before the server binds it: try again on another.
        for attempt in range(3):
            self.port = free_port()
            self._write_settings()
            try:
                self._pg_ctl("start", "-w", "-t", "60", "-l", str(self.log_file))
                return
            except PgServerError:
                if attempt == 2 or "could not bind" not in self.log_tail(50):
                    raise

    def _write_settings(self) -> None:
        settings = {
            "listen_addresses": "'127.0.0.1'",
            "port": str(self.port),
            "unix_socket_directories": f"'{self.socket_dir}'",
            "fsync": "on",
            "max_connections": "50",
            "shared_buffers": "16MB",
            "logging_collector": "off",
        }
        text = "".join(f"{key} = {value}\n" for key, value in settings.items())
        conf = self.data_dir / "postgresql.auto.conf"
        conf.write_text("# Written by the test suite's server helper.\n" + text)
        if self.run_as is not None:
            account = pwd.getpwnam(self.run_as)
            os.chown(conf, account.pw_uid, account.pw_gid)

    def _create_user_and_database(self) -> None:
        from psycopg import sql

        with self.admin() as connection:
            connection.execute(
                sql.SQL("CREATE ROLE {} LOGIN PASSWORD {}").format(
                    sql.Identifier(self.user), sql.Literal(self.password)
                )
            )
        self.create_database(self.dbname)

    def _pg_ctl(self, *args: str) -> None:
        self._run(self.bin_dir / "pg_ctl", *args[:1], "-D", str(self.data_dir), *args[1:])

    def _run(self, program: Path, *args: str) -> None:
        command = [str(program), *args]
        if self.run_as is not None:
            command = ["runuser", "-u", self.run_as, "--", *command]
        # pg_ctl hands the postmaster the log file, so no pipe of ours stays open behind it.
        done = subprocess.run(command, cwd=self.root, capture_output=True, text=True, timeout=120, check=False)
        if done.returncode != 0:
            what = f"pg_ctl {args[0]}" if program.name == "pg_ctl" else program.name
            output = (done.stderr or done.stdout).strip()
            raise PgServerError(f"{what} failed ({done.returncode}): {output}\n-- server log --\n{self.log_tail()}")


def _server_user() -> str | None:
    """None when the server can run as ourselves; as root, the `postgres` account."""
    if os.geteuid() != 0:
        return None
    try:
        pwd.getpwnam("postgres")
    except KeyError:
        raise PgServerError("running as root and there is no `postgres` account to run the server as") from None
    if shutil.which("runuser") is None:
        raise PgServerError("running as root and `runuser` is missing")
    return "postgres"


def _postmaster_pid(data_dir: Path) -> int | None:
    try:
        pid = int((data_dir / "postmaster.pid").read_text().split("\n", 1)[0])
        os.kill(pid, 0)
    except (OSError, ValueError):
        return None
    return pid


def _remove(root: Path) -> None:
    """Ends a postmaster still running in `root` (its own immediate shutdown, then SIGKILL) and removes `root`."""
    pid = _postmaster_pid(root / "data")
    if pid is not None:
        with contextlib.suppress(OSError):
            os.kill(pid, signal.SIGQUIT)
            for _ in range(50):
                time.sleep(0.1)
                os.kill(pid, 0)
            os.kill(pid, signal.SIGKILL)
    shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__" and sys.argv[1:2] == ["--watch"]:
    # The watcher: blocks until the test process closes the pipe or dies.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    sys.stdin.buffer.read()
    _remove(Path(sys.argv[2]))
