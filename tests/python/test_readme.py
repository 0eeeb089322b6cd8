"""The README's quick start, run as a user runs it, over fixture bundles; and the
links of the README and of docs/, which must lead to a page and a heading."""

import os
import pathlib
import re
import subprocess
import sys

from conftest import ALL_BUNDLES

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"


def section(text, heading):
    return text.split(f"\n## {heading}\n", 1)[1].split("\n## ", 1)[0]


def fenced(text, language):
    return re.findall(rf"^```{language}\n(.*?)^```$", text, re.S | re.M)


def test_readme_quick_start_runs_as_written(model_dir, tmp_path):
    quick_start = section(README.read_text(encoding="utf-8"), "Quick start")
    [shell] = fenced(quick_start, "sh")
    [code] = fenced(quick_start, "python")
    # The builder is asked for the bundles of the pipeline the code builds.
    processors = re.search(r"--processors ([a-z,]+)\)", shell)[1]
    assert f'Pipeline("en", "{processors}"' in code
    script = re.search(r"python (\S+\.py)\n", shell)[1]
    assert f"`{script}` holds" in quick_start
    models = model_dir({name: ALL_BUNDLES[name] for name in processors.split(",")})
    (tmp_path / script).write_text(code, encoding="utf-8")

    run = subprocess.run([sys.executable, script], cwd=tmp_path, capture_output=True, text=True,
                         env={**os.environ, "MODEL_DIR": str(models)}, timeout=600)
    assert (run.returncode, run.stderr) == (0, "")
    # What the page says the last print shows is what it shows.
    said = re.search(r"print\(error\)  # (.*)\n", code)[1]
    assert run.stdout.splitlines()[-1] == said
    assert "\n1\t" in run.stdout  # the CoNLL-U


def slug(heading):
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def test_readme_and_docs_links_lead_somewhere():
    pages = [README, *sorted((ROOT / "docs").glob("*.md"))]
    from_readme = set()
    for page in pages:
        for target, anchor in re.findall(r"\]\(([^)#\s]*)(?:#([^)\s]+))?\)", page.read_text()):
            if "://" in target:
                continue
            path = (page.parent / target).resolve() if target else page
            assert path.exists(), f"{page.name} links to {target}, which is not there"
            if anchor:
                headings = re.findall(r"^#+ (.*)$", path.read_text(), re.M)
                assert anchor in map(slug, headings), f"{page.name} links to {target}#{anchor}"
            if page == README:
                from_readme.add(path)
    assert set(pages[1:]) <= from_readme, "a page of docs/ that the README does not link"
