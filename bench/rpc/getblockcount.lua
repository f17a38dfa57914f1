-- One JSON-RPC call per request, on kept-alive connections.
wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"getblockcount"}'
wrk.headers["Content-Type"] = "application/json"
