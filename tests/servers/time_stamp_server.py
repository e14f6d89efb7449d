#!/usr/bin/env python3
"""An RFC 3161 time-stamp authority for the signing test, over plain HTTP on 127.0.0.1.

Every POST carries a time-stamp query (application/timestamp-query); the answer is the
reply that `openssl ts -reply` signs with the given certificate and key, with the
certificate authority's chain. Writes the port the system chose to --port-file once it
listens; runs until it is killed.

  time_stamp_server.py --signer tsa.pem --key tsa.key --chain ca.pem --port-file FILE
"""
import argparse
import http.server
import os
import subprocess
import tempfile

CONFIG = """[tsa]
default_tsa = tsa_config
[tsa_config]
serial = {serial}
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


def main():
    parser = argparse.ArgumentParser()
    for option in ("--signer", "--key", "--chain", "--port-file"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="lum-tsa-")
    serial = os.path.join(work, "serial")
    with open(serial, "w") as f:
        f.write("01\n")
    config = os.path.join(work, "tsa.cnf")
    with open(config, "w") as f:
        f.write(CONFIG.format(serial=serial))

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            with tempfile.TemporaryDirectory(dir=work) as d:
                query_file, reply_file = os.path.join(d, "q.tsq"), os.path.join(d, "r.tsr")
                with open(query_file, "wb") as f:
                    f.write(query)
                made = subprocess.run(
                    ["openssl", "ts", "-reply", "-config", config, "-queryfile", query_file,
                     "-signer", args.signer, "-inkey", args.key, "-chain", args.chain,
                     "-out", reply_file], capture_output=True)
                if made.returncode != 0:
                    self.send_error(400, made.stderr.decode(errors="replace")[:200])
                    return
                with open(reply_file, "rb") as f:
                    reply = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *unused):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    temp = args.port_file + ".part"
    with open(temp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(temp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
