"""Command line: `python -m zelk_runtime run|resume|verify|show|fork|draw|serve|submit|worker|runs ...`."""

from __future__ import annotations

import argparse
import json
import os
import signal
import socket
import sys
import threading
from collections.abc import Sequence
from pathlib import Path

from .audit import AuditKey, audit_key
from .draw import drawing, mermaid, read_store, svg
from .errors import NodeError, RuntimeFailure
from .events import Listener
from .executors import EXECUTORS
from .follow import FollowLines, JsonLines, names
from .graphfiles import load_graph_file
from .history import load_checkpoint, read_run, verify
from .records import Status
from .runs import RunResult, fork, resume, run
from .stores import open_store
from .workers import runs, submit, work


def _key(arguments: argparse.Namespace) -> bytes | None:
    """The audit key from --audit-key-file; None leaves it to ZELK_AUDIT_KEY."""
    if arguments.audit_key_file is None:
        return None
    try:
        key = Path(arguments.audit_key_file).read_bytes().strip()
    except OSError as error:
        raise RuntimeFailure(f"cannot read the audit key file {arguments.audit_key_file}: {error}") from error
    if not key:
        raise RuntimeFailure(f"the audit key file {arguments.audit_key_file} is empty")
    return key


def _report(result: RunResult, arguments: argparse.Namespace) -> None:
    # With --events jsonl, stdout holds the events alone: the summary goes to stderr.
    out = sys.stderr if arguments.events else sys.stdout
    for note in result.notes:
        print(note, file=out)
    if result.resumed_from:
        print(f"continued after superstep {result.resumed_from - 1}", file=out)
    if result.status == "interrupted":
        for item in result.interrupts:
            asked = "" if item.value is None else f": {json.dumps(item.value, ensure_ascii=False)}"
            where = {"before": "before it runs", "after": "after it ran", "call": "it asks"}[item.when]
            print(f"interrupted at superstep {item.superstep}: node {item.node!r}, {where}{asked}", file=out)
        print(
            "resume with: python -m zelk_runtime resume GRAPH.py --store STORE [--answer NODE=JSON] [--update JSON]",
            file=out,
        )
    if result.status == "queued":
        print("the run waits in the queue of its store: a worker takes it up (python -m zelk_runtime worker)", file=out)
    print(f"{result.status}: {result.completed} supersteps in the store, total cost {result.cost:g}", file=out)
    state = result.state_json
    print("state:", state if len(state) <= 2000 else state[:2000] + f"... ({len(state)} characters)", file=out)
    print(f"head {result.head}", file=out)


def _run_options(arguments: argparse.Namespace) -> dict[str, object]:
    watcher: Listener | None = None
    if arguments.follow:
        watcher = FollowLines(sys.stdout)
    elif arguments.events == "jsonl":
        watcher = JsonLines(sys.stdout)
    return {
        "executor": arguments.executor,
        "workers": arguments.workers,
        "ray_address": arguments.ray_address,
        # The lines of --follow and --events take the place of the progress bar.
        "progress": "none" if arguments.quiet or watcher is not None else "auto",
        "max_supersteps": arguments.max_supersteps,
        "audit_key": _key(arguments),
        "allow_changed_code": arguments.allow_changed_code,
        "on_event": watcher,
        "run_id": arguments.run,
    }


def _run(arguments: argparse.Namespace) -> int:
    graph = load_graph_file(arguments.graph)
    _report(run(graph, arguments.store, **_run_options(arguments)), arguments)  # type: ignore[arg-type]
    return 0


def _json_argument(text: str, what: str) -> object:
    try:
        return json.loads(text)
    except ValueError as error:
        raise RuntimeFailure(f"{what} is not JSON: {error}") from error


def _resume(arguments: argparse.Namespace) -> int:
    answers = {}
    for given in arguments.answer or ():
        node, sep, text = given.partition("=")
        if not sep or not node:
            raise RuntimeFailure(f"--answer {given!r} is not NODE=JSON")
        if node in answers:
            raise RuntimeFailure(
                f"--answer names node {node!r} twice; a node that asks again gets its next answer on the next resume"
            )
        answers[node] = _json_argument(text, f"the answer for node {node!r}")
    update = None if arguments.update is None else _json_argument(arguments.update, "--update")
    if update is not None and not isinstance(update, dict):
        raise RuntimeFailure("--update must be a JSON object of channel to value")
    graph = load_graph_file(arguments.graph)
    options = _run_options(arguments)
    result = resume(graph, arguments.store, answers=answers, update=update, author=arguments.author, **options)  # type: ignore[arg-type]
    _report(result, arguments)
    return 0


