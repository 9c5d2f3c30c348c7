"""Many runs, many workers, one PostgreSQL database: `submit` puts a run of a graph file in
the queue; `work` claims runs that wait in it (or whose holder's lease ran out: its worker
died), runs each superstep by superstep under its lease, and gives it up when it finished,
waits at an interrupt, failed, or the worker stops (then it goes back to the queue).

A worker names the graph file by the path `submit` recorded, so every worker must see the
same files there; the code fingerprints are checked as on resume, and a run whose nodes
changed after they ran fails naming them. What a superstep commits carries the lease's
fencing token: a worker that stalled past its lease finds its writes refused (`LeaseLost`)
once another took the run over, and goes on to other runs.
"""

from __future__ import annotations

import os
import secrets
import sys
import threading
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from datetime import UTC, datetime
from pathlib import Path
from typing import Any

from .audit import AuditKey
from .audit import audit_key as resolve_key
from .errors import LeaseLost, NodeError, RuntimeFailure, StoreError, StoreUnavailable, UsageError
from .executors import Executor
from .graphfiles import cached_graph_file, load_graph_file
from .runner import commit_update
from .runs import _open_run, stream
from .stores.postgres import (
    LEASE_SECONDS,
    Claim,
    Database,
    PgStore,
    RunRow,
    claim,
    is_postgres,
    list_runs,
    waiting,
    worker_name,
)
from .values import json_problem


def _database_url(store: str, what: str) -> str:
    if not is_postgres(store):
        raise UsageError(
            f"{what} needs a PostgreSQL store (postgresql://user:password@host/database), not {store!r}; "
            "a run directory or SQLite file holds one run, run in place with `run`"
        )
    return store.partition("#")[0] if "#" in store else store


def submit(
    graph_path: str | os.PathLike[str],
    store: str,
    *,
    run_id: str | None = None,
    update: Mapping[str, Any] | None = None,
    author: str = "submit",
    audit_key: bytes | str | AuditKey | None = None,
) -> str:
    """Queue a run of the graph file at `graph_path` in the PostgreSQL store: the run is
    made (its manifest and initial state), `update` is folded as an audited superstep naming
    `author`, and a worker takes it up. `run_id` names the run (one is made up otherwise;
    a name is submitted once). Returns the run's location, URL#NAME."""
    _database_url(store, "submit")  # refused unless PostgreSQL
    path = os.path.abspath(graph_path)
    graph = load_graph_file(path)
    if update is not None:
        if not isinstance(update, Mapping):
            raise UsageError(f"an update is a dict of channel to value, not {type(update).__name__}")
        problem = json_problem(dict(update), "the update", channels=True)
        unknown = sorted(set(update) - graph.channels)
        if problem is None and unknown:
            problem = f"the update writes channel {unknown[0]!r}, which the graph does not declare"
        if problem is not None:
            raise UsageError(problem)
    key = resolve_key(audit_key)
    named = "#" in store or run_id is not None
    if not named:
        stamp = datetime.now(UTC).strftime("%Y%m%dT%H%M%S")
        run_id = f"{Path(path).stem}-{stamp}-{secrets.token_hex(3)}"
    opened = PgStore(store, run_id)
    try:
        opened.reserve(path)
        lease = opened.lock()
        outcome: str | None = "failed"
        failure: str | None = None
        try:
            current, _, _ = _open_run(graph, opened, key, False)
            if update is not None:
                commit_update(current, update, author)
            outcome = "queued"
        except BaseException as error:
            failure = str(error) if isinstance(error, RuntimeFailure) else f"{type(error).__name__}: {error}"
            raise
        finally:
            lease.release(outcome, failure)
        return opened.location
    finally:
        opened.close()


def runs(store: str) -> list[RunRow]:
    """The runs a PostgreSQL store holds, oldest first."""
    database = Database(_database_url(store, "listing runs"))
    try:
        return list_runs(database)
    finally:
        database.close()


@dataclass
class WorkReport:
    """What a worker did: the runs it took up, by how each ended for it."""

    ended: dict[str, list[str]] = field(default_factory=dict)  # finished, interrupted, failed, lost, ...
    lock: threading.Lock = field(default_factory=threading.Lock, repr=False)

    def note(self, how: str, name: str) -> None:
        with self.lock:
            self.ended.setdefault(how, []).append(name)


def _say(line: str) -> None:
    print(line, file=sys.stderr, flush=True)


