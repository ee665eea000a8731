-- SPDX-License-Identifier: MIT
-- wrk script of the web benchmark: accepted comments, each answering a captcha of its own.
--
--   wrk -s bench/wrk/notepost.lua URL -- PER_THREAD BUGID
--
-- Thread i (from 0) posts the answers "bench<k> fox" for k from i * PER_THREAD on, one answer a
-- request, so no two requests share an answer file; the benchmark leaves those answer files in
-- captchas/ beforehand. A thread that has used up its answers stops and counts itself in
-- `ran_out`. Every response status is counted. The figures are printed as report.lua prints them.

dofile(debug.getinfo(1, "S").source:sub(2):match("(.*/)") .. "report.lua")

local comment = "A+comment+of+an+ordinary+length%2C+some+forty+or+fifty+bytes%0D%0A" ..
  "and+a+second+line."
local headers = {["Content-Type"] = "application/x-www-form-urlencoded"}
local posts = {}
local sent = 0

function init(args)
  local perThread = tonumber(args[1])
  local bugid = args[2]
  local first = index * perThread
  for k = first, first + perThread - 1 do
    local body = "name=bench&id=private-id-123&comment=" .. comment .. "&captcha=bench" .. k ..
      "+fox&bugid=" .. bugid
    posts[#posts + 1] = wrk.format("POST", nil, headers, body)
  end
  statuses = {}
  ran_out = 0
end

function request()
  sent = sent + 1
  if sent > #posts then
    -- No answer is left: stop before a request could be refused.
    ran_out = 1
    wrk.thread:stop()
    sent = #posts
  end
  return posts[sent]
end

function response(status, headers, body)
  statuses[status] = (statuses[status] or 0) + 1
end
