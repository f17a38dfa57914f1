# Sourced by the tests that run scripts/trial.sh (`source trial_rig.sh <kwo binary> <wallet chain
# template>`): kwo, template and repo set, a work folder to run in, `fail` (which shows the end of
# the trial node's log) and the trial node's stop on every exit path.
kwo="$(realpath "$1")"
template="$(realpath "$2")"
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
work="$(mktemp -d)"
fail() {
  echo "FAIL: $*" >&2
  [ -e "$work/trial/node.log" ] && { echo "--- node log (tail)" >&2; tail -n 30 "$work/trial/node.log" >&2; }
  exit 1
}
stop_node() {
  local pid
  pid="$(cat "$work/trial/node.pid" 2> /dev/null || true)"
  if [ -n "$pid" ] && kill -0 "$pid" 2> /dev/null; then
    kill "$pid"
    for ((i = 0; i < 100; i++)); do kill -0 "$pid" 2> /dev/null || return 0; sleep 0.2; done
    kill -9 "$pid" 2> /dev/null || true
  fi
}
trap 'stop_node; rm -rf "$work"' EXIT
cd "$work"
