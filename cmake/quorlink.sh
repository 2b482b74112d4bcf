#!/bin/sh
# quorlink.sh OUTPUT -- LINK COMMAND...: the build's link step.  The linker
# writes OUTPUT under another name in its directory, which is then renamed to
# OUTPUT: a launcher, qvxr or plug-in running from the build tree keeps the
# program or library it has mapped whole, and one started meanwhile never
# loads a half-written one.  A failed link leaves OUTPUT as it was.
# A command that does not name OUTPUT after -o (an archive) runs as it is.
out=$1
shift
[ "$1" = "--" ] && shift
tmp=$(dirname -- "$out")/.$(basename -- "$out").link$$
found=
prev=
for arg in "$@"; do
  shift
  if [ "$prev" = "-o" ] && [ "$arg" = "$out" ] && [ -z "$found" ]; then
    arg=$tmp
    found=1
  fi
  set -- "$@" "$arg"
  prev=$arg
done
[ -n "$found" ] || exec "$@"
trap 'rm -f -- "$tmp"' EXIT
trap 'rm -f -- "$tmp"; exit 1' HUP INT TERM
"$@" || exit $?
mv -f -- "$tmp" "$out"
