#!/usr/bin/env bash
# Soak: many updates against simulated modules that misbehave at random, with the check
# after the update on. Each run starts a fresh corvane-sim (one module, directly or
# behind a router) inside a private network namespace and updates it over TCP/IP or
# emulated USB (umockdev) with a fresh store; the run is killed if it outlives its bound.
# (The tool reaches modules over USB and TCP/IP only; serial links are the library's and
# the link server's.) Counts:
#   false successes  exit 0 without the module holding the file's code
#   silent failures  exit 1 without a message
#   hangs            killed at the bound; crashes: ended by a signal
#   peak RSS         of each run (first, largest, last), to show memory stays flat
# Usage: bench/soak_update.sh [runs] [seed]   (default 1000 runs; as root; SOAK_VERBOSE=1
# shows every run, SOAK_BOUND_SECONDS sets the bound, default 120; SOAK_TRANSPORTS the
# transports drawn from, default "tcp usb")
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/build/bin
runs=${1:-1000}
seed=${2:-$$}
bound=${SOAK_BOUND_SECONDS:-120}
transports=${SOAK_TRANSPORTS:-tcp usb}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

head -c 3000 /dev/urandom > "$work/loader.bin"
head -c 20000 /dev/urandom > "$work/fw1.bin"
head -c 700 /dev/urandom > "$work/fw2.bin"
"$bin/corvane-bird" pack -o "$work/u.bird" --build 777 --version 2.13.1 --model USBHub3p --serial 40F5849A \
  --loader "$work/loader.bin@0x20000000" --firmware "$work/fw1.bin@0x4000" \
  --firmware "$work/fw2.bin@0x9000" --stamp > /dev/null

# Faults a run may draw, one per run (the first, none, as often as any other).
faults=(
  ""
  "drop-reply = 5F01"
  "drop-reply = 5F03"
  "reply-delay = 300"
  "corrupt-sum = 1"
  "corrupt-sum = 1000000"
  "refuse-prepare = 2"
  "refuse-prepare = 9"
  "drop-after-data = 40"
  "after-load = reconnect"
  "after-load = deadbeef"
  "no-load-reply = yes"
  "noise = 512"
  "flood = 20"
  "chunk = 0"
  "chunk = 65535"
  "init-reply = 5"
  "no-write-reply = yes"
  "data-takes-nothing = yes"
  "after-reboot = old"
)

# The module got exactly the file's code: the loader, the first image with its stamp,
# the second image.
holds_file() {
  local d=$1 s=$2
  cmp -s "$work/loader.bin" "$d/$s-loader-1.bin" &&
    [ "$(stat -c %s "$d/$s-firmware-1.bin")" -eq $(($(stat -c %s "$work/fw1.bin") + 16)) ] &&
    cmp -s -n "$(stat -c %s "$work/fw1.bin")" "$work/fw1.bin" "$d/$s-firmware-1.bin" &&
    cmp -s "$work/fw2.bin" "$d/$s-firmware-2.bin"
}

soak() {
  RANDOM=$seed
  local false_ok=0 silent=0 hangs=0 crashes=0 ok=0 failed=0 first_rss="" max_rss=0 rss=0
  local -A per_mode=()
  local kinds=($transports)
  for i in $(seq "$runs"); do
    local fault=${faults[$((RANDOM % ${#faults[@]}))]}
    local routed=$((RANDOM % 4 == 0))
    local transport=${kinds[$((RANDOM % ${#kinds[@]}))]}
    local conf=$work/sim.conf dump=$work/dump store=$work/store on=""
    rm -rf "$dump" "$store"
    mkdir -p "$dump" "$store"
    [ "$transport" = tcp ] || on='tcp = no\nusb = yes\n'
    {
      printf 'bind = 10.9.0.2\ndiscovery = 10.9.0.2\ndump-dir = %s\n' "$dump"
      if [ "$routed" = 1 ]; then
        printf "[module]\nserial = D272031D\nmodel = 4\naddress = 4\n$on"
        printf '[module]\nserial = 40F5849A\nmodel = 13\naddress = 2\nrestart-ms = 100\non = D272031D\n'
      else
        printf "[module]\nserial = 40F5849A\nmodel = 13\naddress = 2\nrestart-ms = 100\n$on"
      fi
      [ -z "$fault" ] || printf '%s\n' "$fault"
    } > "$conf"
    local args=(-U -d 40F5849A -f "$work/u.bird")
    [ "$transport" = usb ] || args+=(-t TCP)
    [ "$routed" = 0 ] || args+=(-r D272031D)
    local mode="$transport $([ "$routed" = 1 ] && echo routed || echo direct)"
    per_mode[$mode]=$((${per_mode[$mode]:-0} + 1))
    local rc=0
    "$bin/corvane-sim" --config "$conf" -- /usr/bin/time -f %M -o "$work/rss" \
      timeout -s KILL "$bound" "$bin/Updater" -i "$store" "${args[@]}" \
      > "$work/out" 2> "$work/err" || rc=$?
    rss=$(tail -n 1 "$work/rss" 2> /dev/null || echo 0)
    [ -n "$first_rss" ] || first_rss=$rss
    [ "$rss" -le "$max_rss" ] || max_rss=$rss
    local what
    if [ "$rc" -eq 0 ]; then
      ok=$((ok + 1))
      if holds_file "$dump" 40F5849A; then what=ok; else what="FALSE SUCCESS"; false_ok=$((false_ok + 1)); fi
    elif [ "$rc" -eq 1 ]; then
      failed=$((failed + 1))
      # Only the tool's own lines count as its message, not the simulator's trace.
      if grep -qv '^corvane-sim' "$work/err"; then what=failed; else what="SILENT FAILURE"; silent=$((silent + 1)); fi
    elif [ "$rc" -eq 137 ]; then
      what=HANG
      hangs=$((hangs + 1))
    else
      what="ENDED BY SIGNAL OR STATUS $rc"
      crashes=$((crashes + 1))
    fi
    case $what in ok | failed) [ -z "${SOAK_VERBOSE:-}" ] || { echo "run $i: $what ($fault, $mode)"; tail -n 3 "$work/err"; } ;; *) {
      echo "run $i: $what (fault '${fault}', $mode)"
      tail -n 5 "$work/err"
    } >&2 ;; esac
  done
  local m modes=""
  for m in "${!per_mode[@]}"; do modes+="${modes:+, }$m ${per_mode[$m]}"; done
  echo "soak_update: $runs runs (seed $seed; $modes): $ok succeeded, $failed failed with a message;" \
    "false successes $false_ok, silent failures $silent, hangs $hangs, crashes $crashes;" \
    "peak RSS first ${first_rss} KiB, largest ${max_rss} KiB, last ${rss} KiB"
  [ $((false_ok + silent + hangs + crashes)) -eq 0 ]
}

export -f soak holds_file
export bin work runs seed bound transports
# Arrays do not cross into the namespace's shell: hand the list over line by line.
printf '%s\n' "${faults[@]}" > "$work/faults"
unshare -n /bin/bash -c 'ip link set lo up && ip link add v0 type veth peer name v1 &&
  ip addr add 10.9.0.1/24 dev v0 && ip addr add 10.9.0.2/24 dev v1 && ip link set v0 up &&
  ip link set v1 up && ip route add 224.0.0.0/4 dev v0 &&
  mapfile -t faults < "$work/faults" && soak'
