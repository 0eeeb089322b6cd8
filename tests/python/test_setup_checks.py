"""Set-up skips an environment's checks while nothing changed since they
last passed, and stays as strict: a package uninstalled with pip, even while
set-up checked, a torch of another version put in place of the pinned one,
an environment's interpreter removed, each is noticed by the next set-up and
dealt with as always (installed again, refused with the same line, made
again). A torch that is damaged, or whose version file and distribution's
metadata disagree, is refused in one line of set-up's.

Each test works on its own cache: copies of the shared environments whose
package files are hard links to theirs. Nothing here writes into a linked
file: pip replaces or unlinks files, a file changed here is removed first
and written anew, and what making an environment again rewrites in place
(its bin/ folder, pyvenv.cfg) is copied whole."""

import os
import pathlib
import re
import shutil
import subprocess

import pytest

from conftest import CACHE, rewrite, run_child

SETUP = pathlib.Path(__file__).resolve().parents[2] / "tools" / "setup.sh"
ENVIRONMENTS = ("venv-torch", "venv-py312")


@pytest.fixture
def own_cache(tmp_path):
    """A cache of this test's own, holding linked copies of both
    environments, set up once; with the environment to run set-up in."""
    if not all((CACHE / name / "bin" / "python").exists() for name in ENVIRONMENTS):
        pytest.skip(f"set-up's environments are not in {CACHE}")
    cache = tmp_path / "cache"
    cache.mkdir()
    for name in ENVIRONMENTS:
        subprocess.run(["cp", "-al", str(CACHE / name), str(cache / name)], check=True)
        # `python -m venv` writes these through: they would be the shared
        # environment's files too, and point there at this test's folder.
        shutil.rmtree(cache / name / "bin")
        (cache / name / "pyvenv.cfg").unlink()
        shutil.copytree(CACHE / name / "bin", cache / name / "bin", symlinks=True)
        shutil.copy2(CACHE / name / "pyvenv.cfg", cache / name / "pyvenv.cfg")
    env = {**os.environ, "VELMORA_CACHE": str(cache)}
    code, out, err = run_child(["bash", str(SETUP)], env, 300)
    assert (code, err) == (0, ""), err
    return cache, env


def set_up(env, timeout=300):
    code, out, err = run_child(["bash", str(SETUP)], env, timeout)
    return code, err


def site_packages(venv):
    return next(venv.glob("lib/python3*/site-packages"))


def remedy(venv):
    """What every refusal of a torch says to do."""
    return (f"remove {venv} and run set-up again, which installs torch 2.13.0+cpu; where pip's "
            "sources lack it, set PIP_FIND_LINKS to a folder holding its wheel "
            "(torch-2.13.0+cpu-cp311-*.whl) or PIP_EXTRA_INDEX_URL to an index that serves it")


def unchanged(env):
    """Set-up run again with nothing changed: silent and successful."""
    assert set_up(env) == (0, "")


def test_a_package_uninstalled_from_each_environment_is_installed_again(own_cache):
    cache, env = own_cache
    unchanged(env)
    # Numpy, missing beside a torch that is there, is installed alone.
    for venv, package, installing in [
            ("venv-torch", "networkx", "tokenizers, sentencepiece, protobuf and networkx"),
            ("venv-torch", "numpy", "numpy"),
            ("venv-py312", "conllu", "nanobind, pytest, pytest-xdist, conllu, udtools, "
             "tokenizers, sentencepiece and numpy")]:
        python = str(cache / venv / "bin" / "python")
        subprocess.run([python, "-m", "pip", "uninstall", "-y", "-q", package], check=True,
                       capture_output=True)
        code, err = set_up(env)  # pip's own words may follow
        assert code == 0 and err.startswith(f"[setup] installing {installing} into "
                                            f"{cache / venv}\n"), err
        subprocess.run([python, "-c", f"import {package}"], check=True)
    # Checked again after the install, then unchanged once more.
    assert set_up(env) == (0, "")
    unchanged(env)


def remove_at_exit(venv, package, flag, word, away):
    """A .pth file in venv's site-packages that moves `package` and its
    distribution's folder to the folder `away` when the interpreter started as
    `python FLAG ...WORD... ...` ends, as `pip uninstall` would. Once: `away`
    is made then, outside the environment, so nothing else in it changes."""
    hook = f"""def move():
    import glob, os
    args = open("/proc/self/cmdline", "rb").read().split(b"\\0")
    if (args[1:2] != [{flag.encode()!r}] or {word.encode()!r} not in args[2]
            or os.path.exists({str(away)!r})):
        return
    os.mkdir({str(away)!r})
    for path in glob.glob({str(site_packages(venv))!r} + "/{package}*"):
        os.rename(path, os.path.join({str(away)!r}, os.path.basename(path)))
import atexit
atexit.register(move)
"""
    (site_packages(venv) / "velmora_test_hook.pth").write_text(f"import os; exec({hook!r}, {{}})\n")


