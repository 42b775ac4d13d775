#!/usr/bin/env python3
"""A loopback HTTPS server that plays the update host for tests.

Started with --root DIR --cert FILE --key FILE, it listens on 127.0.0.1 twice: with TLS (the
certificate given, made by the test from its own authority) and in plain HTTP, and prints
"<tls port> <plain port>" on one line. Both serve the same routes.

Answers come from DIR/routes.json, read on every request: an object from request path to an
answer with these optional keys:
  status        the status code (200; 302 when "redirect" is given)
  body          the body as text, or
  body_file     a file under DIR whose bytes are the body
  redirect      the Location header's value
  delay_ms      a pause before the status line
  content_length  the Content-Length to announce instead of the body's length
  omit_length   send no Content-Length and end the body by closing the connection
  stall_after   send this many body bytes, then hold the connection without sending more
A path without a route is answered 404. Every request is appended to DIR/requests.jsonl as
{"path", "headers"}.
"""

import argparse
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    root = args.root
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            pass

        def do_GET(self):
            with log_lock:
                with open(os.path.join(root, "requests.jsonl"), "a") as log:
                    log.write(json.dumps({"path": self.path,
                                          "headers": [[k, v] for k, v in self.headers.items()]})
                              + "\n")
            try:
                with open(os.path.join(root, "routes.json")) as f:
                    routes = json.load(f)
            except FileNotFoundError:
                routes = {}
            answer = routes.get(self.path)
            if answer is None:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if answer.get("delay_ms"):
                time.sleep(answer["delay_ms"] / 1000.0)
            body = b""
            if "body_file" in answer:
                with open(os.path.join(root, answer["body_file"]), "rb") as f:
                    body = f.read()
            elif "body" in answer:
                body = answer["body"].encode("utf-8")
            status = answer.get("status", 302 if "redirect" in answer else 200)
            self.send_response(status)
            if "redirect" in answer:
                self.send_header("Location", answer["redirect"])
            if answer.get("omit_length"):
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(answer.get("content_length", len(body))))
            self.end_headers()
            if "stall_after" in answer:
                self.wfile.write(body[: answer["stall_after"]])
                self.wfile.flush()
                time.sleep(3600)
                return
            self.wfile.write(body)

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

    tls = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    tls.socket = context.wrap_socket(tls.socket, server_side=True)
    plain = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=plain.serve_forever, daemon=True).start()
    print(tls.server_address[1], plain.server_address[1], flush=True)
    tls.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