def _verify(arguments: argparse.Namespace) -> int:
    stored = verify(arguments.store, head=arguments.head, audit_key=_key(arguments), run_id=arguments.run)
    keyed = "keyed " if stored.keyed else ""
    checked = stored.completed - stored.first + (1 if stored.first else 0)
    print(
        f"{stored.store}: {keyed}audit chain of {len(stored.entries)} entries intact; "
        f"{checked} checkpoints decode and match their entries"
    )
    parent = stored.manifest.get("parent")
    if parent:
        print(f"forked from {parent['store']} at superstep {parent['superstep']} (link {parent['link']})")
    print(f"head {stored.head}" + (" (as expected)" if arguments.head else ""))
    return 0


def _json(value: object, limit: int = 200) -> str:
    text = json.dumps(value, ensure_ascii=False)
    return text if len(text) <= limit else text[:limit] + f"... ({len(text)} characters)"


def _show(arguments: argparse.Namespace) -> int:
    store = open_store(arguments.store, create=False, run_id=arguments.run)
    try:
        stored = read_run(store, _audit_key(arguments))
        if arguments.superstep is not None:
            number = arguments.superstep
            low = stored.first - 1 if stored.first else 0
            if not low <= number < stored.completed:
                raise RuntimeFailure(
                    f"superstep {number} is not in {store.location} (it holds supersteps {low} to "
                    f"{stored.completed - 1})"
                )
            print(json.dumps(json.loads(load_checkpoint(store, stored, number)), indent=2, ensure_ascii=False))
            return 0
        print(f"store {store.location}: {stored.completed} supersteps, created {stored.manifest.get('created')}")
        parent = stored.manifest.get("parent")
        if parent:
            print(f"  forked from {parent['store']} after superstep {parent['superstep']}")
        for payload in stored.payloads:
            number = payload["superstep"]
            if payload.get("kind") == "update":
                written = ", ".join(
                    f"{channel}={_json(value)}" for channel, value in (payload.get("update") or {}).items()
                )
                print(f"  {number}: update by {payload.get('author')!r} at {payload['time']}: {written}")
                continue
            line = f"  {number}: {payload['time']}  cost {payload['cost']:g}  {payload['checkpoint_bytes']} bytes  "
            line += f"[{names(list(payload.get('nodes', ())))}]" if "nodes" in payload else f"{payload['nodes']}"
            routes = payload.get("routes")
            if routes:
                line += "  routes " + "; ".join(f"{node} -> {', '.join(t) or 'END'}" for node, t in routes.items())
            if payload.get("answers"):
                given = ", ".join(
                    f"{node}={_json(answer['answer'])} by {answer['author']!r}"
                    for node, answers in payload["answers"].items()
                    for answer in answers
                )
                line += f"  answers: {given}"
            if payload.get("changed_code"):
                line += f"  changed code: {', '.join(payload['changed_code'])}"
            print(line)
        base = stored.manifest.get("base")
        following = stored.payloads[-1].get("next") if stored.payloads else base.get("next") if base else None
        if isinstance(following, dict):
            waiting = following["nodes"] + [send[0] for send in following["sends"]]
            print(f"  next: [{names(waiting)}]" if waiting else "  finished: nothing is signalled")
        status = Status.parse(store.location, store.read_status())
        if status is not None and status.at == stored.completed:
            for item in status.interrupts if status.kind == "interrupted" else ():
                node = f"node {item.node!r}" + ("" if item.instance is None else f" (Send instance {item.instance})")
                what = {
                    "before": f"before {node} runs in superstep {item.superstep}",
                    "after": f"after {node} ran in superstep {item.superstep}",
                    "call": f"{node} asks in superstep {item.superstep}: {_json(item.value)}",
                }[item.when]
                print(f"  waiting: {what}")
            if status.answers:
                given = ", ".join(
                    f"{node}={answer.answer} by {answer.author!r}"
                    for node, answers in status.answers.items()
                    for answer in answers
                )
                print(f"  answers given, used when the run goes on: {given}")
        return 0
    finally:
        store.close()


