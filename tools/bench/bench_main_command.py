"""The warm main command beside the module doing the same annotation.

  python3 tools/bench/bench_main_command.py [--checkout DIR] [--rounds 5]
      [--text "The cat sat on the mat."]

Everything must be set up, built and its default bundles built already
(one `bash tools/main.sh` run does it); the first round, not counted, makes
sure of it. Each round times, in this order:
  - the command: `bash DIR/tools/main.sh TEXT`, standard output discarded;
  - the module: a fresh venv-py312 interpreter that imports _velmora,
    builds Pipeline('en', model_dir=...) over the directory the command
    annotates with, and prints to_conll() of TEXT;
  - the command's phases, each run alone as the command runs it: set-up
    (tools/setup.sh), the build (tools/build.sh, set-up included: the build
    alone is the difference), the model cache check
    (tools/models/built_models.py, where the checkout has it), the argument
    check and the model builder's cache check (which a warm command skips
    where the model cache check finds the bundles), and the annotation
    (tools/annotate.py as the command runs it).
The command and the module alternate, so that a drift of the machine's load
falls on both alike. Prints the median and the range of each, the ratio of
the medians, and the CPU model, the CPUs it ran on and the load average.
Run it under `taskset -c A,B` on two cores nothing else uses; every process
inherits that. It runs from any Python 3 and needs nothing installed: the
interpreters are the ones the checkout's set-up prints.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shlex
import statistics
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from machine import cpu_model  # noqa: E402

MODULE = """
import sys
import _velmora
pipeline = _velmora.Pipeline("en", model_dir=sys.argv[1])
print(pipeline.process(sys.argv[2]).to_conll())
"""
PROCESSORS = "tokenize,mwt,pos,lemma,depparse"


def timed(command, env=None, check=True):
    """Seconds `command` took, and its standard output."""
    start = time.perf_counter()
    done = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True)
    took = time.perf_counter() - start
    if check and done.returncode:
        sys.exit(f"bench_main_command: {shlex.join(map(str, command))} ended with "
                 f"{done.returncode}:\n{done.stderr}")
    return took, done.stdout


def settings(checkout):
    """What the checkout's build prints (VELMORA_PY and the others)."""
    out = timed(["bash", str(checkout / "tools" / "build.sh")])[1]
    found = {}
    for line in out.splitlines():
        name, _, value = line.partition("=")
        found[name] = shlex.split(value)[0] if value else ""
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--checkout", type=pathlib.Path, default=HERE.parents[1])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--text", default="The cat sat on the mat.")
    args = parser.parse_args()
    checkout = args.checkout.resolve()
    tools = checkout / "tools"
    main_sh = ["bash", str(tools / "main.sh"), args.text]
    timed(main_sh)  # warm: everything set up, built and cached
    found = settings(checkout)
    python, torch_python = found["VELMORA_PY"], found["VELMORA_TORCH_PY"]
    module_env = {**os.environ, "PYTHONPATH": str(pathlib.Path(found["VELMORA_BUILD"]) / "python")}
    models = timed([torch_python, str(tools / "models" / "build_models.py"), "--processors",
                    PROCESSORS])[1].strip()
    phases = {
        "set-up": ["bash", str(tools / "setup.sh")],
        "set-up and build": ["bash", str(tools / "build.sh")],
        "argument check": [python, str(tools / "annotate.py"), "--main-check", "--processors",
                           PROCESSORS, "--", args.text],
        "model builder's check": [torch_python, str(tools / "models" / "build_models.py"),
                                  "--processors", PROCESSORS],
        "annotation": [python, str(tools / "annotate.py"), "--main-model-dir", models,
                       "--processors", PROCESSORS, "--", args.text],
    }
    if (tools / "models" / "built_models.py").exists():
        phases["model cache check"] = [torch_python, str(tools / "models" / "built_models.py"),
                                       "--processors", PROCESSORS]
    times = {"command": [], "module": [], **{name: [] for name in phases}}
    for _ in range(args.rounds):
        times["command"].append(timed(main_sh)[0])
        times["module"].append(timed([python, "-c", MODULE, models, args.text], module_env)[0])
        for name, command in phases.items():
            times[name].append(timed(command, module_env if python in command else None)[0])
    print(f"checkout {checkout}, {args.rounds} rounds, text {args.text!r}")
    for name, values in times.items():
        print(f"  {name:24} median {statistics.median(values):6.3f} s  "
              f"({min(values):.3f} to {max(values):.3f})")
    build = [b - s for b, s in zip(times["set-up and build"], times["set-up"])]
    print(f"  {'build alone':24} median {statistics.median(build):6.3f} s")
    ratio = statistics.median(times["command"]) / statistics.median(times["module"])
    print(f"command / module: {ratio:.2f}")
    load = " ".join(f"{value:.2f}" for value in os.getloadavg())
    cpus = ",".join(map(str, sorted(os.sched_getaffinity(0))))
    print(f"CPU: {cpu_model()}; CPUs {cpus}; load average {load}")


if __name__ == "__main__":
    main()
