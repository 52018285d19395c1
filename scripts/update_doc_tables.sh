#!/usr/bin/env bash
# Puts the options and environment tables rendered from the program's own texts into README.md and
# docs/manual.md (between their "options table" and "environment table" markers):
#   scripts/update_doc_tables.sh [BUILD_DIR]      (default build)
# The app tests fail while a table differs from what the program prints.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target tw_doc_texts >/dev/null
for kind in options environment; do
  table=$("$build/tw_doc_texts" "$kind")
  marker=$([ "$kind" = options ] && echo "options table" || echo "environment table")
  for doc in README.md docs/manual.md; do
    grep -q "<!-- $marker: begin -->" "$doc" || continue
    TABLE="$table" MARKER="$marker" python3 - "$doc" <<'PY'
import os, sys
path = sys.argv[1]
text = open(path, encoding="utf-8").read()
begin = "<!-- %s: begin -->\n" % os.environ["MARKER"]
end = "<!-- %s: end -->" % os.environ["MARKER"]
head, rest = text.split(begin, 1)
_, tail = rest.split(end, 1)
open(path, "w", encoding="utf-8").write(head + begin + os.environ["TABLE"] + "\n" + end + tail)
PY
  done
done
