"""Set-up skips an environment's checks while nothing changed since they
last passed, and stays as strict: a package uninstalled with pip, a
torch of another version put in place of the pinned one, an environment's
interpreter removed, each is noticed by the next set-up and dealt with as
always (installed again, refused with the same line, made again).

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

from conftest import CACHE, run_child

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


def unchanged(env):
    """Set-up run again with nothing changed: silent and successful."""
    assert set_up(env) == (0, "")


def test_a_package_uninstalled_from_each_environment_is_installed_again(own_cache):
    cache, env = own_cache
    unchanged(env)
    for venv, package in [("venv-torch", "networkx"), ("venv-py312", "conllu")]:
        python = str(cache / venv / "bin" / "python")
        subprocess.run([python, "-m", "pip", "uninstall", "-y", "-q", package], check=True,
                       capture_output=True)
        code, err = set_up(env)
        assert code == 0 and re.match(rf"\[setup\] installing .*{package}.* into "
                                      rf"{re.escape(str(cache / venv))}\n", err), err
        subprocess.run([python, "-c", f"import {package}"], check=True)
    # Checked again after the install, then unchanged once more.
    assert set_up(env) == (0, "")
    unchanged(env)


def test_a_torch_of_another_version_in_place_is_refused(own_cache):
    cache, env = own_cache
    unchanged(env)
    venv = cache / "venv-torch"
    site = site_packages(venv)
    # Its version file and its distribution's, as another release's would be.
    info = next(site.glob("torch-2.13.0+cpu.dist-info"))
    moved = info.with_name("torch-2.14.0+cpu.dist-info")
    info.rename(moved)
    for path, old, new in [(site / "torch" / "version.py", "2.13.0", "2.14.0"),
                           (moved / "METADATA", "Version: 2.13.0", "Version: 2.14.0")]:
        text = path.read_text()
        assert old in text
        path.unlink()  # a hard link to the shared environment's file
        path.write_text(text.replace(old, new))
    provide = ("set PIP_FIND_LINKS to a folder holding its wheel "
               "(torch-2.13.0+cpu-cp311-*.whl) or PIP_EXTRA_INDEX_URL to an index that serves it")
    refusal = (f"[setup] refusing to go on: torch 2.14.0+cpu found, 2.13.0 (CPU) is required: "
               f"remove {venv} and run set-up again, which installs torch 2.13.0+cpu; where "
               f"pip's sources lack it, {provide}\n")
    assert set_up(env) == (1, refusal)
    assert set_up(env) == (1, refusal)  # and again: a refusal is never recorded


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
