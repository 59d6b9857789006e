#!/usr/bin/env bash
# Many modules in one run: "Updater -U --all" of a 256 KiB image to 10 simulated modules with
# --jobs 10 against the same update of one module, in the same run (alternating, medians).
#   - TCP/IP: inside a private network namespace (discovery is multicast), the modules on
#     one end of a veth pair inside it;
#   - emulated USB (root: umockdev): modules on USB are updated one after another.
# Also the time the check after an update adds, against the module's own restart time.
# Usage: bench/flow_fleet.sh [runs]   (default 3; as root; FLEET_TCP=0 or FLEET_USB=0 leaves
# that half out)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/build/bin
runs=${1:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

head -c $((256 * 1024)) /dev/urandom > "$work/fw.bin"
head -c 3000 /dev/urandom > "$work/loader.bin"
"$bin/corvane-bird" pack -o "$work/u.bird" --build 777 --version 2.13.1 --model USBHub3p \
  --firmware "$work/fw.bin@0x4000" --loader "$work/loader.bin@0x20000000" --stamp \
  --serial-offset 0x4010 > /dev/null

# modules N KIND RESTART_MS: a configuration of N hubs on tcp or usb.
modules() {
  local n=$1 kind=$2 conf="$work/$2$1.conf"
  : > "$conf"
  [ "$kind" = tcp ] && printf 'bind = 10.9.0.2\ndiscovery = 10.9.0.2\n' > "$conf"
  for i in $(seq "$n"); do
    printf '[module]\nserial = %08X\nmodel = 13\naddress = %d\nrestart-ms = %d\nfeatures = 0x80000000\n' \
      $((0x40F58400 + i)) $((2 * (i % 100 + 1))) "$3" >> "$conf"
    [ "$kind" = usb ] && printf 'tcp = no\nusb = yes\n' >> "$conf"
  done
  echo "$conf"
}

# The command the simulator runs: the Updater's wall time in ms appended to $BENCH_TIMES.
cat > "$work/timed.sh" <<'EOF'
t0=$(date +%s%N)
"$@" > "$BENCH_OUT" 2>&1
rc=$?
t1=$(date +%s%N)
echo "$(( (t1 - t0) / 1000000 ))" >> "$BENCH_TIMES"
[ $rc -eq 0 ] || cat "$BENCH_OUT" >&2
exit $rc
EOF

# run CONF TIMES [Updater options]: one update run, the simulator started outside the timing.
run() {
  local conf=$1 times=$2
  shift 2
  rm -rf "$work/store"
  mkdir -p "$work/store"
  BENCH_OUT="$work/out" BENCH_TIMES="$times" "$bin/corvane-sim" --config "$conf" -- \
    /bin/sh "$work/timed.sh" "$bin/Updater" -i "$work/store" "$@"
  # The longest update of the run (the table's seconds column), beside the wall time.
  grep -v ' -> ' "$work/out" | awk '/  updated$/ {if ($(NF-1) > m) m = $(NF-1)} END {print m * 1000}' \
    >> "$times.longest"
  local want updated
  want=$(grep -c '^\[module\]' "$conf")
  updated=$(grep -v ' -> ' "$work/out" | grep -c '  updated$' || true)
  if [ "$updated" -ne "$want" ]; then
    echo "only $updated of $want modules updated:" >&2
    cat "$work/out" >&2
    exit 1
  fi
}

tcp() {
  local one ten
  one=$(modules 1 tcp 300)
  ten=$(modules 10 tcp 300)
  : > "$work/t1"
  : > "$work/t10"
  for _ in $(seq "$runs"); do
    run "$one" "$work/t1" -U --all -t TCP -f "$work/u.bird" --jobs 10
    run "$ten" "$work/t10" -U --all -t TCP -f "$work/u.bird" --jobs 10
  done
  local a b
  a=$(median < "$work/t1")
  b=$(median < "$work/t10")
  awk -v a="$a" -v b="$b" 'BEGIN {printf "TCP/IP: wall time, discovery included: 1 module %.2f s, 10 modules with --jobs 10 %.2f s: %.2fx\n", a / 1000, b / 1000, b / a}'
  local la lb
  la=$(median < "$work/t1.longest")
  lb=$(median < "$work/t10.longest")
  awk -v a="$la" -v b="$lb" 'BEGIN {printf "TCP/IP: the update itself (longest of the run): 1 module %.2f s, 10 modules %.2f s: %.2fx\n", a / 1000, b / 1000, b / a}'
  # The check's share: the same single update without it; the module restarts in 300 ms.
  : > "$work/tn"
  for _ in $(seq "$runs"); do
    run "$one" "$work/tn" -U --all -t TCP -f "$work/u.bird" --no-verify
  done
  local c
  c=$(median < "$work/tn")
  awk -v a="$a" -v c="$c" 'BEGIN {printf "TCP/IP: the check after the update adds %.2f s (module restart 0.30 s)\n", (a - c) / 1000}'
}

usb() {
  local one ten
  one=$(modules 1 usb 300)
  ten=$(modules 10 usb 300)
  : > "$work/u1"
  : > "$work/u10"
  run "$one" "$work/u1" -U --all -t USB -f "$work/u.bird" --jobs 10
  run "$ten" "$work/u10" -U --all -t USB -f "$work/u.bird" --jobs 10
  awk -v a="$(cat "$work/u1")" -v b="$(cat "$work/u10")" 'BEGIN {printf "USB: wall time: 1 module %.2f s, 10 modules with --jobs 10 %.2f s: %.2fx\n", a / 1000, b / 1000, b / a}'
  awk -v a="$(cat "$work/u1.longest")" 'BEGIN {printf "USB: one module'"'"'s update %.2f s\n", a / 1000}'
}

echo "Updater -U --all, 256 KiB image, UEI bytes with pooled packets (medians of $runs; load average $(cut -d' ' -f1-3 /proc/loadavg))"
export -f modules run tcp median
export bin work runs
[ "${FLEET_TCP:-1}" = 0 ] || unshare -n /bin/bash -c 'ip link set lo up && ip link add v0 type veth peer name v1 &&
  ip addr add 10.9.0.1/24 dev v0 && ip addr add 10.9.0.2/24 dev v1 && ip link set v0 up &&
  ip link set v1 up && ip route add 224.0.0.0/4 dev v0 && tcp'
[ "${FLEET_USB:-1}" = 0 ] || usb
