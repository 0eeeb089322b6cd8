"""A Ctrl-C during the import, an exit with a call still running in a daemon
thread (and exit functions that wait for it) and a fork while other threads
are inside calls: each ends as Python code expects, never with a signal, a
hang or a stray line. Every case runs in child processes with timeouts."""

import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import time

import pytest
from conftest import ALL_BUNDLES, DEFAULT_BUNDLES, run_child
from process_life_probe import FORKED_CALL, FORKED_DOCUMENT, slow_input, tagger_input

PROBE = pathlib.Path(__file__).with_name("process_life_probe.py")
TRIALS = 20

# Wherever the interrupt lands, the child says where and ends with 0: before
# the import began ("early"), in it (a KeyboardInterrupt, then an import
# that works), or once it had completed. The child takes Ctrl-C as Python
# does by default even when this run was started with SIGINT ignored (in the
# background of a shell without job control, say), as children inherit that.
IMPORT = r"""
import signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
stage = "early"
try:
    print("ready", flush=True)
    stage = "interrupted"
    import _velmora
    stage = "imported"
    signal.signal(signal.SIGINT, signal.SIG_IGN)
except KeyboardInterrupt:
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if "_velmora" in sys.modules:
        stage = "imported"
    else:
        # Nothing of the interrupted import is left to trip over.
        import _velmora
        try:
            _velmora.Pipeline("en", "tokenize", model_dir="/nonexistent")
        except _velmora.ModelBundleError:
            pass
print(stage, flush=True)
"""

# The interpreter's own way to lose an interrupt, module or not: one that
# lands in a weak-reference callback of the import system (its module locks'
# dictionary) is reported as ignored, and the import completes without it.
LOST_BY_THE_IMPORT_SYSTEM = re.compile(
    r"Exception ignored in: <[^\n]*>\n"
    r"Traceback \(most recent call last\):\n"
    r'(?:  File "<frozen importlib\._bootstrap(?:_external)?>", line \d+, in \w+\n'
    r"(?:    [^\n]*\n)*)+"
    r"KeyboardInterrupt: ?\n")


def interrupted_import(delay):
    # Unbuffered: a buffered readline could take the child's last line along
    # with the first, out of communicate()'s sight.
    child = subprocess.Popen([sys.executable, "-c", IMPORT], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, bufsize=0, start_new_session=True)
    try:
        assert child.stdout.readline() == b"ready\n"
        time.sleep(delay)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.communicate()
    return child.returncode, out.decode().strip(), err.decode()


def test_an_interrupted_import_raises_keyboard_interrupt_or_completes():
    # The import's duration as this machine runs it, from a whole one.
    start = time.monotonic()
    code, _, err = run_child([sys.executable, "-c", "import _velmora"], dict(os.environ), 120)
    assert code == 0, err
    duration = time.monotonic() - start
    # From the first moment to twice the whole run; then, however much
    # slower the machine has become meanwhile, at delays that double until
    # one comes after the import has completed (an import that never does
    # is killed, and fails the test).
    delays = [duration * k / 20 for k in range(40)]
    outcomes = []
    while delays:
        delay = delays.pop(0)
        code, out, err = interrupted_import(delay)
        assert code == 0 and out in ("early", "interrupted", "imported"), (delay, code, out, err)
        assert err == "" or (out == "imported" and LOST_BY_THE_IMPORT_SYSTEM.fullmatch(err)), \
            (delay, code, out, err)
        outcomes.append(out)
        if not delays and "imported" not in outcomes:
            delays.append(2 * delay)
    # The first delays land in the import, which starts as the child says it
    # is ready and lasts most of the whole run.
    assert "interrupted" in outcomes, outcomes


# The binding library runs Python code of its own while it sets up, and
# clears whatever error that code raises: an interrupt handled there, which an
# audit hook raises at the very moment, must still end the import.
INTERRUPT_IN_SETUP = r"""
import signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
raised = []

def interrupt(event, args):
    if event == "compile" and args[1] == "<internal>" and not raised:
        raised.append(True)
        signal.raise_signal(signal.SIGINT)

sys.addaudithook(interrupt)
try:
    import _velmora
    print("imported", raised)
except KeyboardInterrupt:
    import _velmora
    print("interrupted", raised, len(_velmora.processor_specs()))
"""


def test_an_interrupt_while_the_binding_library_sets_up_is_not_lost():
    code, out, err = run_child([sys.executable, "-c", INTERRUPT_IN_SETUP], dict(os.environ), 120)
    assert (code, out, err) == (0, "interrupted [True] 11\n", ""), (code, out, err)


def words_in(entries):
    return sum(len(words) for words in entries)


