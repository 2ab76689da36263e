#!/bin/sh
# run_with_keyring.sh 0|1 TEST [args]: runs TEST on a private session bus, with an unlocked
# gnome-keyring in a throw-away home when the first argument is 1. The keyring daemon ends
# with the bus.
set -e
mode=$1; shift
home=$(mktemp -d /tmp/brisko-keyring-XXXXXX)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" BRISKO_TEST_SECRET_SERVICE="$mode"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- sh -c '
  if [ "$BRISKO_TEST_SECRET_SERVICE" = 1 ]; then
    printf pw | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
  fi
  exec "$@"' sh "$@"
