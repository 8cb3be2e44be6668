#!/usr/bin/env bash
# Takes a screenshot of the diagnostic window after the built-in damaged sample,
# under a virtual X server, for the README:
#   scripts/screenshot.sh [OUT.png] [history|preview]
# With "history", the application is started again without a file once the
# diagnostic has ended: its new window opens on the history pane.
# With "preview", the damaged file is a DV camcorder recording cut by a power
# loss (its frames need no good file), and the preview view shows a rebuilt
# picture once its row is clicked (with xdotool).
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

# A display number nobody uses, chosen by the server itself, so that screenshots
# taken side by side never meet on one display.
width=980 height=680  # the window, which no window manager moves or frames
Xvfb -displayfd 3 -screen 0 "${width}x${height}x24" -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
display=""
for _ in $(seq 100); do
  display=$(cat "$work/display" 2>/dev/null || true)
  [ -n "$display" ] && [ -e "/tmp/.X11-unix/X$display" ] && break
  sleep 0.1
done
[ -n "$display" ] || { echo "Xvfb did not start" >&2; exit 1; }

# A new user: settings and the Kestrova Folder of their own.
# Its own session too: the application of another session never takes the file.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_CONFIG_HOME/Kestrova" "$work/Kestrova" "$HOME/Videos"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
printf '[General]\nKestrovaFolder=%s\nHideStartingPoint=1\n' "$work/Kestrova" > "$XDG_CONFIG_HOME/Kestrova/Kestrova.conf"
export DISPLAY=":$display" QT_QPA_PLATFORM=xcb
[ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
# The damaged file lies where a user keeps movies, so the picture shows no
# folder of the machine it was taken on.
item="$HOME/Videos/holiday.mov"
cp "$sample" "$item"
if [ "$mode" = preview ]; then
  command -v xdotool >/dev/null || { echo "preview needs xdotool" >&2; exit 2; }
  # Six seconds of a PAL camcorder with its sound; the last quarter, and the
  # movie index written at the end, are lost.
  ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc2=size=720x576:rate=25" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000" -t 6 -vf noise=alls=16:allf=u \
    -c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le -ac 2 -f mov "$work/full.mov"
  size=$(stat -c %s "$work/full.mov")
  head -c $((size * 3 / 4)) "$work/full.mov" > "$item"
fi
"$build/bin/kestrova" "$item" >"$work/app.log" 2>&1 &
app_pid=$!

# The diagnostic has ended once its case file is written.
case_file="$work/Kestrova/$(basename "${item%.*}")/upload-tmp/case.plist"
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
if [ "$mode" = preview ]; then
  # The second row, "Frames Preview", has no page: the preview view shows instead.
  # No window manager moves the window from the top left corner.
  xdotool mousemove 100 139 click 1 mousemove "$((width - 1))" "$((height - 1))"
  sleep 2
fi
mkdir -p "$(dirname "$out")"
ffmpeg -loglevel error -y -f x11grab -draw_mouse 0 -video_size "${width}x${height}" -i ":$display" -frames:v 1 "$out"
echo "$out"