@pytest.fixture(scope="module")
def bundles(fixture_dir):
    for relative in ALL_BUNDLES.values():
        if not (fixture_dir / relative).is_dir():
            pytest.skip(f"fixture bundle missing: {fixture_dir / relative}")
    return json.dumps({name: str(fixture_dir / path) for name, path in ALL_BUNDLES.items()})


@pytest.mark.alone  # the process ends within 2 s of its exit
@pytest.mark.parametrize("form", ["document", "bulk", "text"])
def test_the_process_exits_at_once_while_a_daemon_thread_calls(form, bundles, model_dir):
    models = model_dir(DEFAULT_BUNDLES)
    env = dict(os.environ, OMP_NUM_THREADS="3")
    for trial in range(TRIALS):
        # The process's own status, not 0, which a lost one would give too.
        status = 3 + trial % 2
        code, out, err = run_child([sys.executable, str(PROBE), "exit", form, bundles,
                                    str(models), str(status)], env, 120)
        ended = time.monotonic()
        assert (code, err) == (status, ""), (trial, code, err[-3000:])
        leaving, called = out.split("\n", 1)
        assert ended - float(leaving) < 2.0, (trial, ended - float(leaving))
        # The exit's own thread still calls as usual.
        assert called == "called at exit\n", (trial, out)


@pytest.mark.long
@pytest.mark.parametrize("order", ["before", "after"])
def test_an_exit_function_joins_a_daemon_thread_inside_a_call(order, bundles):
    # Exit functions run while the interpreter is whole, whichever side of
    # the import they were registered on: the thread's call, sized to
    # outlast the main thread many times over, comes back, and a call made
    # there runs as usual.
    own = words_in(tagger_input(5))
    for trial in range(TRIALS):
        code, out, err = run_child([sys.executable, str(PROBE), "join", order, bundles],
                                   dict(os.environ, OMP_NUM_THREADS="2"), 120)
        assert (code, err) == (0, ""), (trial, code, err[-3000:])
        found = json.loads(out.splitlines()[0])
        assert (found["thread"], found["own"], found["after_exit"]) == \
            (words_in(slow_input(found["sentences"])), own, True), (trial, found)


@pytest.mark.parametrize("way", ["run", "clear"])
def test_exit_functions_run_or_dropped_early_leave_calls_and_the_exit_whole(way, bundles):
    # Python code that runs atexit's functions itself, or drops them, is not
    # the interpreter's exit: calls still come back, and the real exit still
    # ends at once with the process's status.
    code, out, err = run_child([sys.executable, str(PROBE), "early", "3", way, bundles],
                               dict(os.environ, OMP_NUM_THREADS="2"), 120)
    assert (code, out, err) == (3, "joined\n", ""), (code, out, err[-3000:])


# gcc 12's address sanitizer runtime does not hold its allocator's locks
# across fork: a child forked while other threads allocate can hang in it, in
# the interpreter's own after-fork code.
forks_beside_calls = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="gcc 12's address sanitizer runtime does not hold its allocator's locks across "
    "fork: a child forked while other threads allocate can hang in it")


@forks_beside_calls
@pytest.mark.parametrize("way", ["call", "wait"])
def test_a_forked_child_ending_with_sys_exit_reports_no_leak(way, bundles):
    # What the parent's other thread held lives on in the child, where that
    # thread is gone: not a leak of the module's.
    code, out, err = run_child([sys.executable, str(PROBE), "fork-exit", way, bundles,
                                str(TRIALS)], dict(os.environ, OMP_NUM_THREADS="2"), 600)
    assert (code, json.loads(out), err) == (0, [0] * TRIALS, ""), (code, out, err[-3000:])


@forks_beside_calls
def test_a_child_forked_during_calls_runs_or_refuses_at_once(bundles):
    code, out, err = run_child([sys.executable, str(PROBE), "fork", bundles, str(TRIALS)],
                               dict(os.environ, OMP_NUM_THREADS="3"), 900)
    assert code == 0, err[-3000:]
    children = json.loads(out)["children"]
    assert len(children) == TRIALS
    refused = 0
    for child in children:
        # A child that hangs is killed, with no report.
        assert child["status"] == 0 and child["report"], child
        report = child["report"]
        assert report["call"] in (["done", True], ["refused", FORKED_CALL]), report
        assert report["load"] == report["call"], report
        assert all(d[0] == "done" or d == ["refused", FORKED_DOCUMENT]
                   for d in report["documents"]), report
        refused += report["call"][0] == "refused"
    # Three threads calling without a pause: a fork nearly always meets one.
    assert refused > 0, children
