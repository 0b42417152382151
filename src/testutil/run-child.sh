#!/bin/sh
# run-child.sh OUT ERR PROGRAM [ARGS...]
# Runs a native program for a test, its standard output and error in the files OUT and ERR, and
# ends it (SIGTERM) when the file OUT.stop appears or when the process that started this script
# ends; OUT.done appears once it has ended. Under Wine a Windows test starts Linux programs through Wine, which gives it no handle to
# wait for or end them: this script is that handle.
out=$1
err=$2
shift 2
parent=$(awk '/^PPid:/ {print $2}' /proc/$$/status)
"$@" >"$out" 2>"$err" </dev/null &
child=$!
trap 'kill -TERM "$child" 2>/dev/null; wait "$child"; : >"$out.done"; exit' TERM INT HUP
while kill -0 "$child" 2>/dev/null; do
  now=$(awk '/^PPid:/ {print $2}' /proc/$$/status)
  if [ -e "$out.stop" ] || [ "$now" != "$parent" ]; then
    kill -TERM "$child" 2>/dev/null
    break
  fi
  sleep 0.2
done
wait "$child"
: >"$out.done"
