#!/bin/bash
# Throwaway Dovecot 2.3 on loopback, everything under one directory, for tests (run as root, no systemd).
#   imap-server.sh DIR IMAP_PORT IMAPS_PORT [OAUTH_INTROSPECT_URL] [EXTRA_CONF_FILE]   -> starts `dovecot -F`, prints its PID
# Users alice/alicepw and bob/bobpw (passwd-file); mail stored as uid nobody under DIR/home.
# OAUTH_INTROSPECT_URL (may be ""): adds XOAUTH2/OAUTHBEARER through the oauth2 passdb (introspection_mode = post).
# EXTRA_CONF_FILE: appended verbatim (e.g. "protocol imap { imap_capability = IMAP4rev1 IDLE }" to hide MOVE/UIDPLUS,
#   or "imap_idle_notify_interval = 2 secs" inside protocol imap for fast keep-alives).
# A cert.pem/key.pem already in DIR is used as it is (tests that need another name put theirs there).
# Stop it with: kill PID (only that PID). doveadm -c DIR/dovecot.conf save -u alice -m INBOX < msg   delivers a message.
set -euo pipefail
D=$(readlink -f "$1"); P=$2; PS=$3; OAUTH=${4:-}; EXTRA=${5:-}
if [ "$(id -u)" -ne 0 ]; then
  echo "imap-server.sh: needs root to run Dovecot as its own user (its login, auth and mail users)" >&2
  exit 1
fi
command -v dovecot >/dev/null || { echo "imap-server.sh: dovecot is not installed (dovecot-imapd)" >&2; exit 1; }
mkdir -p "$D"/{run,state,log,home}
# Dovecot's auth process runs unprivileged and must read the users file.
chmod 0755 "$D"
chown nobody:nogroup "$D/home"
[ -f "$D/cert.pem" ] || openssl req -x509 -newkey rsa:2048 -nodes -keyout "$D/key.pem" -out "$D/cert.pem" \
  -days 30 -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
printf 'alice:{PLAIN}alicepw::::::\nbob:{PLAIN}bobpw::::::\n' > "$D/users"
MECHS="plain login"; OAUTH_PASSDB=""
if [ -n "$OAUTH" ]; then
  MECHS="plain login xoauth2 oauthbearer"
  printf 'introspection_mode = post\nintrospection_url = %s\nusername_attribute = username\nactive_attribute = active\nactive_value = true\n' "$OAUTH" > "$D/oauth2.conf.ext"
  OAUTH_PASSDB="passdb {
  driver = oauth2
  mechanisms = xoauth2 oauthbearer
  args = $D/oauth2.conf.ext
}"
fi
cat > "$D/dovecot.conf" <<CONF
# Complete on its own: nothing from /etc/dovecot is included.
base_dir = $D/run
state_dir = $D/state
log_path = $D/log/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = yes
ssl_cert = <$D/cert.pem
ssl_key = <$D/key.pem
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = no
auth_failure_delay = 0
auth_mechanisms = $MECHS
$OAUTH_PASSDB
passdb {
  driver = passwd-file
  mechanisms = plain login
  args = scheme=PLAIN username_format=%u $D/users
}
userdb {
  driver = passwd-file
  args = username_format=%u $D/users
  default_fields = uid=nobody gid=nogroup home=$D/home/%u
}
mail_location = maildir:~/Maildir
namespace inbox {
  inbox = yes
  separator = /
  mailbox Drafts {
    special_use = \\Drafts
    auto = subscribe
  }
  mailbox Sent {
    special_use = \\Sent
    auto = subscribe
  }
  mailbox Trash {
    special_use = \\Trash
    auto = subscribe
  }
  mailbox Junk {
    special_use = \\Junk
    auto = subscribe
  }
  mailbox Archive {
    special_use = \\Archive
    auto = subscribe
  }
}
service imap-login {
  inet_listener imap {
    address = 127.0.0.1
    port = $P
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = $PS
    ssl = yes
  }
}
protocol imap {
  mail_max_userip_connections = 50
}
CONF
[ -n "$EXTRA" ] && cat "$EXTRA" >> "$D/dovecot.conf"
dovecot -F -c "$D/dovecot.conf" >"$D/log/foreground.log" 2>&1 &
echo $!
