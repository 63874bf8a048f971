#!/bin/bash
# Throwaway Cyrus IMAP 3.6 on loopback for tests that need its own answers (run as root).
#   cyrus-server.sh DIR IMAP_PORT   -> starts Cyrus's master in the foreground, prints its PID
# Debian's cyrus-imapd conflicts with dovecot-imapd, so it is not installed: the packages are
# fetched with apt-get download into DIR/debs and unpacked with dpkg-deb -x into DIR/root. The
# unpacked programs use the libraries of cyrus-common's dependencies installed from apt
# (libxapian30, libpcre3 and libpq5 are those a clean machine with the project's other packages
# lacks).
# Modern namespace (altnamespace, "/" separator). Every user's password is accepted
# (sasl_pwcheck_method alwaystrue); "cyrus" is the admin. Mail is kept as nobody under DIR.
# Exits 77 with the reason on stderr when Cyrus cannot be had here (no mirror, a missing
# library, not root); any other failure exits 1.
set -euo pipefail
D=$(readlink -f "$1"); P=$2
cannot() { echo "cyrus-server.sh: $*" >&2; exit 77; }
[ "$(id -u)" -eq 0 ] || cannot "needs root to run Cyrus as nobody"
mkdir -p "$D"/{debs,root,conf,part,log,sock}
if ! [ -x "$D/root/usr/sbin/cyrmaster" ]; then
  ( cd "$D/debs" && apt-get download cyrus-imapd cyrus-common >"$D/log/download.log" 2>&1 ) ||
    cannot "apt-get download cyrus-imapd cyrus-common failed: $(tail -n 2 "$D/log/download.log" | tr '\n' ' ')"
  for deb in "$D"/debs/*.deb; do dpkg-deb -x "$deb" "$D/root"; done
fi
R=$D/root
BIN=$R/usr/lib/cyrus/bin
export LD_LIBRARY_PATH=$R/usr/lib/x86_64-linux-gnu
missing=$(ldd "$BIN/imapd" "$R/usr/sbin/cyrmaster" 2>/dev/null | awk '/not found/ { print $1 }' | sort -u | tr '\n' ' ')
[ -z "$missing" ] || cannot "libraries of cyrus-common's dependencies are missing: $missing(apt-get install libxapian30 libpcre3 libpq5)"
cat > "$D/imapd.conf" <<CONF
configdirectory: $D/conf
defaultpartition: default
partition-default: $D/part
admins: cyrus
allowplaintext: yes
sasl_pwcheck_method: alwaystrue
sasl_mech_list: PLAIN LOGIN
cyrus_user: nobody
cyrus_group: nogroup
idlesocket: $D/sock/idle
lmtpsocket: $D/sock/lmtp
notifysocket: $D/sock/notify
mboxname_lockpath: $D/conf/lock
altnamespace: yes
unixhierarchysep: yes
syslog_prefix: orlix-cyrus
CONF
cat > "$D/cyrus.conf" <<CONF
START {
}
SERVICES {
  imap cmd="$BIN/imapd -C $D/imapd.conf" listen="127.0.0.1:$P" prefork=0
}
EVENTS {
}
CONF
chmod 0755 "$D"
chown -R nobody:nogroup "$D/conf" "$D/part" "$D/sock" "$D/log"
"$R/usr/sbin/cyrmaster" -C "$D/imapd.conf" -M "$D/cyrus.conf" -p "$D/master.pid" -D \
  >"$D/log/master.log" 2>&1 </dev/null &
echo $!
