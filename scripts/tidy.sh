#!/usr/bin/env bash
# Runs clang-tidy-16 (the checks of .clang-tidy) on the project's own C++
# sources, with the compile commands of a configured build directory.
#
#   scripts/tidy.sh [-j N] BUILD_DIR              every source file
#   scripts/tidy.sh [-j N] --since BASE BUILD_DIR  the files changed since BASE
#
# The second form is what `make test` runs, with BASE = main: it reports
# what clang-tidy finds in the files changed on this branch (committed or
# not); a changed header is checked through the sources that include it.
# `make lint` runs the first. Exits non-zero on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
since=""
filter=""
while [ $# -gt 0 ]; do
  case "$1" in
    -j) jobs=$2; shift 2 ;;
    --since) since=$2; shift 2 ;;
    -*) echo "usage: $0 [-j N] [--since BASE] BUILD_DIR" >&2; exit 2 ;;
    *) break ;;
  esac
done
build=${1:?usage: $0 [-j N] [--since BASE] BUILD_DIR}
db="$build/compile_commands.json"
[ -f "$db" ] || { echo "tidy: no $db; configure $build first" >&2; exit 2; }

# Source files the build compiles, as paths relative to the tree; not those
# the build generates (the console's embedded page), which exist only once
# the build has run and are not ours to tidy.
mapfile -t compiled < <(/usr/bin/python3 - "$db" "$PWD" "$build" <<'PY'
import json, os, sys
root = sys.argv[2] + os.sep
generated = os.path.realpath(sys.argv[3]) + os.sep
for entry in json.load(open(sys.argv[1])):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if path.startswith(root) and not os.path.realpath(path).startswith(generated):
        print(path[len(root):])
PY
)

if [ -z "$since" ]; then
  files=("${compiled[@]}")
else
  if ! git rev-parse -q --verify "$since^{commit}" >/dev/null; then
    echo "tidy: no commit $since to compare with; nothing checked (make lint checks every file)" >&2
    exit 0
  fi
  # Changed on this branch: against where it left BASE, so that what BASE
  # gained since does not count.
  fork=$(git merge-base "$since" HEAD)
  mapfile -t changed < <({ git diff --name-only --diff-filter=d "$fork" -- '*.cpp' '*.h'
                           git ls-files --others --exclude-standard -- '*.cpp' '*.h'; } | sort -u)
  wanted=()
  # Findings count only in the changed files: a changed header is checked
  # through the sources that include it, without their own findings.
  filter=""
  for f in "${changed[@]}"; do
    filter+="${filter:+,}{\"name\":\"/$f\"}"
  done
  for f in "${changed[@]}"; do
    case "$f" in
      *.cpp) wanted+=("$f") ;;
      *.h)
        # Sources that include the header by its path below an include root.
        inc=${f#platform/include/}
        inc=${inc#platform/}
        inc=${inc#tests/}
        while IFS= read -r user; do wanted+=("$user"); done < <(git grep -l -F "\"$inc\"" -- '*.cpp' || true)
        ;;
    esac
  done
  files=()
  for f in "${wanted[@]}"; do
    for c in "${compiled[@]}"; do
      if [ "$f" = "$c" ]; then files+=("$f"); break; fi
    done
  done
  mapfile -t files < <(printf '%s\n' "${files[@]}" | sort -u | sed '/^$/d')
fi

if [ ${#files[@]} -eq 0 ]; then
  echo "tidy: no source files to check${since:+ changed since $since}"
  exit 0
fi
echo "tidy: clang-tidy-16 on ${#files[@]} files${since:+ changed since $since}"
# clang-tidy's own counts ("12 warnings generated.") are left out.
set +e
printf '%s\n' "${files[@]}" | xargs -P "$jobs" -n 1 clang-tidy-16 -p "$build" --quiet ${filter:+"--line-filter=[$filter]"} 2>&1 |
  grep -vE '^[0-9]+ warnings? (generated|treated as errors?)\.$|^Suppressed [0-9]+ warnings|^Use -(header-filter|system-headers)'
status=${PIPESTATUS[1]}
set -e
if [ "$status" -ne 0 ]; then
  echo "tidy: clang-tidy found problems (above); fix them, or mark a false finding" \
    "with // NOLINT(check-name): why" >&2
  exit 1
fi
