#!/usr/bin/env bash
# Shows the daemon at work without a browser or a cloud account: builds it with its
# tools, starts the offline local engine on a free port, and runs the demo
# conversation (redact, streamed restore, conversation vault, a DOCX and a PDF
# redacted and read back) through one daemon process in a throw-away HOME.
set -euo pipefail
export LC_NUMERIC=C  # a decimal point in the timings below

started=${EPOCHREALTIME:-$(date +%s)}
cd "$(dirname "$0")/.."
build=${ZERAV_DEMO_BUILD_DIR:-build}

scripts/setup.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" zerav-daemon zerav-local-engine zerav-client

work=$(mktemp -d)
engine_pid=
cleanup() {
  if [[ -n $engine_pid ]]; then
    kill "$engine_pid" 2>/dev/null || true
    wait "$engine_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

api_key=$(od -An -tx1 -N24 /dev/urandom | tr -d ' \n')
ZERAV_LOCAL_ENGINE_API_KEY=$api_key "$build/tools/zerav-local-engine" --port 0 >"$work/engine.out" &
engine_pid=$!

line=
for _ in $(seq 1 200); do
  line=$(head -n 1 "$work/engine.out" 2>/dev/null || true)
  [[ $line == "listening on "* ]] && break
  kill -0 "$engine_pid" 2>/dev/null || { echo "demo: the local engine did not start" >&2; exit 1; }
  sleep 0.05
done
[[ $line == "listening on "* ]] || { echo "demo: the local engine did not report its port" >&2; exit 1; }
port=${line##*:}

# The daemon sees only what a browser-started daemon would, plus the engine settings.
mkdir "$work/home"
unset ZERAV_CONFIG ZERAV_CLOUD_API_KEY_FILE ZERAV_CLOUD_TIMEOUT_MS ZERAV_CLOUD_MIN_CONFIDENCE \
  ZERAV_CONVERSATION_VAULT ZERAV_CONVERSATION_VAULT_KEY_FILE ZERAV_DAEMON
export HOME="$work/home" NO_COLOR=1
export ZERAV_ENGINE_BACKEND=cloud_operation
export ZERAV_CLOUD_ENDPOINT="http://127.0.0.1:$port/v1/chat/completions"
export ZERAV_CLOUD_MODEL=zerav-local
export ZERAV_CLOUD_API_KEY=$api_key

echo "local engine on port $port; daemon log in $work/daemon.log while the demo runs"
status=0
"$build/tools/zerav-client" --daemon "$build/daemon/zerav-daemon" demo 2>"$work/daemon.log" || status=$?
if ((status != 0)); then
  echo >&2
  echo "demo: failed (status $status); the daemon's log and the client's messages:" >&2
  cat "$work/daemon.log" >&2
  exit "$status"
fi
echo
echo "vault written to \$HOME/.zerav/conversation-vault.enc: $(wc -c <"$HOME/.zerav/conversation-vault.enc") bytes, encrypted"

ended=${EPOCHREALTIME:-$(date +%s)}
awk -v a="$started" -v b="$ended" 'BEGIN { printf "wall time: %.2f s\n", b - a }'
