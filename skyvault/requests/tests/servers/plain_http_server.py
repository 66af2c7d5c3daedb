#!/usr/bin/env python3
"""python's own http.server (which ignores "Range") over a folder, on
127.0.0.1 at a free port, which it prints first."""
import functools
import http.server
import sys

handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
handler.func.log_message = lambda *args: None


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # Readers that stop a transfer early are part of the tests.
        if not isinstance(sys.exc_info()[1], (ConnectionError, BrokenPipeError)):
            super().handle_error(request, client_address)


server = Server(("127.0.0.1", 0), handler)
print(server.server_address[1], flush=True)
server.serve_forever()
