#!/usr/bin/env bash
# Installs what the comparison benchmarks need that is missing: the two peer
# runtimes (Erlang/OTP from erlang-base: erl, erlc; CAF 0.17 headers and
# libraries from libcaf-dev) and gnuplot for the plot, as listed in
# bench/bench-packages.txt.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../../scripts/setup.sh" "$here/../bench-packages.txt"
