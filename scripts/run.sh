#!/usr/bin/env bash
# Installs what is missing, builds the service and runs it in the foreground (Ctrl-C ends it).
#
#   scripts/run.sh                   no configuration of your own (no ./config.json here): a demo.
#                                    Starts a mosquitto broker and the zelkora simulator (sample
#                                    site examples/site.json) on free loopback ports, runs the
#                                    service against them and prints two commands to try it.
#   scripts/run.sh -c path/to/config.json    (or just the path; or ./config.json in the current
#                                    directory): runs only the service with that configuration.
#
# The service runs in the current directory. On Ctrl-C, or when the service ends, the demo's
# broker and simulator are stopped too. ZELK_BUILD_DIR names another build directory than build/.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZELK_BUILD_DIR:-$root/build}"

usage() {
  echo "usage: scripts/run.sh [-c path | path]" >&2
  exit 2
}

config=""
case $# in
  0) ;;
  1)
    case "$1" in
      -h | --help) usage ;;
      -c=* | --c=*) config="${1#*=}" ;;
      -*) usage ;;
      *) config="$1" ;;
    esac
    ;;
  2)
    case "$1" in
      -c | --c) config="$2" ;;
      *) usage ;;
    esac
    ;;
  *) usage ;;
esac
if [ -z "$config" ] && [ -f ./config.json ]; then config="./config.json"; fi
if [ -n "$config" ] && [ ! -r "$config" ]; then
  echo "run.sh: cannot read $config" >&2
  exit 2
fi

targets=(zelktavo)
[ -z "$config" ] && targets+=(zelkora-sim zelktavo-cli)

bash "$root/scripts/install-deps.sh"
echo "run.sh: building ${targets[*]} in $build" >&2
# Configured as scripts/test.sh configures the same directory, so neither rebuilds what the
# other built; line tables only (-g1) make the same machine code a quarter faster.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_WERROR=ON -DZELK_LINE_TABLES=ON >/dev/null
cmake --build "$build" --target "${targets[@]}" -j"$(nproc)"

if [ -n "$config" ]; then
  exec "$build/zelktavo" -c "$config"
fi

# ---- Demo: broker, simulator and service, stopped together ----------------------------------


tmp="$(mktemp -d "${TMPDIR:-/tmp}/zelktavo-run.XXXXXX")"
mq_pid="" sim_pid="" svc_pid=""

# Stops one child: SIGTERM, then SIGKILL if it is still there after 5 s; reaps it.
stop_child() {
  local pid="$1"
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  trap - EXIT
  trap '' INT TERM HUP  # a second Ctrl-C must not leave the rest running
  stop_child "$svc_pid"
  stop_child "$sim_pid"
  stop_child "$mq_pid"
  exec 4>&-
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'echo >&2; echo "run.sh: stopping" >&2; cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM
trap 'cleanup; exit 129' HUP

# Waits until 127.0.0.1:$1 accepts a connection while process $2 lives (at most $3 tenths of a s).
wait_port() {
  local port="$1" pid="$2" tries="$3"
  for _ in $(seq "$tries"); do
    kill -0 "$pid" 2>/dev/null || return 1
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

# A port nothing listens on now; one taken between this and the broker's bind is tried again below.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
  done
  echo "$port"
}

mosquitto_bin="$(command -v mosquitto || true)"
[ -n "$mosquitto_bin" ] || mosquitto_bin=/usr/sbin/mosquitto

# The broker: a port can be taken between picking and binding it, so try a few.
mq_port=""
for _ in 1 2 3 4 5; do
  port="$(free_port)"
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nset_tcp_nodelay true\n' "$port" \
    >"$tmp/mosquitto.conf"
  # Broker and simulator run in sessions of their own: Ctrl-C reaches only the service, whose
  # orderly stop still needs them (cleanup stops them afterwards, in order).
  setsid "$mosquitto_bin" -c "$tmp/mosquitto.conf" >"$tmp/mosquitto.log" 2>&1 &
  mq_pid=$!
  if wait_port "$port" "$mq_pid" 100; then
    mq_port="$port"
    break
  fi
  stop_child "$mq_pid"
  mq_pid=""
done
if [ -z "$mq_port" ]; then
  echo "run.sh: mosquitto did not start:" >&2
  cat "$tmp/mosquitto.log" >&2
  exit 1
fi

# The simulator picks its own port and prints it as its first line. Its standard input is a
# pipe kept open by this script, so commands can be written to it while it runs.
mkfifo "$tmp/sim.in"
exec 4<>"$tmp/sim.in"
setsid "$build/tools/zelkora-sim/zelkora-sim" --site "$root/examples/site.json" --port 0 \
  <"$tmp/sim.in" >"$tmp/sim.out" 2>"$tmp/sim.err" &
sim_pid=$!
sim_port=""
for _ in $(seq 100); do
  if [ "$(wc -l <"$tmp/sim.out")" -ge 1 ]; then
    sim_port="$(head -n 1 "$tmp/sim.out")"
    [[ "$sim_port" =~ ^[0-9]+$ ]] && break
    sim_port=""
  fi
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$sim_port" ]; then
  echo "run.sh: zelkora-sim did not start:" >&2
  cat "$tmp/sim.err" >&2
  exit 1
fi

cat >"$tmp/config.json" <<EOF
{
  "instance_address": "1",
  "mqtt_server_uri": "tcp://127.0.0.1:$mq_port",
  "mqtt_server_username": "",
  "mqtt_server_password": "",
  "mqtt_client_id_prefix": "zelktavo",
  "zelk_host": "127.0.0.1:$sim_port",
  "log_file": "",
  "log_level": "info",
  "log_format": "text",
  "availability_topic": "pt:j1/mt:evt/rt:app/rn:zelktavo/ad:1"
}
EOF

cli="$build/zelktavo-cli -c $tmp/config.json"
cat <<EOF

zelktavo demo: broker tcp://127.0.0.1:$mq_port, simulated zelkora ws://127.0.0.1:$sim_port/ws
(site examples/site.json), configuration $tmp/config.json. Ctrl-C stops all three.

Try, in another terminal:
  $cli rooms                  (also areas, things, devices, shortcuts; --json or --raw)
  $cli health
  $cli mode away
  $cli shortcut 1
  $cli watch                  (events as they arrive, until Ctrl-C)

Its availability (retained: online, and offline once it stops or dies), with mosquitto_sub
(Debian package mosquitto-clients):
  mosquitto_sub -h 127.0.0.1 -p $mq_port -v -t 'pt:j1/mt:evt/rt:app/rn:zelktavo/ad:1'

(To have the simulated hub change its house mode: echo 'mode away' > $tmp/sim.in)

EOF

"$build/zelktavo" -c "$tmp/config.json" &
svc_pid=$!
status=0
wait "$svc_pid" || status=$?
svc_pid=""
echo "run.sh: the service ended with status $status" >&2
exit "$status"
