-- SPDX-License-Identifier: MIT
-- wrk script of the web benchmark: prints the run's figures as one line of JSON after wrk's own
-- summary, marked "WRKJSON ". Latencies are in microseconds. Threads that count the statuses of
-- their responses (a table `statuses` in the thread) and note running out of prepared requests
-- (a number `ran_out`) have those summed in too.
--
--   wrk -s bench/wrk/report.lua URL

local threads = {}

function setup(thread)
  thread:set("index", #threads)
  table.insert(threads, thread)
end

function done(summary, latency, requests)
  local statuses = {}
  local ran_out = 0
  for _, thread in ipairs(threads) do
    local counts = thread:get("statuses")
    if type(counts) == "table" then
      for status, n in pairs(counts) do
        statuses[status] = (statuses[status] or 0) + n
      end
    end
    ran_out = ran_out + (tonumber(thread:get("ran_out")) or 0)
  end
  local parts = {}
  for status, n in pairs(statuses) do
    table.insert(parts, string.format('"%d":%d', status, n))
  end
  local e = summary.errors
  io.write(string.format(
    'WRKJSON {"requests":%d,"duration_us":%d,"bytes":%d,' ..
      '"errors":{"connect":%d,"read":%d,"write":%d,"status":%d,"timeout":%d},' ..
      '"latency_us":{"mean":%.1f,"p50":%d,"p90":%d,"p99":%d,"max":%d},' ..
      '"statuses":{%s},"ran_out":%d}\n',
    summary.requests, summary.duration, summary.bytes,
    e.connect, e.read, e.write, e.status, e.timeout,
    latency.mean, latency:percentile(50), latency:percentile(90), latency:percentile(99),
    latency.max, table.concat(parts, ","), ran_out))
end
