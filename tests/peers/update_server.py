#!/usr/bin/python3
# HTTPS update server for tests: serves the files of --dir, answers any /updates/... path with
# the status in DIR/answer.status (default 204) and the body DIR/answer.json, and /short/NAME
# with a Content-Length larger than the file before closing (a cut download), /flood/NAME with the
# file and then endless bytes and no Content-Length, and /slow/NAME one byte every 0.9 s. Every
# request's path is appended to DIR/requests.log.
#   update_server.py --dir DIR --cert CERT --key KEY   -> prints "READY <port>"
import argparse, http.server, os, ssl, sys, time

p = argparse.ArgumentParser()
p.add_argument('--dir', required=True); p.add_argument('--cert', required=True); p.add_argument('--key', required=True)
a = p.parse_args()

class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args): pass

    def send_bytes(self, status, body, length=None):
        self.send_response(status)
        self.send_header('Content-Length', str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)

    # The client hangs up on these; that is the point, not an error.
    def send_endless(self, data):
        self.send_response(200); self.send_header('Connection', 'close'); self.end_headers()
        self.close_connection = True
        try:
            self.wfile.write(data)
            chunk = b'x' * 65536
            while True: self.wfile.write(chunk)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError): pass

    def send_slowly(self, data):
        self.send_response(200); self.send_header('Content-Length', str(len(data))); self.end_headers()
        try:
            for i in range(len(data)):
                self.wfile.write(data[i:i + 1]); self.wfile.flush(); time.sleep(0.9)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError): pass

    def do_GET(self):
        with open(os.path.join(a.dir, 'requests.log'), 'a') as log: log.write(self.path + '\n')
        if self.path.startswith('/updates/'):
            status_file = os.path.join(a.dir, 'answer.status')
            status = int(open(status_file).read()) if os.path.exists(status_file) else 204
            body = open(os.path.join(a.dir, 'answer.json'), 'rb').read() if status == 200 else b''
            if status == 204:
                self.send_response(204); self.end_headers(); return
            return self.send_bytes(status, body)
        name = os.path.basename(self.path)
        path = os.path.join(a.dir, name)
        if not os.path.isfile(path):
            return self.send_bytes(404, b'not found')
        data = open(path, 'rb').read()
        if self.path.startswith('/short/'):
            return self.send_bytes(200, data[: len(data) // 2], length=len(data))
        if self.path.startswith('/flood/'):
            return self.send_endless(data)
        if self.path.startswith('/slow/'):
            return self.send_slowly(data)
        self.send_bytes(200, data)

srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH); ctx.load_cert_chain(a.cert, a.key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(f'READY {srv.server_address[1]}', flush=True)
srv.serve_forever()
