-- wrk script: every request names one of 10,000 client addresses in X-Forwarded-For (loopback is
-- a trusted proxy by default), so the per-address limiter never denies; the credential comes from
-- the environment (KWO_BENCH_HEADER "Name: value"). With KWO_BENCH_BODY set each request is a POST
-- of that JSON body (a JSON-RPC call), otherwise a GET. Non-200 answers are counted and reported,
-- since a figure taken through refusals means nothing.
local header = os.getenv("KWO_BENCH_HEADER") or ""
local name, value = header:match("^([^:]+):%s*(.*)$")
local body = os.getenv("KWO_BENCH_BODY")
local counter = 0
local threads = {}

function setup(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end

function init(args)
  bad = 0
  counter = id * 1250
end

function request()
  counter = counter + 1
  local n = counter % 10000
  local headers = { ["X-Forwarded-For"] = string.format("10.%d.%d.%d", math.floor(n / 65536) % 256,
                                                        math.floor(n / 256) % 256, n % 256) }
  if name then headers[name] = value end
  if body then
    headers["Content-Type"] = "application/json"
    return wrk.format("POST", nil, headers, body)
  end
  return wrk.format("GET", nil, headers)
end

function response(status, headers, body)
  if status ~= 200 then bad = bad + 1 end
end

function done(summary, latency, requests)
  local non200 = 0
  for _, t in ipairs(threads) do non200 = non200 + t:get("bad") end
  io.write(string.format("requests %d\n", summary.requests))
  io.write(string.format("requests/s %.0f\n", summary.requests / (summary.duration / 1e6)))
  io.write(string.format("p50 %.3f ms\n", latency:percentile(50) / 1000))
  io.write(string.format("p99 %.3f ms\n", latency:percentile(99) / 1000))
  io.write(string.format("non-200 %d\n", non200 + summary.errors.status))
  io.write(string.format("socket errors %d (connect %d, read %d, write %d, timeout %d)\n",
                         summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout,
                         summary.errors.connect, summary.errors.read, summary.errors.write, summary.errors.timeout))
end
