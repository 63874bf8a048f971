#!/usr/bin/python3
# An OAuth 2.0 provider for tests, on 127.0.0.1 (standard library only). It checks what a real
# provider checks: the loopback redirect address, PKCE S256, the client id, the form body, and
# code and refresh grants with rotating refresh tokens. It also answers Dovecot's token
# introspection (oauth2 passdb, introspection_mode = post).
#   fake_oauth.py [--port 0] [--user alice]   prints "READY <port>"
# GET  /authorize   302 to redirect_uri?code=..&state=..; a login_hint beginning
#                   "deny@" answers error=access_denied, "norefresh@" gets tokens without a
#                   refresh token, "keep@" gets a refresh token that is never rotated,
#                   "huge@" a 2 MiB token answer and "wordy@" a refusal with a 10 KB
#                   description.
# POST /token       grant_type authorization_code or refresh_token
# POST /introspect  {"active": true, "username": ...} for a token it gave out
# POST /control/forget  forgets every access token it gave out (as after a lost session)
# POST /control/revoke  forgets every access and refresh token (as a revoked grant)
# GET  /control/log     the grant type of every token request so far, in order
# POST /control/slow    body "seconds=N": a refresh grant is answered N seconds after it came
#                       (its token rotated at once, as a provider whose answer is still on the
#                       wire); 0 answers at once again
# Requests are logged by method and path only: queries and bodies carry secrets.
import argparse, base64, hashlib, json, re, secrets, sys, time, urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

p = argparse.ArgumentParser()
p.add_argument('--port', type=int, default=0)
p.add_argument('--user', default='alice')
a = p.parse_args()
codes, tokens, refresh = {}, {}, {}
grants = []
slow = [0.0]
VERIFIER = re.compile(r'^[A-Za-z0-9._~-]{43,128}$')

def b64url(b): return base64.urlsafe_b64encode(b).rstrip(b'=').decode()

class H(BaseHTTPRequestHandler):
    def log_message(self, fmt, *args):
        print(f'fake-oauth: {self.command} {urllib.parse.urlsplit(self.path).path}', file=sys.stderr, flush=True)

    def reply(self, code, obj=None, headers=()):
        body = json.dumps(obj).encode() if obj is not None else b''
        self.send_response(code)
        for k, v in headers: self.send_header(k, v)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def bad(self, error, description):
        return self.reply(400, {'error': error, 'error_description': description})

    def do_GET(self):
        u = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(u.query))
        if u.path == '/control/log': return self.reply(200, grants)
        if u.path != '/authorize': return self.reply(404, {'error': 'not_found'})
        ru = q.get('redirect_uri', '')
        if (not re.match(r'^http://127\.0\.0\.1:[0-9]+/', ru) or q.get('response_type') != 'code'
                or q.get('code_challenge_method') != 'S256' or len(q.get('code_challenge', '')) != 43
                or not q.get('state') or not q.get('client_id')):
            return self.bad('invalid_request', 'bad authorization request')
        hint = q.get('login_hint', '')
        if hint.startswith('deny@'):
            loc = ru + '?' + urllib.parse.urlencode({'error': 'access_denied', 'state': q['state']})
        else:
            code = secrets.token_urlsafe(12)
            codes[code] = (q['code_challenge'], ru, q['client_id'], hint)
            loc = ru + '?' + urllib.parse.urlencode({'code': code, 'state': q['state']})
        self.reply(302, None, [('Location', loc)])

    def issue(self, cid, hint, old=None):
        at = 'at-' + secrets.token_urlsafe(16)
        tokens[at] = a.user
        answer = {'access_token': at, 'expires_in': 3600, 'token_type': 'Bearer'}
        if hint.startswith('norefresh@'): return answer
        if old is not None and hint.startswith('keep@'): return answer
        if old is not None: del refresh[old]  # rotated: the old one is spent
        rt = 'rt-' + secrets.token_urlsafe(16)
        refresh[rt] = (cid, hint)
        answer['refresh_token'] = rt
        return answer

    def do_POST(self):
        n = int(self.headers.get('Content-Length') or 0)
        raw = self.rfile.read(n).decode()
        f = dict(urllib.parse.parse_qsl(raw, keep_blank_values=True))
        if self.path == '/introspect':
            t = f.get('token', '')
            return self.reply(200, {'active': True, 'username': tokens[t]} if t in tokens else {'active': False})
        if self.path == '/control/slow':
            slow[0] = float(f.get('seconds', '0'))
            return self.reply(200, {})
        if self.path in ('/control/forget', '/control/revoke'):
            tokens.clear()
            if self.path == '/control/revoke': refresh.clear()
            return self.reply(200, {})
        if self.path != '/token': return self.reply(404, {'error': 'not_found'})
        if self.headers.get('Content-Type', '').split(';')[0].strip() != 'application/x-www-form-urlencoded':
            return self.bad('invalid_request', 'the body is not a form')
        if self.headers.get('Expect') is not None:
            return self.bad('invalid_request', 'unexpected Expect header')
        g = f.get('grant_type')
        grants.append(g)
        if g == 'authorization_code':
            c = codes.pop(f.get('code', ''), None)
            if not c: return self.bad('invalid_grant', 'unknown code')
            chal, ru, cid, hint = c
            v = f.get('code_verifier', '')
            if not VERIFIER.match(v) or b64url(hashlib.sha256(v.encode()).digest()) != chal:
                return self.bad('invalid_grant', 'PKCE verifier mismatch')
            if f.get('redirect_uri') != ru or f.get('client_id') != cid:
                return self.bad('invalid_grant', 'redirect_uri or client_id mismatch')
            if hint.startswith('huge@'):
                return self.reply(200, dict(self.issue(cid, hint), padding='p' * (2 << 20)))
            if hint.startswith('wordy@'):
                return self.bad('invalid_grant', '\u00e9' * 5000)
            return self.reply(200, self.issue(cid, hint))
        if g == 'refresh_token':
            old = f.get('refresh_token', '')
            if old not in refresh: return self.reply(400, {'error': 'invalid_grant'})
            cid, hint = refresh[old]
            if f.get('client_id') != cid: return self.bad('invalid_client', 'client_id mismatch')
            answer = self.issue(cid, hint, old)
            if slow[0] > 0: time.sleep(slow[0])
            try:
                return self.reply(200, answer)
            except OSError:
                return None  # the client went before the answer: its token is spent all the same
        return self.reply(400, {'error': 'unsupported_grant_type'})

s = ThreadingHTTPServer(('127.0.0.1', a.port), H)
print(f'READY {s.server_address[1]}', flush=True)
s.serve_forever()
