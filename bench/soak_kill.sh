#!/usr/bin/env bash
# Soak: kill -9 at random moments of -G, -U and -U --all, then check what was left:
#   - every file -L lists has a version (no half-written BIRD file is ever taken for one),
#     and every settings file holds whole key=value lines;
#   - the run after a killed one succeeds (a killed routed update leaves the router
#     recoverable; a killed download leaves the old file or the new one).
# Everything runs inside a private network namespace: update-server on its loopback,
# corvane-sim on one end of a veth pair.
# Usage: bench/soak_kill.sh [runs] [seed]   (runs of each command, default 200; as root;
# SOAK_VERBOSE=1 shows the end of each run after a killed one; SOAK_MODES picks among
# "get direct routed all", default all four)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/build/bin
runs=${1:-200}
seed=${2:-$$}
modes=${SOAK_MODES:-get direct routed all}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

head -c 3000 /dev/urandom > "$work/loader.bin"
head -c 60000 /dev/urandom > "$work/fw.bin"
pack() { # pack OUT BUILD SERIAL
  "$bin/corvane-bird" pack -o "$1" --build "$2" --version "2.13.$(($2 % 200))" --model USBHub3p \
    --serial "$3" --loader "$work/loader.bin@0x20000000" --firmware "$work/fw.bin@0x4000" \
    --stamp > /dev/null
}
mkdir -p "$work/server/40F5849A"
pack "$work/server/40F5849A/100.bird" 100 40F5849A
pack "$work/server/40F5849A/200.bird" 200 40F5849A
echo 200 > "$work/server/40F5849A/current"
for s in 40F5849A 40F5849B 40F5849C; do pack "$work/u-$s.bird" 777 "$s"; done

# The store is sound: settings of whole entries, and every build -L lists has a version.
sound() {
  local store=$1 serial=$2 out
  if [ -d "$store/updater/$serial" ]; then
    if find "$store/updater/$serial" -name .settings -exec grep -vq '=' {} \; -print | grep -q .; then
      echo "settings file with a broken line" >&2
      return 1
    fi
  fi
  out=$("$bin/Updater" -i "$store" -L -d "$serial" 2>&1) || true
  if grep -Eq '^[0-9]+ *'$'\t'' *$' <<< "$out"; then
    echo "-L lists a build without a version:" >&2
    echo "$out" >&2
    return 1
  fi
}

# killed COMMAND...: runs it and kills it with SIGKILL after a random 0 to 1.2 s.
killed() {
  "$@" > /dev/null 2>&1 &
  local pid=$!
  sleep "0.$(printf '%03d' $((RANDOM % 1000)))"
  [ $((RANDOM % 5)) -ne 0 ] || sleep 0.2
  kill -9 "$pid" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
}

# One soak of -G against the local update server.
soak_get() {
  local url=$1 bad=0
  rm -rf "$work/gstore"
  "$bin/Updater" -i "$work/gstore" -G -d 40F5849A -b 100 -u "$url" > /dev/null
  cp -a "$work/gstore" "$work/gseed"
  for _ in $(seq "$runs"); do
    rm -rf "$work/gstore"
    cp -a "$work/gseed" "$work/gstore"
    killed "$bin/Updater" -i "$work/gstore" -G -d 40F5849A -u "$url"
    sound "$work/gstore" 40F5849A || bad=$((bad + 1))
    "$bin/Updater" -i "$work/gstore" -G -d 40F5849A -u "$url" > "$work/gout" 2>&1 ||
      { bad=$((bad + 1)); cat "$work/gout" >&2; }
    [ -z "${SOAK_VERBOSE:-}" ] || tail -n 1 "$work/gout"
  done
  echo "soak_kill -G: $runs killed runs, $bad left an unsound store or a failing next run"
  [ "$bad" -eq 0 ]
}

# One killed -U (direct or routed) or -U --all and the run after it, against a fresh
# corvane-sim (run as its command), so each killed run is judged on its own.
update_once() {
  local mode=$1 bad=0
  rm -rf "$work/ustore"
  local args
  case $mode in
  direct) args=(-U -d 40F5849A -t TCP -f "$work/u-40F5849A.bird") ;;
  routed) args=(-U -d 40F5849A -t TCP -r D272031D -f "$work/u-40F5849A.bird") ;;
  all) args=(-U --all -t TCP -b 777 --force) ;;
  esac
  if [ "$mode" = all ]; then
    for s in 40F5849A 40F5849B 40F5849C; do
      mkdir -p "$work/ustore/updater/$s"
      cp "$work/u-$s.bird" "$work/ustore/updater/$s/777.bird"
    done
  fi
  killed "$bin/Updater" -i "$work/ustore" "${args[@]}"
  # A run killed after LOAD or REBOOT leaves the module restarting (100 ms here), away
  # from the network as a real one is: the next run starts after that, as a user's would.
  sleep 0.5
  for s in 40F5849A 40F5849B 40F5849C; do sound "$work/ustore" "$s" || bad=1; done
  # A killed update may leave a module in its loader: the next run must still finish it.
  "$bin/Updater" -i "$work/ustore" "${args[@]}" > "$work/uout" 2>&1 ||
    { bad=1; tail -n 5 "$work/uout" >&2; }
  [ -z "${SOAK_VERBOSE:-}" ] || tail -n 2 "$work/uout"
  return $bad
}

soak_update() {
  local mode=$1 bad=0
  for _ in $(seq "$runs"); do
    "$bin/corvane-sim" --config "$work/$mode.conf" -- /bin/bash -c "update_once $mode" ||
      bad=$((bad + 1))
  done
  echo "soak_kill -U ($mode): $runs killed runs, $bad left an unsound store or a failing next run"
  [ "$bad" -eq 0 ]
}

export -f sound killed soak_get update_once soak_update
export bin work runs seed modes
cat > "$work/direct.conf" << 'EOF'
bind = 10.9.0.2
discovery = 10.9.0.2
[module]
serial = 40F5849A
model = 13
address = 2
restart-ms = 100
EOF
cat > "$work/routed.conf" << 'EOF'
bind = 10.9.0.2
discovery = 10.9.0.2
[module]
serial = D272031D
model = 4
address = 4
[module]
serial = 40F5849A
model = 13
address = 2
restart-ms = 100
on = D272031D
EOF
cp "$work/direct.conf" "$work/all.conf"
printf '[module]\nserial = %s\nmodel = 13\naddress = %s\nrestart-ms = 100\n' \
  40F5849B 6 40F5849C 8 >> "$work/all.conf"

unshare -n /bin/bash -c 'set -e; RANDOM=$seed
  ip link set lo up && ip link add v0 type veth peer name v1 &&
  ip addr add 10.9.0.1/24 dev v0 && ip addr add 10.9.0.2/24 dev v1 && ip link set v0 up &&
  ip link set v1 up && ip route add 224.0.0.0/4 dev v0
  status=0
  "$bin/update-server" --root "$work/server" > "$work/server.out" 2>&1 &
  server=$!
  for _ in $(seq 100); do grep -q "update-server ready" "$work/server.out" && break; sleep 0.05; done
  url=$(grep -m1 "update-server ready" "$work/server.out" | awk "{print \$NF}")
  case " $modes " in *" get "*) soak_get "$url" || status=1 ;; esac
  kill "$server"
  for mode in direct routed all; do
    case " $modes " in *" $mode "*) soak_update "$mode" || status=1 ;; esac
  done
  exit $status'
