#!/usr/bin/python3
# A quote server for the tests, on 127.0.0.1 at a free port that it prints as its
# first line. Each request is answered as the folder given says at that moment:
# "behaviour" holds "answer" (the bytes of "answer.html"), "slow" (the answer
# after 12 s) or "drop" (the connection closed without an answer). The path of
# every request is appended to "requests.txt".
import http.server
import os
import sys
import time

folder = sys.argv[1]


def read(name, default=b""):
    try:
        with open(os.path.join(folder, name), "rb") as f:
            return f.read()
    except OSError:
        return default


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(os.path.join(folder, "requests.txt"), "a") as f:
            f.write(self.path + "\n")
        behaviour = read("behaviour", b"answer").strip()
        if behaviour == b"drop":
            self.close_connection = True
            self.connection.close()
            return
        if behaviour == b"slow":
            time.sleep(12)
        body = read("answer.html")
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=macintosh")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