def test_a_package_removed_while_set_up_checks_is_installed_by_the_next(own_cache, tmp_path):
    # Each package goes as the interpreter that checked last ends: for the
    # torch environment, the version check (`python - VENV ...`), after the
    # import of networkx was checked; for the other, its one check.
    cache, env = own_cache
    for venv, package, flag, word in [("venv-torch", "networkx", "-", str(cache / "venv-torch")),
                                      ("venv-py312", "conllu", "-c", "nanobind")]:
        away = tmp_path / f"away-{package}"
        remove_at_exit(cache / venv, package, flag, word, away)
        python = str(cache / venv / "bin" / "python")
        assert set_up(env) == (0, "")
        assert (away / package).is_dir()  # the hook moved it, after the check
        assert subprocess.run([python, "-c", f"import {package}"],
                              capture_output=True).returncode != 0
        code, err = set_up(env)
        assert code == 0 and re.match(rf"\[setup\] installing .*{package}.* into "
                                      rf"{re.escape(str(cache / venv))}\n", err), err
        subprocess.run([python, "-c", f"import {package}"], check=True)


@pytest.mark.long
def test_a_torch_of_another_version_in_place_is_refused(own_cache):
    cache, env = own_cache
    unchanged(env)
    venv = cache / "venv-torch"
    site = site_packages(venv)
    # Its version file and its distribution's metadata, as another release's
    # would be, both (a torch of another version) or each alone (a torch at
    # odds with the metadata the fixture and model caches are keyed on).
    info = next(site.glob("torch-2.13.0+cpu.dist-info"))
    files = {"version.py": (site / "torch" / "version.py", "2.13.0"),
             "METADATA": (info / "METADATA", "Version: 2.13.0")}
    texts = {name: path.read_text() for name, (path, old) in files.items()}
    assert all(old in texts[name] for name, (path, old) in files.items())
    for changed, why in [
            ({"version.py", "METADATA"}, "torch 2.14.0+cpu found, 2.13.0 (CPU) is required"),
            ({"version.py"}, "torch 2.14.0+cpu found, but its distribution's metadata says "
             "2.13.0+cpu"),
            ({"METADATA"}, "torch 2.13.0+cpu found, but its distribution's metadata says "
             "2.14.0+cpu")]:
        for name, (path, old) in files.items():
            new = old.replace("2.13.0", "2.14.0") if name in changed else old
            rewrite(path, texts[name].replace(old, new))
        refusal = f"[setup] refusing to go on: {why}: {remedy(venv)}\n"
        assert set_up(env) == (1, refusal), changed
        assert set_up(env) == (1, refusal)  # and again: a refusal is never recorded


def test_a_damaged_torch_is_refused_in_one_line(own_cache, tmp_path):
    # A module of torch's moved away; then one that kills its interpreter,
    # and one that ends it with a status of its own. Pip's sources, and the
    # CPU index in PyTorch's stead, are an empty local index with no
    # find-links: a torch that is there is not installed again, and the one
    # line says what is wrong with it, not that the sources lack its wheel.
    cache, env = own_cache
    venv = cache / "venv-torch"
    (tmp_path / "index").mkdir()
    env = {key: value for key, value in env.items() if not key.startswith("PIP_")}
    env.update(PIP_CONFIG_FILE=os.devnull, PIP_INDEX_URL=(tmp_path / "index").as_uri(),
               VELMORA_TORCH_CPU_INDEX=(tmp_path / "index").as_uri())
    module = site_packages(venv) / "torch" / "nn" / "modules" / "linear.py"
    module.rename(tmp_path / "linear.py")
    # Too deep for the state: the remedy the documents give.
    (venv / ".set-up-checked").unlink(missing_ok=True)
    for text, why in [
            (None, "ModuleNotFoundError: No module named 'torch.nn.modules.linear'"),
            ("import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n",
             "its interpreter was killed by SIGKILL"),
            ("import os\nos._exit(3)\n", "its interpreter ended with status 3")]:
        if text is not None:
            rewrite(module, text)
        assert set_up(env) == (1, f"[setup] refusing to go on: torch does not import ({why}): "
                               f"{remedy(venv)}\n")


def test_an_environment_whose_interpreter_was_removed_is_made_again(own_cache):
    cache, env = own_cache
    unchanged(env)
    for name in ENVIRONMENTS:
        venv = cache / name
        (venv / "bin" / "python").unlink()
        code, err = set_up(env)
        assert code == 0 and err.startswith(f"[setup] creating {venv} from "), err
        assert err.count("\n") == 1, err
        assert (venv / "bin" / "python").exists()
    unchanged(env)


def test_an_interpreter_that_no_longer_starts_is_found(own_cache):
    # A venv's interpreter replaced by one that fails: set-up goes on to
    # install into it, as it always did, and fails there.
    cache, env = own_cache
    unchanged(env)
    venv = cache / "venv-py312"
    python = venv / "bin" / "python"
    python.unlink()
    python.write_text("#!/bin/sh\nexit 1\n")
    python.chmod(0o755)
    code, err = set_up(env)
    assert code != 0 and err.startswith(f"[setup] installing nanobind, pytest, pytest-xdist, "
                                        f"conllu, udtools, tokenizers, sentencepiece and numpy "
                                        f"into {venv}\n"), err
    shutil.rmtree(venv)