def _audit_key(arguments: argparse.Namespace) -> AuditKey | None:
    return audit_key(_key(arguments))


def _fork(arguments: argparse.Namespace) -> int:
    location = fork(
        arguments.store,
        arguments.superstep,
        arguments.into,
        audit_key=_key(arguments),
        run_id=arguments.run,
        into_run_id=arguments.into_run,
    )
    print(f"forked {_shown(arguments.store, arguments.run)} after superstep {arguments.superstep} into {location}")
    return 0


def _draw(arguments: argparse.Namespace) -> int:
    if arguments.graph is None and arguments.store is None:
        raise RuntimeFailure("draw needs a graph file (GRAPH.py), a store (--store DIR), or both")
    graph = None if arguments.graph is None else load_graph_file(arguments.graph)
    marks = None
    if arguments.store is not None:
        model, marks = read_store(arguments.store, _key(arguments), run_id=arguments.run)
        if graph is not None:
            if set(graph.nodes) != set(model.nodes):
                print(
                    f"note: {arguments.graph} has other nodes than the graph of {_shown(arguments.store, arguments.run)}; "
                    "drawing the store's, with the interrupt points of its nodes the file declares",
                    file=sys.stderr,
                )
            model = model.with_interrupts(graph)
    else:
        assert graph is not None
        model = drawing(graph)
    if arguments.svg is None:
        print(mermaid(model, marks), end="")
        return 0
    try:
        Path(arguments.svg).write_text(svg(model, marks), encoding="utf-8")
    except OSError as error:
        raise RuntimeFailure(f"cannot write the picture to {arguments.svg}: {error}") from error
    print(f"wrote {arguments.svg}: {len(model.nodes)} nodes, {len(model.links)} links")
    return 0


def _serve(arguments: argparse.Namespace) -> int:
    try:
        import uvicorn

        from .ui.app import Settings, make_app
        from .ui.security import loopback
    except ImportError as error:
        raise RuntimeFailure(
            f"serve needs starlette and uvicorn ({error.name or error} is not installed): "
            "pip install 'zelk_runtime[ui]'"
        ) from error
    from .ui.sources import sources

    token = arguments.token or os.environ.get("ZELK_UI_TOKEN") or None
    local = loopback(arguments.host)
    if not local and token is None:
        raise RuntimeFailure(
            f"serving on {arguments.host}, which is not a loopback address, needs --token TOKEN "
            "(or ZELK_UI_TOKEN): anyone who can reach the address could read the runs"
        )
    if arguments.allow_answers and arguments.graph is None:
        raise RuntimeFailure("--allow-answers needs --graph GRAPH.py, the graph the answered runs go on with")
    served = sources(arguments.stores)
    graph = None if arguments.graph is None else load_graph_file(arguments.graph)
    settings = Settings(
        served,
        token=token,
        loopback_only=local,
        graph=graph,
        graph_file=arguments.graph,
        allow_answers=arguments.allow_answers,
        audit_key=_audit_key(arguments),
    )
    listener = _listen(arguments.host, arguments.port)
    host = f"[{arguments.host}]" if ":" in arguments.host else arguments.host
    address = f"http://{host}:{listener.getsockname()[1]}/"
    print(f"serving {len(served)} source{'s' if len(served) != 1 else ''} on {address}", flush=True)
    if token is not None:
        print(f"open {address}?token={token} once; the browser then keeps the token in a cookie", flush=True)
    if arguments.allow_answers:
        print(f"answers from the pages are on: runs of {arguments.graph} go on from there", flush=True)
    server = uvicorn.Server(uvicorn.Config(make_app(settings), log_level="warning", lifespan="off"))
    server.run(sockets=[listener])
    return 0


