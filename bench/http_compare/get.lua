-- wrk script: GET with the credential from the environment (KWO_BENCH_HEADER "Name: value"), each
-- request naming one of 10,000 client addresses in X-Forwarded-For: loopback is a trusted proxy to
-- the merchant service, so its per-address limiter never denies and the figure is the read path's.
-- Answers outside 2xx are counted, since a rate taken through refusals says nothing about serving.
local header = os.getenv("KWO_BENCH_HEADER") or ""
local name, value = header:match("^([^:]+):%s*(.*)$")
local counter = 0
local threads = {}

function setup(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end

function init(args)
  bad = 0
  counter = id * 5000
end

function request()
  counter = counter + 1
  local n = counter % 10000
  local headers = { ["X-Forwarded-For"] = string.format("10.%d.%d.%d", math.floor(n / 65536) % 256,
                                                        math.floor(n / 256) % 256, n % 256) }
  if name then headers[name] = value end
  return wrk.format("GET", nil, headers)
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
