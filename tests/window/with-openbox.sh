#!/bin/sh
# Runs a program on the virtual X server under a window manager, as on a desktop:
# window frames, their buttons and stacking are the manager's.
openbox --sm-disable >/dev/null 2>&1 &
manager=$!
sleep 1
"$@"
status=$?
kill "$manager" 2>/dev/null
wait "$manager" 2>/dev/null
exit "$status"