def _listen(host: str, port: int) -> socket.socket:
    """A listening socket on host:port, or the reason there cannot be one."""
    if not 0 <= port <= 65535:
        raise RuntimeFailure(f"cannot listen on {host}:{port}: a port is a number from 0 to 65535")
    try:
        family = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)[0][0]
        listener = socket.socket(family, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((host, port))
        listener.listen(128)
    except OSError as error:
        raise RuntimeFailure(f"cannot listen on {host}:{port}: {error.strerror or error}") from error
    return listener


def _shown(store: str, run: str | None) -> str:
    """A store as messages name it: a PostgreSQL URL without its password, with the run."""
    if "://" not in store:
        return store
    url, _, named = store.partition("#")
    scheme, _, rest = url.partition("://")
    login, at, place = rest.rpartition("@")
    user = login.partition(":")[0]
    return f"{scheme}://{user}{at}{place}#{run or named}"


def _submit(arguments: argparse.Namespace) -> int:
    update = None if arguments.update is None else _json_argument(arguments.update, "--update")
    if update is not None and not isinstance(update, dict):
        raise RuntimeFailure("--update must be a JSON object of channel to value")
    location = submit(
        arguments.graph,
        arguments.store,
        run_id=arguments.run,
        update=update,
        author=arguments.author,
        audit_key=_key(arguments),
    )
    print(f"queued {location}")
    return 0


def _worker(arguments: argparse.Namespace) -> int:
    stop = threading.Event()

    def stopping(signum: int, frame: object) -> None:
        stop.set()

    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, stopping)
    report = work(
        arguments.store,
        concurrency=arguments.concurrency,
        lease_seconds=arguments.lease,
        poll=arguments.poll,
        stop=stop,
        until_idle=arguments.until_idle,
        executor=arguments.executor,
        workers=arguments.workers,
        audit_key=_key(arguments),
    )
    done = ", ".join(f"{len(names)} {how}" for how, names in sorted(report.ended.items())) or "no runs"
    print(f"worker done: {done}")
    return 0


def _runs(arguments: argparse.Namespace) -> int:
    rows = runs(arguments.store)
    table = [("RUN", "STATUS", "SUPERSTEPS", "WORKER", "LEASE UNTIL", "UPDATED")]
    for row in rows:
        state = row.state + (" (lease expired)" if row.state == "running" and row.lease_expired else "")
        until = row.lease_until.isoformat(timespec="seconds") if row.lease_until else "-"
        table.append(
            (row.name, state, str(row.supersteps), row.worker or "-", until, row.updated.isoformat(timespec="seconds"))
        )
    widths = [max(len(line[column]) for line in table) for column in range(len(table[0]))]
    for line in table:
        print("  ".join(cell.ljust(width) for cell, width in zip(line, widths, strict=True)).rstrip())
    for row in rows:
        if row.state == "failed" and row.error:
            print(f"  {row.name} failed: {_json(row.error)[1:-1]}")
    counts: dict[str, int] = {}
    for row in rows:
        counts[row.state] = counts.get(row.state, 0) + 1
    print(
        f"{len(rows)} runs" + (": " + ", ".join(f"{n} {state}" for state, n in sorted(counts.items())) if rows else "")
    )
    return 0


def _add_run_options(command: argparse.ArgumentParser) -> None:
    command.add_argument("graph", metavar="GRAPH.py")
    command.add_argument(
        "--store",
        required=True,
        metavar="STORE",
        help="run directory, an SQLite file ending in .sqlite/.sqlite3/.db, or a PostgreSQL URL with --run",
    )
    _add_run_name(command)
    command.add_argument("--executor", choices=EXECUTORS, default="threads")
    command.add_argument(
        "--workers", type=int, metavar="N", help="threads (or Ray CPUs of a local cluster), and async nodes at once"
    )
    command.add_argument("--ray-address", metavar="ADDRESS", help="an existing Ray cluster (default: a local one)")
    command.add_argument("--max-supersteps", type=int, metavar="N", help="stop after N supersteps")
    command.add_argument("--quiet", action="store_true", help="no progress output")
    watching = command.add_mutually_exclusive_group()
    watching.add_argument(
        "--follow", action="store_true", help="print a line per superstep and per node as they happen"
    )
    watching.add_argument(
        "--events",
        choices=["jsonl"],
        help="print every event as a JSON object per line as it happens (the summary goes to stderr)",
    )
    command.add_argument(
        "--allow-changed-code", action="store_true", help="go on although nodes that ran changed (recorded in the log)"
    )
    _add_key_option(command)


