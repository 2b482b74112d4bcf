#!/usr/bin/env bash
# examples/demo.sh BUILD_DIR: runs the launcher on a scratch copy of the
# example home, shows its start-up and stops it with SIGUSR1.
set -euo pipefail
BUILD=$(readlink -f "${1:?usage: examples/demo.sh BUILD_DIR}")
HERE=$(dirname "$(readlink -f "$0")")
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/quor-demo.XXXXXX")
HOME_DIR=$SCRATCH/home
TMP_DIR=$SCRATCH/tmp
LAUNCHER_PID=
cleanup() {
  if [ -n "$LAUNCHER_PID" ] && kill -0 "$LAUNCHER_PID" 2>/dev/null; then kill -KILL "$LAUNCHER_PID" || true; fi
  # System V semaphore sets keyed by the scratch temporary directory.
  if [ -d "$TMP_DIR" ]; then
    python3 - "$TMP_DIR" <<'PY' || true
import os, subprocess, sys
st = os.stat(sys.argv[1])
keys = {((p & 0xFF) << 24) | ((st.st_dev & 0xFF) << 16) | (st.st_ino & 0xFFFF) for p in range(711, 716)}
for line in subprocess.run(["ipcs", "-s"], capture_output=True, text=True).stdout.splitlines():
    f = line.split()
    if f and f[0].startswith("0x") and int(f[0], 16) in keys:
        subprocess.run(["ipcrm", "-s", f[1]], capture_output=True)
PY
  fi
  rm -rf "$SCRATCH"
}
trap cleanup EXIT

# The demo's launcher serves its status, monitor and control services on the
# default ports; a port that another program (another launcher) holds would
# leave the demo talking to that one.
PORTS="2225 2226 2224"
python3 - $PORTS <<'PY' || exit 1
import socket, sys
taken = []
for port in map(int, sys.argv[1:]):
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        s = socket.socket(family)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((host, port))
        except OSError as e:
            if e.errno != 99:  # a host without that address family
                taken.append(f"{port} on {host}: {e.strerror}")
        finally:
            s.close()
if taken:
    print("demo: the launcher's ports are taken (another launcher or program listens there):", file=sys.stderr)
    for t in taken:
        print(f"  {t}", file=sys.stderr)
    print("demo: stop it, or start the launcher by hand on other ports (launcher -Sstatus,monitor,control)",
          file=sys.stderr)
    sys.exit(1)
PY

