#!/usr/bin/env bash
# scripts/private-net as run where no network namespace can be made (an unshare that refuses, first
# on the PATH) and with its guard: which listeners on port 9042 keep the command from running, that
# --guard steps aside where there is no namespace, that the guard starts past connections left in
# TIME_WAIT, fails the run on a connection that reaches it, and never outlives the run. All of it
# happens inside a network namespace of the test's own, so its listeners meet nothing else; where
# none can be made the test is skipped (exit status 77).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
private_net="$root/scripts/private-net"

if [ -z "${PRIVATE_NET_TEST_INSIDE:-}" ]; then
  if [ "$(id -u)" -eq 0 ]; then make=(unshare --net); else make=(unshare --user --map-root-user --net); fi
  if ! "${make[@]}" true 2>/dev/null; then
    echo "no network namespace can be made here: skipped"
    exit 77
  fi
  export PRIVATE_NET_TEST_INSIDE=1
  exec "${make[@]}" "$0" "$@"
fi
ip link set lo up
unset CENSUS_PRIVATE_NET

work=$(mktemp -d)
listener=""
stop_listener() {
  if [ -n "$listener" ]; then
    kill "$listener" 2>/dev/null || true
    wait "$listener" 2>/dev/null || true
    listener=""
  fi
}
# end_left_behind: ends the commands that a stopped private-net left running (their pids are in
# $work/*.pid).
end_left_behind() {
  local f
  for f in "$work"/*.pid; do
    [ -e "$f" ] && kill "$(cat "$f")" 2>/dev/null || true
  done
}
trap 'stop_listener; end_left_behind; rm -rf "$work"' EXIT

# unshare stand-ins: one refuses as in a container without the right to make namespaces, one runs
# the command with no namespace at all (so that a command's connections do reach the guard).
mkdir -p "$work/refused" "$work/shared"
printf '#!/bin/sh\necho "unshare: unshare failed: Operation not permitted" >&2\nexit 1\n' \
  >"$work/refused/unshare"
printf '#!/bin/sh\nwhile [ $# -gt 0 ] && [ "${1#-}" != "$1" ]; do shift; done\nexec "$@"\n' \
  >"$work/shared/unshare"
chmod +x "$work/refused/unshare" "$work/shared/unshare"

failures=0 checks=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# expect WHAT STATUS OUT ERR: the last run's exit status, standard output and standard error, whole.
expect() {
  local what=$1 status=$2 out=$3 err=$4
  checks=$((checks + 1))
  [ "$got_status" = "$status" ] || fail "$what: exit status $got_status, want $status"
  [ "$(cat "$work/out")" = "$out" ] || fail "$what: stdout:"$'\n'"$(cat "$work/out")"$'\n'"want:"$'\n'"$out"
  [ "$(cat "$work/err")" = "$err" ] || fail "$what: stderr:"$'\n'"$(cat "$work/err")"$'\n'"want:"$'\n'"$err"
}

# run PATH_DIR ARGS...: scripts/private-net ARGS with PATH_DIR first on the PATH ("" for none).
run() {
  local dir=$1
  shift
  got_status=0
  PATH="${dir:+$dir:}$PATH" "$private_net" "$@" >"$work/out" 2>"$work/err" </dev/null || got_status=$?
}

# listen HOST[%DEVICE] [v6only]: a server's listener on HOST port 9042, bound to DEVICE if one is
# named; IPv6 for a HOST with ':', dual-stack unless "v6only".
listen() {
  python3 -c '
import socket, sys, time
host, _, device = sys.argv[1].partition("%")
v6 = ":" in host
s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
if v6:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1 if sys.argv[2:] == ["v6only"] else 0)
if device:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, device.encode())
s.bind((host, 9042))
s.listen(1)
print("ready", flush=True)
time.sleep(600)
' "$@" >"$work/listener" 2>&1 &
  listener=$!
  for _ in $(seq 1 50); do
    grep -qx ready "$work/listener" && return 0
    sleep 0.1
  done
  echo "the listener on $* did not start: $(cat "$work/listener")"
  exit 1
}

# Nothing may listen on port 9042 once a run is over: the guard went with it. expect_port_free
# looks at once, expect_port_freed gives it 3 s.
expect_port_free() {
  checks=$((checks + 1))
  [ -z "$(ss -Hltn 'sport = :9042')" ] ||
    fail "$1: still listening on port 9042: $(ss -Hltnp 'sport = :9042')"
}
expect_port_freed() {
  for _ in $(seq 1 30); do
    [ -n "$(ss -Hltn 'sport = :9042')" ] || break
    sleep 0.1
  done
  expect_port_free "$1"
}

# A command that tells whether 127.0.0.1:9042 can be connected to, then exits with $1.
probe='
import socket, sys
try:
    socket.create_connection(("127.0.0.1", 9042), timeout=2).close()
    print("connected")
except ConnectionRefusedError:
    print("refused")
sys.exit(int(sys.argv[1]))
'
shared_line="scripts/private-net: no private network namespace can be made here; running on the machine's own loopback, where 127.0.0.1:9042 is free"
taken_line="and no private network namespace can be made here (it needs root or user namespaces)"

# --- Without a namespace, only a listener that takes 127.0.0.1:9042 keeps the command from running.
for host in none 127.0.0.2 ::1; do
  [ "$host" = none ] || listen $host
  run "$work/refused" sh -c 'echo "ran in $CENSUS_PRIVATE_NET"; exit 3'
  expect "no namespace, a listener on $host" 3 "ran in shared" "$shared_line"
  stop_listener
done
for host in 127.0.0.1 0.0.0.0 :: ":: v6only" ::ffff:127.0.0.1 127.0.0.1%lo ::%lo; do
  listen $host
  run "$work/refused" sh -c 'echo ran'
  expect "no namespace, a listener on $host" 1 "" \
    "scripts/private-net: 127.0.0.1:9042 is taken by python3 (pid $listener), $taken_line"
  stop_listener
done

# --- --guard without a namespace: no guard, so the command has the port to itself.
run "$work/refused" --guard python3 -c '
import socket
s = socket.socket()
s.bind(("127.0.0.1", 9042))
s.listen(1)
print("bound")
'
expect "--guard without a namespace" 0 "bound" "$shared_line"
run "$work/refused" --guard python3 -c "$probe" 0
expect "--guard without a namespace, a connection" 0 "refused" "$shared_line"

# --- --guard with a namespace: the command's connections stay inside, and its status is the run's.
saw_none="== 127.0.0.1:9042 outside the namespace saw no connection"
run "" --guard python3 -c "$probe" 3
expect "--guard in a namespace" 3 "refused"$'\n'"$saw_none" ""
expect_port_free "--guard in a namespace"

# A connection that reaches the guard fails the run, whatever the command's status.
run "$work/shared" --guard python3 -c "$probe" 0
expect "--guard, a connection that leaves the namespace" 1 "connected" \
  "scripts/private-net: connections reached 127.0.0.1:9042 outside the namespace: 1"
expect_port_free "--guard, a connection that leaves the namespace"

# Connections of an earlier run in TIME_WAIT on 127.0.0.1:9042 don't keep the guard out. They are
# a server's that bound with SO_REUSEADDR, as the fake node and most servers do; a bind without it
# still fails on them.
python3 -c '
import socket
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 9042))
server.listen(1)
client = socket.create_connection(("127.0.0.1", 9042))
conn, _ = server.accept()
conn.close()  # the side that closes first keeps the port in TIME_WAIT
client.close()
server.close()
try:
    socket.socket().bind(("127.0.0.1", 9042))
    print("the port is free: no TIME_WAIT made")
except OSError:
    pass
'
checks=$((checks + 1))
[ -n "$(ss -Htan state time-wait 'sport = :9042')" ] || fail "no connection in TIME_WAIT on port 9042"
run "" --guard python3 -c "$probe" 0
expect "--guard past a connection in TIME_WAIT" 0 "refused"$'\n'"$saw_none" ""

# Another program's listener keeps the guard out, and the command still runs in its namespace.
listen 127.0.0.1
run "" --guard python3 -c "$probe" 0
expect "--guard beside a listener" 0 "refused" \
  "scripts/private-net: no guard on 127.0.0.1:9042, which is taken already: OSError: [Errno 98] Address already in use"
stop_listener

# --- The guard ends with the run: stopped by a signal, or killed outright; and a guard that ends
# before the command fails the run.
# wait_for_guard: true once something listens on port 9042.
wait_for_guard() {
  for _ in $(seq 1 50); do
    [ -z "$(ss -Hltn 'sport = :9042')" ] || return 0
    sleep 0.1
  done
  return 1
}
# start_guarded NAME: private-net --guard in the background, running a command that writes its pid
# to $work/NAME.pid and then waits 30 s; $pid is private-net's.
start_guarded() {
  "$private_net" --guard sh -c "echo \$\$ >'$work/$1.pid'; exec sleep 30" \
    >"$work/out" 2>"$work/err" </dev/null &
  pid=$!
  checks=$((checks + 1))
  wait_for_guard || fail "$1: the guard did not start"
}

start_guarded sigterm
kill -TERM "$pid" || true
got_status=0
wait "$pid" || got_status=$?
expect_port_free "--guard stopped by SIGTERM"
checks=$((checks + 1))
[ "$got_status" = 143 ] || fail "--guard stopped by SIGTERM: exit status $got_status, want 143"

start_guarded sigkill
{ kill -KILL "$pid" && wait "$pid"; } 2>/dev/null || true  # quiet: no "Killed" from the shell
expect_port_freed "--guard killed"

start_guarded guard-ends
guard=$(ss -Hltnp 'sport = :9042' | grep -o 'pid=[0-9]*' | head -n 1 | cut -d= -f2)
kill "$guard"
kill "$(cat "$work/guard-ends.pid")"
got_status=0
wait "$pid" || got_status=$?
# Its standard error may also hold the shell's own report of the guard's end ("Terminated").
tail -n 1 "$work/err" >"$work/err-last" && mv "$work/err-last" "$work/err"
expect "--guard whose guard ends first" 1 "" \
  "scripts/private-net: the guard on 127.0.0.1:9042 ended before the command did"
end_left_behind

echo "private-net: $((checks - failures)) passed, $failures failed"
[ $failures -eq 0 ]
