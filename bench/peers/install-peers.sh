#!/usr/bin/env bash
# Installs the two peer runtimes used by the comparison benchmarks:
# Erlang/OTP (erlang-base has erl, erlc and escript) and CAF 0.17 headers/libs.
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  erlang-base libcaf-dev cmake ninja-build g++ pkg-config time
