#!/bin/sh
# One whole process from start to its first answer: sends a ping frame on standard
# input, then end of input. Pair it with the baseline in a whole-process timer:
#   bench/startup.sh build/daemon/zerav-daemon
#   bench/startup.sh build/bench/min_echo
# The daemon runs without configuration in an empty temporary home.
set -eu
bin=$1
home=${ZERAV_BENCH_HOME:-/tmp/zerav-bench-home}
mkdir -p "$home"
# 24-byte body {"type":"ping","id":"a"} behind its little-endian length.
printf '\030\000\000\000{"type":"ping","id":"a"}' | HOME=$home NO_COLOR=1 "$bin" 2>/dev/null | head -c 28 >/dev/null