def _add_run_name(command: argparse.ArgumentParser, flag: str = "--run") -> None:
    command.add_argument(
        flag,
        metavar="NAME",
        help="the run in a PostgreSQL store (postgresql://user:password@host/db), which holds many; or URL#NAME",
    )


def _add_key_option(command: argparse.ArgumentParser) -> None:
    command.add_argument(
        "--audit-key-file", metavar="FILE", help="the audit key of a keyed store (default: ZELK_AUDIT_KEY if set)"
    )


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog="python -m zelk_runtime", description="Run, verify and inspect zelk graphs.")
    commands = top.add_subparsers(dest="command", required=True)

    run_command = commands.add_parser(
        "run",
        help="run a graph, or continue the run its store holds",
        description="Run the graph defined in GRAPH.py (a module-level `graph` or `build_graph()`); "
        "a store that already holds its run is verified and continued. A run waiting at an interrupt "
        "stays there: use resume.",
    )
    _add_run_options(run_command)
    run_command.set_defaults(action=_run)

    resume_command = commands.add_parser(
        "resume",
        help="continue a run that waits at an interrupt",
        description="Answer the nodes that wait at interrupt(), fold an update as a superstep of its own, "
        "and continue the run.",
    )
    _add_run_options(resume_command)
    resume_command.add_argument(
        "--answer", action="append", metavar="NODE=JSON", help="the value NODE's interrupt() call returns (repeatable)"
    )
    resume_command.add_argument("--update", metavar="JSON", help="a JSON object of channel to value, folded first")
    resume_command.add_argument("--author", default="human", metavar="NAME", help="who answers (default: human)")
    resume_command.set_defaults(action=_resume)

    verify_command = commands.add_parser(
        "verify",
        help="check a store's audit log and checkpoints",
        description="Verify the audit chain (tags and head record of a keyed log) and decode every checkpoint.",
    )
    verify_command.add_argument("store", metavar="STORE")
    _add_run_name(verify_command)
    verify_command.add_argument(
        "--head", metavar="COUNT:HASH", help="refuse a log that does not end at this head (recorded elsewhere)"
    )
    _add_key_option(verify_command)
    verify_command.set_defaults(action=_verify)

    show_command = commands.add_parser(
        "show",
        help="show a stored run, or the state after one superstep",
        description="Show each superstep of a stored run (its nodes, routes, answers), or the state after superstep N.",
    )
    show_command.add_argument("store", metavar="STORE")
    _add_run_name(show_command)
    show_command.add_argument("--superstep", type=int, metavar="N")
    _add_key_option(show_command)
    show_command.set_defaults(action=_show)

    fork_command = commands.add_parser(
        "fork",
        help="start a new store from the state after a superstep",
        description="Make a new store whose run starts from the state after superstep N of STORE; "
        "its manifest names the parent and the parent's link hash there.",
    )
    fork_command.add_argument("store", metavar="STORE")
    _add_run_name(fork_command)
    fork_command.add_argument("--superstep", type=int, required=True, metavar="N")
    fork_command.add_argument("--into", required=True, metavar="NEW")
    fork_command.add_argument("--into-run", metavar="NAME", help="the new run's name, in a PostgreSQL store")
    _add_key_option(fork_command)
    fork_command.set_defaults(action=_fork)

    draw_command = commands.add_parser(
        "draw",
        help="draw a graph, or what a stored run did, as Mermaid text or SVG",
        description="Print the graph of GRAPH.py, or of the store given by --store, as Mermaid flowchart text, or "
        "write it as SVG with --svg. With --store, what ran is coloured (how often, in which supersteps, for how "
        "long) and the node the run waits at is marked; GRAPH.py, given too, adds its interrupt points.",
    )
    draw_command.add_argument("graph", metavar="GRAPH.py", nargs="?")
    draw_command.add_argument("--store", metavar="STORE", help="a stored run to draw, with what it did")
    _add_run_name(draw_command)
    draw_command.add_argument("--svg", metavar="FILE", help="write SVG to FILE instead of printing Mermaid text")
    _add_key_option(draw_command)
    draw_command.set_defaults(action=_draw)

    serve_command = commands.add_parser(
        "serve",
        help="show stored runs as web pages",
        description="Serve the runs of run directories, SQLite stores and folders of them as web pages: the "
        "runs, and for each its graph, timeline, states, differences, audit log and what it waits for; a running "
        "run's page follows it. Read-only unless --graph and --allow-answers are given. Needs the extra [ui].",
    )
    serve_command.add_argument(
        "stores", nargs="+", metavar="STORE", help="a store, a folder of stores, or a PostgreSQL URL (its runs)"
    )
    serve_command.add_argument("--host", default="127.0.0.1", help="address to listen on (default: 127.0.0.1)")
    serve_command.add_argument("--port", type=int, default=8765, help="port to listen on (default: 8765)")
    serve_command.add_argument(
        "--token", metavar="TOKEN", help="required of every visitor (default: ZELK_UI_TOKEN); needed off loopback"
    )
    serve_command.add_argument(
        "--graph", metavar="GRAPH.py", help="the runs' graph: adds its interrupt points, and is what answers run"
    )
    serve_command.add_argument(
        "--allow-answers",
        action="store_true",
        help="let the pages answer waiting runs and update states (which resumes them); needs --graph",
    )
    _add_key_option(serve_command)
    serve_command.set_defaults(action=_serve)

    submit_command = commands.add_parser(
        "submit",
        help="queue a run of a graph in a PostgreSQL store, for workers to run",
        description="Make a run of GRAPH.py in the PostgreSQL store (its initial state, an --update folded as an "
        "audited superstep) and queue it; `worker` processes that see GRAPH.py at the same path run it.",
    )
    submit_command.add_argument("graph", metavar="GRAPH.py")
    submit_command.add_argument("--store", required=True, metavar="URL", help="postgresql://user:password@host/db")
    _add_run_name(submit_command)
    submit_command.add_argument("--update", metavar="JSON", help="a JSON object of channel to value, folded first")
    submit_command.add_argument("--author", default="submit", metavar="NAME", help="who gave the update")
    _add_key_option(submit_command)
    submit_command.set_defaults(action=_submit)

    worker_command = commands.add_parser(
        "worker",
        help="run the queued runs of a PostgreSQL store",
        description="Claim runs submitted to the store (or whose worker's lease ran out), run them superstep by "
        "superstep under a lease, and give them up when they finish, wait at an interrupt or fail. SIGTERM or "
        "Ctrl-C stops it after the event each run is at; its runs go back to the queue.",
    )
    worker_command.add_argument("--store", required=True, metavar="URL", help="postgresql://user:password@host/db")
    worker_command.add_argument("--concurrency", type=int, default=1, metavar="N", help="runs at once (default 1)")
    worker_command.add_argument(
        "--lease", type=float, default=30.0, metavar="SECONDS", help="lease length, renewed every third (default 30)"
    )
    worker_command.add_argument("--poll", type=float, default=0.5, metavar="SECONDS", help="queue poll interval")
    worker_command.add_argument(
        "--until-idle", action="store_true", help="exit once no submitted run is queued or running"
    )
    worker_command.add_argument("--executor", choices=EXECUTORS, default="threads")
    worker_command.add_argument("--workers", type=int, metavar="N", help="threads (or Ray CPUs) per run")
    _add_key_option(worker_command)
    worker_command.set_defaults(action=_worker)

    runs_command = commands.add_parser(
        "runs",
        help="list the runs of a PostgreSQL store",
        description="List the runs a PostgreSQL store holds: status, supersteps committed, the worker holding each.",
    )
    runs_command.add_argument("store", metavar="URL")
    runs_command.set_defaults(action=_runs)
    return top


def main(argv: Sequence[str] | None = None) -> int:
    arguments = parser().parse_args(argv)
    try:
        code: int = arguments.action(arguments)
        sys.stdout.flush()
        return code
    except NodeError as error:
        print(f"error: {error}", file=sys.stderr)
        print(error.tracebacks(), file=sys.stderr)
        return 1
    except RuntimeFailure as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        # The reader went away (`show | head`): stop quietly, and keep the interpreter
        # from complaining when it flushes stdout at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0
