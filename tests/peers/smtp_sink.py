#!/usr/bin/python3
# SMTP sink for tests (Debian python3-aiosmtpd; run with /usr/bin/python3, not a pyenv/venv python).
#   smtp_sink.py --port 0 --maildir DIR [--starttls CERT KEY [--require-tls]] [--implicit-tls CERT KEY]
#                [--auth USER:PASS] [--smtputf8] [--data-delay SECONDS] [--close-after-dot]
#                [--refuse-data TEXT]
# --data-delay: a slow server, which takes that long to answer the message's final dot.
# --refuse-data: each message is refused after its final dot (after the delay, when given) and
#   kept in the Maildir DIR-refused (new/), so a test counts the attempts.
# --close-after-dot: each message is kept, then the connection is closed before its reply.
# Prints "READY <port>" once listening; each accepted message lands in the Maildir DIR (new/).
import argparse, base64, asyncio, mailbox, signal, socket, ssl, sys
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

p = argparse.ArgumentParser()
p.add_argument('--host', default='127.0.0.1'); p.add_argument('--port', type=int, default=0)
p.add_argument('--maildir', required=True)
p.add_argument('--starttls', nargs=2, metavar=('CERT', 'KEY')); p.add_argument('--require-tls', action='store_true')
p.add_argument('--implicit-tls', nargs=2, metavar=('CERT', 'KEY'))
p.add_argument('--data-delay', type=float, default=0); p.add_argument('--auth', metavar='USER:PASS'); p.add_argument('--xoauth2', metavar='USER:TOKEN'); p.add_argument('--smtputf8', action='store_true'); p.add_argument('--no-auth-offer', action='store_true')
p.add_argument('--close-after-dot', action='store_true')
p.add_argument('--refuse-data', metavar='TEXT')  # every message refused after DATA with 554 TEXT
a = p.parse_args()

def ctx(cert, key):
    c = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH); c.load_cert_chain(cert, key); return c

def who(session):
    d = session.auth_data if session.authenticated else None
    return d.login.decode() if isinstance(d, LoginPassword) else ''

class Sink:
    def __init__(self, path):
        self.box = mailbox.Maildir(path, create=True)
        self.refused = mailbox.Maildir(path + '-refused', create=True) if a.refuse_data else None

    async def handle_DATA(self, server, session, envelope):
        if a.data_delay: await asyncio.sleep(a.data_delay)
        data = envelope.original_content or envelope.content
        if a.refuse_data:
            self.refused.add(data)
            return f'554 {a.refuse_data}'

        tls = bool(session.ssl) or server.transport.get_extra_info('ssl_object') is not None  # STARTTLS or implicit
        hdr = (f'X-Sink-From: {envelope.mail_from}\r\nX-Sink-To: {", ".join(envelope.rcpt_tos)}\r\n'
               f'X-Sink-TLS: {tls}\r\nX-Sink-Auth: {who(session)}\r\n').encode()
        self.box.add(hdr + data)
        print(f'MAIL from={envelope.mail_from} to={envelope.rcpt_tos} bytes={len(data)} tls={tls}', flush=True)
        if a.close_after_dot:
            server.transport.close()  # the reply written after this goes nowhere
        return '250 OK'

def authenticator(server, session, envelope, mechanism, auth_data):
    if not a.auth: return AuthResult(success=False, handled=False)
    user, pw = a.auth.split(':', 1)
    ok = isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user and auth_data.password.decode() == pw
    return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

async def auth_XOAUTH2(self, server, args):
    # SASL XOAUTH2 (offered only with --xoauth2): initial response on the AUTH line or after an empty 334.
    # A bad token gets a 334 JSON challenge; the client must answer it (empty line or \x01), then gets 535.
    user, tok = a.xoauth2.split(':', 1)
    if len(args) > 1:
        try: data = base64.b64decode(args[1], validate=True)
        except Exception: data = b''
    else:
        data = await server.challenge_auth('', encode_to_b64=False)  # aiosmtpd gives the decoded bytes
    if data is None or data is server.AuthLoginErr if hasattr(server, 'AuthLoginErr') else data is None:
        return AuthResult(success=False, handled=False)
    if data != f'user={user}\x01auth=Bearer {tok}\x01\x01'.encode():
        await server.challenge_auth(base64.b64encode(b'{"status":"401","schemes":"bearer"}').decode(), encode_to_b64=False)
        return AuthResult(success=False, handled=False)
    return AuthResult(success=True, handled=False, auth_data=LoginPassword(user.encode(), b''))
if a.xoauth2: Sink.auth_XOAUTH2 = auth_XOAUTH2

port = a.port
if port == 0:  # pick a free loopback port ourselves so we can print it before serving
    s = socket.socket(); s.bind((a.host, 0)); port = s.getsockname()[1]; s.close()
kw = dict(hostname=a.host, port=port, enable_SMTPUTF8=a.smtputf8, server_hostname='localhost')
if a.starttls: kw.update(tls_context=ctx(*a.starttls), require_starttls=a.require_tls)
if a.implicit_tls: kw.update(ssl_context=ctx(*a.implicit_tls))  # Controller's name for implicit TLS
if a.auth or a.xoauth2:
    # AUTH is offered only after STARTTLS when STARTTLS is configured.
    # aiosmtpd only counts STARTTLS as TLS, so on an implicit-TLS port it would never offer AUTH.
    kw.update(authenticator=authenticator, auth_required=True,
              auth_require_tls=bool(a.starttls))
if a.no_auth_offer: kw.update(auth_exclude_mechanism=['LOGIN', 'PLAIN'])
c = Controller(Sink(a.maildir), **kw)
c.start()
print(f'READY {port}', flush=True)
signal.sigwait({signal.SIGTERM, signal.SIGINT})
c.stop()
