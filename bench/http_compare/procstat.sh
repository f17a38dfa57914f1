# Sourced by the HTTP load scripts: readings of processes and cores from /proc.
load() { cut -d' ' -f1-3 /proc/loadavg; }
hz="$(getconf CLK_TCK)"
# User plus system time of the given processes so far, in clock ticks.
ticks() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo "$t"; }
# Threads of the given processes together.
threads() { local n=0 p; for p in "$@"; do n=$((n + $(awk '/^Threads:/ {print $2}' "/proc/$p/status"))); done; echo "$n"; }
# A member of a process's status (VmRSS, VmHWM, Threads), its number alone.
field() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

# The cores of a taskset list, one a line.
cores() { tr ',' '\n' <<< "$1" | awk -F- '{for (c = $1; c <= (NF == 2 ? $2 : $1); c++) print c}'; }
# Busy and total clock ticks of the given cores so far (steal counted as neither).
corestat() {
  local c
  for c in $(cores "$1"); do awk -v c="cpu$c" '$1 == c {print $2 + $3 + $4 + $7 + $8, $2 + $3 + $4 + $5 + $6 + $7 + $8}' /proc/stat; done |
    awk '{b += $1; t += $2} END {print b, t}'
}
# Busy share between two corestat readings.
share() { awk -v a="$1" -v b="$2" 'BEGIN {split(a, x, " "); split(b, y, " "); t = y[2] - x[2]; printf "%.0f%%", (t > 0 ? 100 * (y[1] - x[1]) / t : 0)}'; }
