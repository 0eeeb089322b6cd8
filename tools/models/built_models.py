"""Prints the model directory that build_models.py would print for a list
of processors when it holds whole bundles of them already, judged as the
builder judges them (stamps, index, the -untagged directory and the one its
bundles link to), and builds nothing:

    <torch-python> tools/models/built_models.py [--processors LIST] [--cache DIR]

Where a bundle is missing or damaged, or the cache cannot be read, it ends
with status 3 and says nothing: that is the builder's to build, repair or
say. tools/main.sh asks it first, so that a warm run starts the annotation
at once; being a file of its own, it leaves the builder's cache key alone.
"""

from __future__ import annotations

import pathlib
import sys

import build_models
from build_models import DEFAULT_CACHE, PROCESSORS, processor_list, untagged_lemmas, whole

NOT_BUILT = 3


def built(cache=DEFAULT_CACHE, processors=PROCESSORS):
    """The directory model_dir() would return for `processors` with nothing
    to build, or None."""
    wanted = processor_list(processors)
    untagged = untagged_lemmas(processors)
    if untagged and built(cache, [p for p in wanted if p != "lemma"]) is None:
        return None
    name = build_models.cache_key() + ("-untagged" if untagged else "")
    target = pathlib.Path(cache) / "models" / name
    if not ((target / ".complete").exists() and whole(target, wanted)):
        return None
    (target / ".complete").touch()  # in use, as model_dir() marks it: not pruned
    return target


def main():
    parser = build_models.Parser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--processors", default=",".join(PROCESSORS))
    parser.add_argument("--cache", type=pathlib.Path, default=DEFAULT_CACHE)
    args = parser.parse_args()
    try:
        directory = built(args.cache, args.processors)
    except Exception:  # what cannot be read is the builder's to find and say
        directory = None
    if directory is None:
        sys.exit(NOT_BUILT)
    print(directory)


if __name__ == "__main__":
    main()
