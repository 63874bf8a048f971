#!/bin/bash
# Makes the folder indexes (.msf) that the real-Thunderbird test copies beside its mboxes in
# host/tests/data/thunderbird. Without an index Thunderbird lists no message of a folder, and a
# headless Thunderbird never writes one: it takes one run with a window, where the add-on in
# index-addon/ shows each folder once. Run it again whenever an mbox there changes:
#   host/tests/thunderbird/make-index.sh
# An index holds its mbox's size and modification time; the test sets the same time (kMboxTime).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
data=$here/../data/thunderbird
stamp="2024-01-04 00:00:00 UTC"

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" env GSETTINGS_BACKEND=memory GTK_USE_PORTAL=0 "$0"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work
profile=$work/profile
thunderbird --headless -CreateProfile "index $profile" >/dev/null 2>&1
cat >"$profile/user.js" <<'PREFS'
user_pref("extensions.autoDisableScopes", 0);
user_pref("extensions.webextensions.background-delayed-startup", false);
user_pref("devtools.console.stdout.content", true);
user_pref("mail.accountmanager.accounts", "account1,account2");
user_pref("mail.accountmanager.localfoldersserver", "server1");
user_pref("mail.account.account1.server", "server1");
user_pref("mail.server.server1.type", "none");
user_pref("mail.server.server1.hostname", "Local Folders");
user_pref("mail.server.server1.userName", "nobody");
user_pref("mail.server.server1.directory-rel", "[ProfD]Mail/Local Folders");
user_pref("mail.account.account2.server", "server2");
user_pref("mail.server.server2.type", "pop3");
user_pref("mail.server.server2.hostname", "pop.example.test");
user_pref("mail.server.server2.userName", "ann");
user_pref("mail.server.server2.directory-rel", "[ProfD]Mail/pop.example.test");
user_pref("mail.server.server2.login_at_startup", false);
user_pref("mail.server.server2.check_new_mail", false);
PREFS
local=$profile/Mail/Local\ Folders
pop=$profile/Mail/pop.example.test
mkdir -p "$local" "$pop" "$profile/extensions"
cp "$data/Probe" "$local/Probe"
cp "$data/Inbox" "$pop/Inbox"
cp "$data/Bulk" "$pop/Bulk"
touch -d "$stamp" "$local/Probe" "$pop/Inbox" "$pop/Bulk"
/usr/bin/python3 - "$here/index-addon" "$profile/extensions/index@orlix.test.xpi" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_STORED) as z:
    for name in ("manifest.json", "background.js"):
        z.write(f"{sys.argv[1]}/{name}", name)
PY

thunderbird -profile "$profile" >"$work/log" 2>&1 &
pid=$!
for _ in $(seq 240); do
  grep -q "index: shown" "$work/log" && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/log" >&2; exit 1; }
  sleep 0.5
done
grep -q "index: shown" "$work/log" || { kill "$pid"; cat "$work/log" >&2; exit 1; }
# Thunderbird writes the folder's size and time into the index as it shuts down.
kill "$pid"
wait "$pid" || true
for f in "$local/Probe.msf" "$pop/Inbox.msf" "$pop/Bulk.msf"; do grep -q "(^A5" "$f"; done
cp "$local/Probe.msf" "$pop/Inbox.msf" "$pop/Bulk.msf" "$data/"
echo "made $data/Probe.msf, $data/Inbox.msf and $data/Bulk.msf"
