#!/bin/bash
# Runs brisko in its own folders under Xvfb (xvfb-run -a -s "-screen 0 1280x1024x24" tools/look/settings-window.sh), opens the
# settings window from the File menu and grabs each pane, the regular-expression test window and the
# window after Ctrl+W into $SHOTS/prefs-*.png, for a person to look at (it waits fixed times: no test).
set -u
root=$(mktemp -d /tmp/prefs-shot-XXXX)
export HOME=$root/home XDG_CONFIG_HOME=$root/config XDG_DATA_HOME=$root/data XDG_STATE_HOME=$root/state
mkdir -p $HOME
export BRISKO_NETWORK_TEST_HOST=127.0.0.2
${BRISKO_BIN:-build/bin/brisko} > $root/out.txt 2>&1 &
pid=$!
sleep 4
xdotool mousemove 20 8 click 1; sleep 1; xdotool key Up; sleep 0.3; xdotool key Return
sleep 3
wid=$(xdotool search --name "General Preferences" | head -1)
echo "wid=$wid"
xdotool getwindowgeometry $wid
xwd -root -silent | convert xwd:- ${SHOTS:-.}/prefs-0.png
for page in 1 2 3 4 5 6 7; do
  x=$((44 + 73*page)); 
  xdotool mousemove --window $wid $x ${MENU_OFFSET:-50} click 1
  sleep 1
  xwd -root -silent | convert xwd:- ${SHOTS:-.}/prefs-$page.png
done
# The whitelist's Test button opens the regular-expression test window.
xdotool mousemove --window $wid $((44 + 73*2)) 50 click 1; sleep 1
xdotool mousemove --window $wid 637 495 click 1; sleep 1
rid=$(xdotool search --name "Regular Expression Test" | head -1)
echo "regex=$rid"
xdotool mousemove --window $rid 100 47 click 1; sleep 0.3; xdotool type "cial(is)"
xdotool mousemove --window $rid 100 102 click 1; sleep 0.3; xdotool type "here is you cialis offer..."
xdotool mousemove --window $rid 164 138 click 1; sleep 3; xwd -id $rid -silent | convert xwd:- ${SHOTS:-.}/prefs-regex-window.png
xwd -root -silent | convert xwd:- ${SHOTS:-.}/prefs-regex.png
xdotool mousemove --window $rid 164 237 click 1; sleep 1
# Cmd+W closes the settings window.
xdotool mousemove --window $wid 660 540 click 1; sleep 0.5; xdotool key ctrl+w; sleep 2
echo "after close: $(xdotool search --name "Expressions" | wc -l) settings windows"
xwd -root -silent | convert xwd:- ${SHOTS:-.}/prefs-closed.png
kill $pid; sleep 1; kill -9 $pid 2>/dev/null
cat $root/out.txt | head -20
rm -rf $root
