"""Prints the model directory that build_models.py would print for a list
of processors when it holds whole bundles of them already, judged as the
builder judges them, and builds nothing:

    <torch-python> tools/models/built_models.py [--processors LIST] [--cache DIR]

Where a bundle is missing or damaged, or the cache cannot be read, it ends
with status 3 and says nothing: that is the builder's to build, repair or
say. tools/main.sh asks it first, so that a warm run starts the annotation
at once.
"""

from __future__ import annotations

import pathlib
import sys

import build_models
from build_models import DEFAULT_CACHE, PROCESSORS, built

NOT_BUILT = 3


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
