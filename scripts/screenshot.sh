#!/usr/bin/env bash
# Takes a screenshot of the diagnostic window after the built-in damaged sample,
# under a virtual X server, for the README: scripts/screenshot.sh [OUT.png] [history]
# With "history", the application is started again without a file once the
# diagnostic has ended: its new window opens on the history pane.
# Needs Xvfb and ffmpeg (x11grab); the build folder must be built.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-docs/diagnostic-window.png}"
mode="${2:-window}"
build="${BUILD:-build}"
sample="$build/share/kestrova/samples/damaged-sample.mov"
[ -x "$build/bin/kestrova" ] && [ -f "$sample" ] || { echo "build first: $build/bin/kestrova, $sample" >&2; exit 2; }

work="$(mktemp -d)"
xvfb_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A display number nobody uses.
display=150
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
width=980 height=680  # the window, which no window manager moves or frames
Xvfb ":$display" -screen 0 "${width}x${height}x24" -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done

# A new user: settings and the Kestrova Folder of their own.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
mkdir -p "$XDG_CONFIG_HOME/Kestrova" "$work/Kestrova"
printf '[General]\nKestrovaFolder=%s\nHideStartingPoint=1\n' "$work/Kestrova" > "$XDG_CONFIG_HOME/Kestrova/Kestrova.conf"
export DISPLAY=":$display" QT_QPA_PLATFORM=xcb
[ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
"$build/bin/kestrova" "$(realpath "$sample")" >"$work/app.log" 2>&1 &
app_pid=$!

# The diagnostic has ended once its case file is written.
case_file="$work/Kestrova/damaged-sample/upload-tmp/case.plist"
for _ in $(seq 240); do
  [ -f "$case_file" ] && break
  kill -0 "$app_pid" 2>/dev/null || { cat "$work/app.log" >&2; exit 1; }
  sleep 0.5
done
[ -f "$case_file" ] || { echo "the diagnostic did not end" >&2; cat "$work/app.log" >&2; exit 1; }
if [ "$mode" = history ]; then
  sleep 1  # the case is in history.plist
  kill "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  "$build/bin/kestrova" >"$work/app2.log" 2>&1 &
  app_pid=$!
fi
sleep 3  # the strip slides in, the page draws
mkdir -p "$(dirname "$out")"
ffmpeg -loglevel error -y -f x11grab -draw_mouse 0 -video_size "${width}x${height}" -i ":$display" -frames:v 1 "$out"
echo "$out"
