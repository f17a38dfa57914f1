#!/usr/bin/env python3
"""Prints an nginx configuration answering every request with fixed bytes.

nginx_conf.py DIR HEADERS_MORE_MODULE PORT:BODY_FILE:CONTENT_TYPE...

One worker process, in the foreground, with its pid file, logs and temporary folders under DIR, no
access log and practically unlimited requests per kept-alive connection, so it meets the load the
same way the server it stands beside does. Each PORT on 127.0.0.1 answers 200 with the bytes of
BODY_FILE as CONTENT_TYPE. The body is kept in the configuration (`return`), in memory like the
server's own answer; a body nginx would read as a variable ($) is served from its file instead.
With the headers-more module (path, or "" without it) the Server and Date headers, which the other
server does not send, are left out too.

With KWO_NGINX_TLS=CERT_FILE:KEY_FILE in the environment every PORT speaks TLS with that certificate
and key (nginx's default protocols and ciphers, as the server beside it negotiates them with the
same client). nginx 1.22's default protocols stop at TLS 1.2; KWO_NGINX_TLS_PROTOCOLS (for example
"TLSv1.2 TLSv1.3") sets them.

KWO_NGINX_CONNECTIONS sets worker_connections (default 10000) and, when given, the worker's open
file limit to match. KWO_NGINX_LISTEN lists the hosts every PORT listens on, space-separated
(default "127.0.0.1"; "127.0.0.1 [::1]" adds IPv6 loopback).

With KWO_NGINX_LOGGED=1 in the environment it runs as the distribution's configuration has it
instead: every request logged (the default combined format, to DIR/access.log) and its own Server
(with version) and Date headers sent.
"""
import os
import sys

d, module, sites = sys.argv[1], sys.argv[2], sys.argv[3:]
logged = os.environ.get("KWO_NGINX_LOGGED") == "1"
tls = os.environ.get("KWO_NGINX_TLS", "")
protocols = os.environ.get("KWO_NGINX_TLS_PROTOCOLS", "")
connections = os.environ.get("KWO_NGINX_CONNECTIONS", "")
hosts = os.environ.get("KWO_NGINX_LISTEN", "127.0.0.1").split()
if logged:
    module = ""
out = []
if module:
    out.append("load_module %s;" % module)
out += [
    "worker_processes 1;",
    "daemon off;",
    "master_process on;",
    "user root;",
] + (["worker_rlimit_nofile %d;" % (int(connections) + 1000)] if connections else []) + [
    "pid %s/nginx.pid;" % d,
    "error_log %s/error.log warn;" % d,
    "events { worker_connections %s; }" % (connections or "10000"),
    "http {",
    "  access_log %s/access.log;" % d if logged else "  access_log off;",
    "  server_tokens on;" if logged else "  server_tokens off;",
    "  keepalive_requests 1000000;",
    "  keepalive_timeout 75s;",
]
for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
    out.append("  %s_temp_path %s/%s;" % (kind, d, kind))
for site in sites:
    port, path, ctype = site.split(":", 2)
    body = open(path, "rb").read().decode()
    out.append("  server {")
    for host in hosts:
        out.append("    listen %s:%s%s;" % (host, port, " ssl" if tls else ""))
    if tls:
        cert, key = tls.split(":", 1)
        out.append("    ssl_certificate %s;" % cert)
        out.append("    ssl_certificate_key %s;" % key)
        if protocols:
            out.append("    ssl_protocols %s;" % protocols)
    out.append("    location / {")
    out.append("      default_type %s;" % ctype)
    if module:
        out.append("      more_clear_headers Server Date;")
    if "$" in body:
        out.append("      etag off;")
        if module:
            out.append("      more_clear_headers Last-Modified Accept-Ranges;")
        out.append("      root %s;" % os.path.dirname(os.path.abspath(path)))
        out.append("      rewrite ^ /%s break;" % os.path.basename(path))
    else:
        quoted = body.replace("\\", "\\\\").replace("'", "\\'")
        out.append("      return 200 '%s';" % quoted)
    out.append("    }")
    out.append("  }")
out.append("}")
print("\n".join(out))