def work(
    store: str,
    *,
    concurrency: int = 1,
    lease_seconds: float = LEASE_SECONDS,
    poll: float = 0.5,
    stop: threading.Event | None = None,
    until_idle: bool = False,
    executor: str | Executor = "threads",
    workers: int | None = None,
    audit_key: bytes | str | AuditKey | None = None,
    name: str | None = None,
    log: Callable[[str], None] = _say,
) -> WorkReport:
    """Claim and run submitted runs of the PostgreSQL store with `concurrency` runs at once
    (threads of this process), until `stop` is set (the runs in hand go back to the queue
    after the event they are at) or, with `until_idle`, until no submitted run is queued or
    running (a running one may yet be left to take over)."""
    url = _database_url(store, "a worker")
    if isinstance(concurrency, bool) or not isinstance(concurrency, int) or concurrency < 1:
        raise UsageError(f"concurrency must be at least 1, not {concurrency!r}")
    if not lease_seconds > 0 or not poll > 0:
        raise UsageError(f"lease and poll are positive numbers of seconds, not {lease_seconds!r} and {poll!r}")
    key = resolve_key(audit_key)
    halt = stop if stop is not None else threading.Event()
    report = WorkReport()
    prefix = name or worker_name()
    first = Database(url)  # a bad URL or password fails here, once
    lanes = [
        threading.Thread(
            target=_lane,
            args=(url, first if index == 0 else None, f"{prefix}:w{index}", lease_seconds, poll, halt, until_idle),
            kwargs={"executor": executor, "workers": workers, "key": key, "log": log, "report": report},
            name=f"zelk worker {index}",
            daemon=True,
        )
        for index in range(concurrency)
    ]
    for lane in lanes:
        lane.start()
    try:
        for lane in lanes:
            while lane.is_alive():
                lane.join(0.2)
    except KeyboardInterrupt:
        halt.set()
        for lane in lanes:
            lane.join()
    return report


def _lane(
    url: str,
    database: Database | None,
    worker: str,
    lease_seconds: float,
    poll: float,
    halt: threading.Event,
    until_idle: bool,
    *,
    executor: str | Executor,
    workers: int | None,
    key: AuditKey | None,
    log: Callable[[str], None],
    report: WorkReport,
) -> None:
    """One run at a time: claim, run, give up; wait `poll` seconds when the queue is empty."""
    db = database
    while db is None:
        try:
            db = Database(url)
        except StoreError as error:  # the server away for now: this lane tries again
            log(f"worker {worker}: {error}")
            if halt.wait(max(poll, 1.0)):
                return
    try:
        while not halt.is_set():
            try:
                taken = claim(db, worker, lease_seconds)
            except StoreError as error:
                log(f"worker {worker}: {error}")
                halt.wait(poll)
                continue
            if taken is None:
                if until_idle and not waiting(db):
                    return
                halt.wait(poll)
                continue
            how = _take(db, url, worker, taken, lease_seconds, halt, executor, workers, key, log)
            report.note(how, taken.name)
    finally:
        db.close()


def _take(
    db: Database,
    url: str,
    worker: str,
    taken: Claim,
    lease_seconds: float,
    halt: threading.Event,
    executor: str | Executor,
    workers: int | None,
    key: AuditKey | None,
    log: Callable[[str], None],
) -> str:
    """Run one claimed run; returns how it ended for this worker."""
    name, fence, graph_path = taken.name, taken.fence, taken.graph_path
    log(f"worker {worker}: took up run {name} (fence {fence})")
    store = PgStore(url, name, create=False, worker=worker, lease_seconds=lease_seconds, fence=fence, database=db)
    try:
        try:
            graph = cached_graph_file(graph_path)
        except Exception as error:  # whatever the file raises fails the run, named
            why = f"graph file {graph_path} of run {name} did not load: {type(error).__name__}: {error}"
            store.lock().release(None, why)
            log(f"worker {worker}: run {name} failed: {why}")
            return "failed"
        events = stream(graph, store, executor=executor, workers=workers, audit_key=key)
        with events:
            for _ in events:
                if halt.is_set():
                    break
        result = events.result
        if result is None:
            log(f"worker {worker}: stopping; run {name} goes back to the queue")
            return "handed back"
        log(f"worker {worker}: run {name} {result.status} after superstep {result.completed - 1}")
        return result.status
    except LeaseLost as error:
        log(f"worker {worker}: run {name} given up: {error}")
        return "lost"
    except StoreUnavailable as error:
        log(f"worker {worker}: run {name} given up to its lease (another worker takes it over): {error}")
        return "lost"
    except NodeError as error:
        log(f"worker {worker}: run {name} failed: {error}")
        return "failed"
    except RuntimeFailure as error:
        log(f"worker {worker}: run {name} failed: {error}")
        return "failed"
    except Exception as error:  # a worker outlives any one run's fault
        log(f"worker {worker}: run {name} failed: {type(error).__name__}: {error}")
        return "failed"
    finally:
        store.close()
