-- wrk script: one getblockcount JSON-RPC call per request on kept-alive connections. Answers
-- outside 2xx are counted, since a rate taken through refusals says nothing about serving.
wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"getblockcount"}'
wrk.headers["Content-Type"] = "application/json"

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  bad = 0
end

function response(status, headers, body)
  if status < 200 or status > 299 then bad = bad + 1 end
end

function done(summary, latency, requests)
  local non2xx = 0
  for _, t in ipairs(threads) do non2xx = non2xx + t:get("bad") end
  io.write(string.format("answers %d\n", summary.requests))
  io.write(string.format("non-2xx %d\n", non2xx))
  io.write(string.format("socket-errors %d\n", summary.errors.connect + summary.errors.read +
                         summary.errors.write + summary.errors.timeout))
end