echo "== example home copied to $HOME_DIR"
cp -r "$HERE" "$HOME_DIR"
rm -rf "$HOME_DIR/demo.sh" "$HOME_DIR/service"
# The launcher loads the file adapter (libq7file) from its own libraries in
# $BUILD/lib; nothing of it goes into the home.
# Maps call the function library resolvo as call("resolvo->...") and find it
# in the home's function_libs directory.
mkdir -p "$HOME_DIR/function_libs"
ln -s "$BUILD/lib/libresolvo.so" "$HOME_DIR/function_libs/libresolvo.so"
mkdir -p "$TMP_DIR"
"$BUILD/bin/zpfwrite" "$HOME_DIR/systems/demo.desc" "$HOME_DIR/systems/demo.zpf"
echo "== system file written: systems/demo.zpf ($(stat -c %s "$HOME_DIR/systems/demo.zpf") bytes)"
for src in "$HOME_DIR"/maps/*.mps; do
  "$BUILD/bin/mapc" "$src"
done
echo "== maps compiled: $(cd "$HOME_DIR/maps" && ls *.kvb | tr '\n' ' ')"

echo "== starting the launcher"
cd "$HOME_DIR"
ZYR_HOME_DIR=$HOME_DIR ZYR_TMP_DIR=$TMP_DIR ZYR_DEBUG=TRUE "$BUILD/bin/launcher" &
LAUNCHER_PID=$!
for _ in $(seq 1 100); do
  [ -s "$HOME_DIR/.launcherPID" ] && break
  sleep 0.1
done
[ -s "$HOME_DIR/.launcherPID" ] || { echo "demo: the launcher wrote no PID file" >&2; exit 1; }
echo "== PID file .launcherPID holds: $(tr -d '\0' < "$HOME_DIR/.launcherPID") (launcher pid $LAUNCHER_PID)"
sleep 3
# The time-triggered watch "tick" runs its map every five seconds.
for _ in $(seq 1 150); do
  [ "$(wc -l < "$HOME_DIR/data/out/tick.txt" 2>/dev/null || echo 0)" -ge 2 ] && break
  sleep 0.1
done
echo "== output of the time-triggered watch tick: data/out/tick.txt"
cat "$HOME_DIR/data/out/tick.txt" 2>/dev/null || echo "(no output yet)"
echo "== dropping files into data/in: one copied, one moved in, one written slowly"
printf 'order 1001|bolts|12\n' > "$HOME_DIR/data/in/orders-1.txt"
printf 'order 1002|nuts|3\n' > "$SCRATCH/orders-2.txt"
mv "$SCRATCH/orders-2.txt" "$HOME_DIR/data/in/orders-2.txt"
{ printf 'order 1003|'; sleep 0.5; printf 'washers|40\n'; } > "$HOME_DIR/data/in/orders-3.txt"
for _ in $(seq 1 300); do
  [ "$(cat "$HOME_DIR/data/out/copy.txt" 2>/dev/null | wc -l)" -ge 3 ] && break
  sleep 0.1
done
echo "== output of the file-triggered watch copy: data/out/copy.txt"
cat "$HOME_DIR/data/out/copy.txt" 2>/dev/null || echo "(no output yet)"
echo "== dropping a note into data/in: the watch stamp adds the locale from the function library resolvo"
printf 'meeting at 10\nlunch at 12\n' > "$SCRATCH/notes.dat"
mv "$SCRATCH/notes.dat" "$HOME_DIR/data/in/notes.dat"
for _ in $(seq 1 300); do
  [ "$(cat "$HOME_DIR/data/out/stamped.txt" 2>/dev/null | wc -l)" -ge 2 ] && break
  sleep 0.1
done
echo "== output of the watch stamp: data/out/stamped.txt"
cat "$HOME_DIR/data/out/stamped.txt" 2>/dev/null || echo "(no output yet)"
echo "== data/in after the runs (inputs are deleted on success): $(ls "$HOME_DIR/data/in" | tr '\n' ' ')"
echo "== status counters read from the status port (127.0.0.1:2225)"
python3 - <<'PY' || { echo "demo: the launcher's status service did not answer on 127.0.0.1:2225" >&2; exit 1; }
import socket, struct
names = {0: "record size", 3: "up-time (s)", 4: "maps started", 5: "maps running", 6: "maps failed",
         7: "run time of successful maps (s)", 8: "run time of failed maps (s)", 9: "start time",
         10: "requests pending", 12: "watches loaded", 14: "most requests pending", 16: "launcher state",
         30: "function failures"}
states = {0: "stopped", 1: "stopping", 2: "pausing", 3: "paused", 4: "running", 5: "starting", 7: "error"}
with socket.create_connection(("127.0.0.1", 2225), timeout=10) as s:
    s.sendall(struct.pack(">II", 8, 0))          # request type 0: the counters
    buf = b""
    while True:
        while len(buf) < 4 or len(buf) < struct.unpack(">I", buf[:4])[0]:
            chunk = s.recv(4096)
            if not chunk:
                raise SystemExit("connection closed")
            buf += chunk
        size = struct.unpack(">I", buf[:4])[0]
        msg, buf = buf[:size], buf[size:]
        if size == 124:
            break                                 # state packets may come first
    words = struct.unpack(">31I", msg)
    for i, name in names.items():
        extra = f" ({states.get(words[i], '?')})" if i == 16 else ""
        print(f"  word {i:2}  {name:34} {words[i]}{extra}")
PY
echo "== message log (launcher.log)"
[ -f launcher.log ] && cat launcher.log || echo "(no message log)"
echo "== debug trace (first records)"
head -n 40 "$TMP_DIR/ioDebug_$LAUNCHER_PID.log" 2>/dev/null || echo "(no trace)"

echo "== stopping the launcher with SIGUSR1"
kill -USR1 "$LAUNCHER_PID"
set +e
wait "$LAUNCHER_PID"
STATUS=$?
set -e
LAUNCHER_PID=
echo "== launcher exited with status $STATUS"
echo "== exit-status file .launcherExitStatus holds: $(tr -d '\0' < "$HOME_DIR/.launcherExitStatus")"
echo "== launcher log (launcher.txt)"
cat "$HOME_DIR/launcher.txt" 2>/dev/null || echo "(no launcher log)"
if [ -e "$HOME_DIR/.launcherPID" ]; then echo "== PID file still present"; else echo "== PID file removed"; fi
if [ "$STATUS" -ne 0 ]; then echo "demo: the launcher ended with status $STATUS" >&2; exit 1; fi
