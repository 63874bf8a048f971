#!/usr/bin/env bash
# Runs a command inside a private session bus with an unlocked gnome-keyring Secret Service:
#   tests/peers/secret-service.sh COMMAND [ARGS...]
# HOME is a fresh folder, set before the bus starts, so no keyring of the machine's user is
# touched. The keyring's password is handed to COMMAND in ORLIX_TEST_KEYRING_PASSWORD (tests
# lock and unlock the collection with it). Fails loudly when the "default" alias is not set,
# since every keyring test would otherwise land on "no keyring".
set -uo pipefail

if [ "${1:-}" != "--inside" ]; then
  for tool in dbus-run-session gnome-keyring-daemon gdbus; do
    command -v "$tool" >/dev/null || { echo "secret-service.sh: $tool is missing" >&2; exit 2; }
  done
  home=$(mktemp -d /tmp/orlix-keyring-XXXXXX)
  export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
         XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 0700 "$XDG_RUNTIME_DIR"
  unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
  dbus-run-session -- "$0" --inside "$@"
  rc=$?
  rm -rf -- "$home"
  exit $rc
fi
shift

password=orlix-test-keyring
printf '%s' "$password" | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null \
  || { echo "secret-service.sh: gnome-keyring-daemon did not start" >&2; exit 2; }

alias_path=""
for _ in $(seq 1 100); do
  alias_path=$(gdbus call --session --dest org.freedesktop.secrets \
    --object-path /org/freedesktop/secrets \
    --method org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null) && \
    [ "$alias_path" != "(objectpath '/',)" ] && break
  alias_path=""
  sleep 0.1
done
if [ -z "$alias_path" ]; then
  echo "secret-service.sh: the keyring has no \"default\" alias; every test would see no keyring" >&2
  exit 2
fi

daemon_pid=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets \
  | sed -n 's/^(uint32 \([0-9]*\),)$/\1/p')

ORLIX_TEST_KEYRING_PASSWORD="$password" "$@"
rc=$?
if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null; fi
exit $rc
