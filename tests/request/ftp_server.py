#!/usr/bin/python3
# An FTP server for the upload tests, on 127.0.0.1 at a free port that it prints
# as its first line. One account, its password read from the first line of the
# standard input; `--drop-second` closes the connection when a
# second file is being stored, as a server that fails mid-request would.
import argparse
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

parser = argparse.ArgumentParser()
parser.add_argument("root")
parser.add_argument("user")
parser.add_argument("--drop-second", action="store_true")
args = parser.parse_args()
password = sys.stdin.readline().rstrip("\n")

authorizer = DummyAuthorizer()
authorizer.add_user(args.user, password, args.root, perm="elradfmw")


class Handler(FTPHandler):
    stored = 0

    def ftp_STOR(self, file, mode="w"):
        if args.drop_second and Handler.stored >= 1:
            self.close()
            return
        return FTPHandler.ftp_STOR(self, file, mode)

    def on_file_received(self, file):
        Handler.stored += 1


Handler.authorizer = authorizer
Handler.passive_ports = None
server = FTPServer(("127.0.0.1", 0), Handler)
print(server.socket.getsockname()[1], flush=True)
sys.stdout.close()
server.serve_forever()
