#!/usr/bin/env bash
# Installs the project into a scratch prefix, builds a user's agent library
# against the installed package, and runs it in the installed host.
set -euo pipefail
build=$1
src=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$src/consumer" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/consumer" >/dev/null

out=$("$work/prefix/bin/vemo" --no-transport --run-for 0.5 --load "$work/consumer/libgreeter.so" \
  --agent "g1 Example.Greeter world" --agent "r1 Torvane.SampleAgent3 first=true next=r1 block=100" \
  2>"$work/err")
echo "$out"
grep -qx 'g1 says hello to world' <<<"$out" || { echo "greeter did not run"; cat "$work/err"; exit 1; }
grep -qx 'Starting agent: r1' <<<"$out" || { echo "installed ring agent did not run"; cat "$work/err"; exit 1; }
echo "install test passed"
