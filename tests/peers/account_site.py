#!/usr/bin/python3
# The suite account site and its to-do service for tests, on 127.0.0.1 (standard library only).
# It checks what the real site checks: method and path, the bearer header byte for byte, no
# Authorization on the token exchange, the JSON content type, a compact body with sorted keys,
# and the user agent. A request that breaks a rule is answered 418 and logged with its faults.
#   account_site.py [--port 0]   prints "READY <port>"
# POST /control/token     the body is the token the site expects ("" : any bearer is refused)
# POST /control/answer    {"path": p, "status": n, "json": v | "text": t | "silent": true}:
#                         the answers for p from now on (default 404 JSON)
# GET  /control/log       every request so far: method, path, authorization, agent, type,
#                         body, faults
# POST /control/reset     forgets answers and the log
import argparse, json, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

p = argparse.ArgumentParser()
p.add_argument('--port', type=int, default=0)
a = p.parse_args()
lock = threading.Lock()
state = {'token': None, 'answers': {}, 'log': []}

METHODS = {'/api/token/': 'POST', '/api/whoami/': 'GET', '/api/destinations/': 'GET',
           '/api/sign-out/': 'POST', '/api/todos/': 'POST'}
AGENTS = {'/api/todos/': 'OrlixMail/0.6.1'}


def faults_of(method, path, headers, body):
    faults = []
    if METHODS.get(path) != method:
        faults.append('method')
    if headers.get('User-Agent') != AGENTS.get(path, 'OrlixOffice/0.1.0'):
        faults.append('agent')
    auth = headers.get('Authorization')
    if path == '/api/token/':
        if auth is not None:
            faults.append('authorization on the exchange')
    # Header values arrive decoded as Latin-1: compare the bytes on the wire.
    elif auth is None or auth.encode('latin-1') != ('Bearer ' + (state['token'] or '')).encode():
        faults.append('bearer')
    if path in ('/api/token/', '/api/todos/'):
        if headers.get('Content-Type') != 'application/json':
            faults.append('content type')
        try:
            obj = json.loads(body)
            if json.dumps(obj, separators=(',', ':'), sort_keys=True, ensure_ascii=False) != body:
                faults.append('body not compact and sorted')
        except ValueError:
            faults.append('body not JSON')
    elif path == '/api/sign-out/' and body:
        faults.append('sign-out body')
    return faults


class H(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, fmt, *args):
        pass

    def send(self, status, body=b'', ctype='application/json'):
        self.send_response(status)
        if body:
            self.send_header('Content-Type', ctype)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        n = int(self.headers.get('Content-Length') or 0)
        return self.rfile.read(n).decode('utf-8', 'replace') if n else ''

    def control(self, body):
        with lock:
            if self.path == '/control/token':
                state['token'] = body
            elif self.path == '/control/answer':
                answer = json.loads(body)
                state['answers'][answer['path']] = answer
            elif self.path == '/control/reset':
                state['answers'].clear()
                state['log'].clear()
            elif self.path == '/control/log':
                return self.send(200, json.dumps(state['log']).encode())
            else:
                return self.send(404)
        self.send(204)

    def handle_any(self):
        body = self.body()
        if self.path.startswith('/control/'):
            return self.control(body)
        with lock:
            faults = faults_of(self.command, self.path, self.headers, body)
            state['log'].append({'method': self.command, 'path': self.path,
                                 'authorization': self.headers.get('Authorization'),
                                 'agent': self.headers.get('User-Agent'),
                                 'type': self.headers.get('Content-Type'),
                                 'body': body, 'faults': faults})
            answer = state['answers'].get(self.path, {'status': 404, 'json': {'detail': 'none'}})
        if faults:
            return self.send(418, json.dumps({'faults': faults}).encode())
        if answer.get('silent'):
            time.sleep(60)
            return
        if 'json' in answer:
            return self.send(answer['status'], json.dumps(answer['json']).encode())
        text = answer.get('text', '')
        self.send(answer['status'], text.encode(), 'text/html')

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


srv = ThreadingHTTPServer(('127.0.0.1', a.port), H)
srv.daemon_threads = True
print(f'READY {srv.server_address[1]}', flush=True)
srv.serve_forever()
