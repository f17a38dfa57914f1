#!/usr/bin/env python3
# Prints "kwo_dashboard_session=<token>" for a new console owner of the service at base: the owner
# is bootstrapped with the dashboard password and the workspace key given, then logs in.
#   session.py <base url> <dashboard password> <workspace api key>
import json
import sys
import urllib.parse
import urllib.request

base, dashboard_password, key = sys.argv[1], sys.argv[2], sys.argv[3]
email, password = "bench-owner@shop.test", "bench owner password 1"


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


opener = urllib.request.build_opener(NoRedirect)
body = json.dumps({"dashboard_password": dashboard_password, "workspace_api_key": key, "email": email,
                   "password": password}).encode()
req = urllib.request.Request(base + "/kwoadmin/bootstrap-owner", data=body,
                             headers={"Content-Type": "application/json"})
try:
    opener.open(req)
except urllib.error.HTTPError as e:
    if e.code >= 400:
        sys.exit("bootstrap-owner: %d %s" % (e.code, e.read().decode(errors="replace")))
form = urllib.parse.urlencode({"email": email, "password": password}).encode()
req = urllib.request.Request(base + "/kwoadmin/login", data=form,
                             headers={"Content-Type": "application/x-www-form-urlencoded", "Origin": base})
try:
    resp = opener.open(req)
    headers = resp.headers
except urllib.error.HTTPError as e:
    headers = e.headers
for value in headers.get_all("Set-Cookie") or []:
    if value.startswith("kwo_dashboard_session="):
        print(value.split(";", 1)[0])
        sys.exit(0)
sys.exit("login gave no session cookie")
