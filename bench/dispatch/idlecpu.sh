#!/usr/bin/env bash
# bench/dispatch/idlecpu.sh BUILD_DIR: CPU time a launcher with 100 watches
# (99 file-triggered, 1 time-triggered every 5 s) uses over 10 s of idling.
set -euo pipefail
BUILD=$(readlink -f "${1:?usage: idlecpu.sh BUILD_DIR}")
SRC=$(dirname "$(readlink -f "$0")")/../../examples
S=$(mktemp -d "${TMPDIR:-/tmp}/quor-idle.XXXXXX")
PID=
cleanup() {
  if [ -n "$PID" ] && kill -0 "$PID" 2>/dev/null; then kill -KILL "$PID"; fi
  rm -rf "$S"
}
trap cleanup EXIT
cp -r "$SRC" "$S/home"
mkdir "$S/tmp"
{
  echo "[system idle]"
  echo "version = 25"
  for i in $(seq 1 99); do
    printf '[watch]\nszMapFile = maps/copy.kvb\nszComponent = copy%d\nnWorkFileType = 1\n' "$i"
    printf '[input]\nszSource = ../data/in/w%d_*.txt\nbTrigger = 1\n[output]\nszTarget = ../data/out/w%d.txt\n' "$i" "$i"
  done
  printf '[watch]\nszMapFile = maps/tick.kvb\nszComponent = tick\nnWorkFileType = 1\nbTimeOn = 1\n'
  printf 'usInterval = 5\nusUnit = 4\n[output]\nszTarget = ../data/out/tick.txt\nbAppend = 1\n'
} > "$S/home/systems/idle.desc"
rm -f "$S/home/systems/demo.desc"
"$BUILD/bin/zpfwrite" "$S/home/systems/idle.desc" "$S/home/systems/idle.zpf" >/dev/null
for m in "$S"/home/maps/*.mps; do "$BUILD/bin/mapc" "$m" >/dev/null; done
cd "$S/home"
ZYR_HOME_DIR=$S/home ZYR_TMP_DIR=$S/tmp "$BUILD/bin/launcher" >/dev/null 2>&1 &
PID=$!
sleep 4  # start-up
ticks() { awk '{print $14 + $15}' "/proc/$PID/stat"; }
HZ=$(getconf CLK_TCK)
A=$(ticks)
sleep 10
B=$(ticks)
echo "idle launcher, 100 watches, 10 s: $(( (B - A) * 1000 / HZ )) ms CPU ($(awk -v t=$((B - A)) -v hz="$HZ" 'BEGIN{printf "%.2f", t / hz / 10 * 100}') % of one core)"
kill -USR1 "$PID"
wait "$PID" || true
PID=
