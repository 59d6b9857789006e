#!/usr/bin/env bash
# Soak: one corvane-link-server sharing a simulated module (TCP/IP on loopback) with client
# processes that come and go in waves for a given time. Each wave starts:
#   - exchanging clients: echo requests with payloads unique to the client, each reply
#     checked to be the client's own and the next in order (lost, misrouted, out of order;
#     a reply that came after the client's one-second wait is counted late and skipped);
#   - flooding clients: requests sent as fast as the link takes them, no reply read, then
#     gone without closing;
#   - an exchanging client killed -9 in the middle of its requests, and clients that only
#     hold a link and are killed -9.
# The server's resident memory is sampled after every wave; it must stay flat. Counts:
# requests, lost, misrouted and out-of-order replies of the exchanging clients that
# finished; the server must live through it all and stop cleanly.
# Usage: bench/soak_link_server.sh [minutes] [seed]   (default 30; as root: the run makes its
# own network namespace. SOAK_VERBOSE=1 prints every wave; SOAK_HOLDERS=0 leaves out the
# clients that only hold a link, SOAK_FLOODERS=0 the flooding ones.)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/build/bin
minutes=${1:-30}
seed=${2:-$$}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
SOAK_HOLDERS=${SOAK_HOLDERS:-2}
SOAK_FLOODERS=${SOAK_FLOODERS:-1}
export bin minutes seed work SOAK_HOLDERS SOAK_FLOODERS

soak() {
  set -euo pipefail
  RANDOM=$seed
  ip link set lo up
  # Global: the exit trap runs after soak has returned, and must still find them.
  pids=()
  stop_all() { for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done; }
  trap stop_all EXIT
  "$bin/corvane-sim" --bind 127.0.0.1 --serial 40F5849A --model 13 > "$work/sim.out" 2> "$work/sim.err" &
  pids+=($!)
  for _ in $(seq 200); do grep -q '^corvane-sim ready$' "$work/sim.out" && break; sleep 0.05; done
  local module
  module=$(awk '$3 == "tcp" {print $5; exit}' "$work/sim.out")
  [ -n "$module" ] || { echo "corvane-sim did not start" >&2; cat "$work/sim.err" >&2; return 1; }
  "$bin/corvane-link-server" --serial 40F5849A --address "$module" > "$work/srv.out" 2> "$work/srv.err" &
  local server=$!
  pids+=("$server")
  for _ in $(seq 200); do grep -q 'ready' "$work/srv.out" && break; sleep 0.05; done
  local port
  port=$(awk '/ready/ {print $NF; exit}' "$work/srv.out")
  [ -n "$port" ] || { echo "corvane-link-server did not start" >&2; cat "$work/srv.err" >&2; return 1; }
  rss() { awk '/^VmRSS/ {print $2}' "/proc/$server/status"; }
  local first_rss last_rss max_rss wave=0 id=0
  first_rss=$(rss)
  max_rss=$first_rss
  local sent=0 lost=0 late=0 misrouted=0 disorder=0 failed=0 floods=0 vanished=0
  local end=$((SECONDS + minutes * 60))
  : > "$work/rss"
  while [ "$SECONDS" -lt "$end" ]; do
    wave=$((wave + 1))
    rm -f "$work"/c.*
    local clients=() victims=()
    # Client ids are one byte and must differ among the clients running at once.
    next_id() { id=$((id % 250 + 1)); }
    for _ in $(seq $((4 + RANDOM % 5))); do
      next_id
      "$bin/link_server_probe" load "$port" $((200 + RANDOM % 1800)) "$id" > "$work/c.load.$id" 2>&1 &
      clients+=($!)
    done
    local flooders=$((1 + RANDOM % 2))
    [ "$SOAK_FLOODERS" != 0 ] || flooders=0
    for _ in $(seq "$flooders"); do
      next_id
      "$bin/link_server_probe" flood "$port" $((1000 + RANDOM % 20000)) "$id" > "$work/c.flood.$id" 2>&1 &
      clients+=($!)
      floods=$((floods + 1))
    done
    next_id
    "$bin/link_server_probe" load "$port" 100000 "$id" > /dev/null 2>&1 &
    victims+=($!)
    for _ in $(seq "${SOAK_HOLDERS:-2}"); do
      "$bin/link_server_probe" hold "$port" > /dev/null 2>&1 &
      victims+=($!)
    done
    sleep "0.$((RANDOM % 9 + 1))"
    for v in "${victims[@]}"; do kill -9 "$v" 2> /dev/null || true; done
    for v in "${victims[@]}"; do wait "$v" 2> /dev/null || true; done
    vanished=$((vanished + ${#victims[@]}))
    # Clients end in seconds while the server serves; a dead server would leave them
    # waiting out a second per request, so their wait is bounded and watched.
    local waited=0
    while [ "$waited" -lt 240 ] && kill -0 "$server" 2> /dev/null; do
      local alive=0
      for c in "${clients[@]}"; do kill -0 "$c" 2> /dev/null && alive=1; done
      [ "$alive" = 1 ] || break
      sleep 0.5
      waited=$((waited + 1))
    done
    for c in "${clients[@]}"; do kill -9 "$c" 2> /dev/null || true; done
    for c in "${clients[@]}"; do wait "$c" 2> /dev/null || true; done
    if ! kill -0 "$server" 2> /dev/null; then
      echo "soak_link_server: the server died in wave $wave after $SECONDS s:" >&2
      grep -v ': client ' "$work/srv.err" >&2
      return 1
    fi
    for f in "$work"/c.load.*; do
      local line
      line=$(grep '^load ' "$f" || true)
      if [ -z "$line" ]; then
        failed=$((failed + 1))
        { echo "wave $wave: a client ended without its result:"; cat "$f"; } >&2
        continue
      fi
      set -- $line
      sent=$((sent + $4))
      lost=$((lost + $6))
      misrouted=$((misrouted + $8))
      disorder=$((disorder + ${10}))
      late=$((late + ${16:-0}))
      [ "$6$8${10}" = 000 ] || echo "wave $wave: $line" >&2
    done
    last_rss=$(rss)
    [ "$last_rss" -le "$max_rss" ] || max_rss=$last_rss
    echo "$SECONDS $last_rss" >> "$work/rss"
    [ -z "${SOAK_VERBOSE:-}" ] || echo "wave $wave at ${SECONDS}s: server RSS $last_rss KiB"
  done
  # RSS over the run, in tenths of its length: flat means no growth from the first tenth on.
  local tenths
  tenths=$(awk '{t[NR]=$1; r[NR]=$2} END {for (i = 1; i <= 10; i++) {k = int(NR * i / 10); if (k < 1) k = 1; printf "%s%s", (i > 1 ? " " : ""), r[k]}}' "$work/rss")
  kill "$server"
  local status=0
  wait "$server" || status=$?
  echo "soak_link_server: ${minutes} min (seed $seed), $wave waves: $sent requests of exchanging" \
    "clients, lost $lost, late $late, misrouted $misrouted, out of order $disorder, clients without a result" \
    "$failed; $floods flooding clients, $vanished killed -9; server RSS first $first_rss KiB," \
    "largest $max_rss KiB, last $last_rss KiB (by tenths of the run: $tenths); server exit $status"
  [ $((lost + misrouted + disorder + failed + status)) -eq 0 ]
}
export -f soak
unshare -n /bin/bash -c soak
