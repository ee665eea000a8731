-- SPDX-License-Identifier: MIT
-- wrk script of the web benchmark: the same POST on every request, a comment form of the size
-- that notepost.lua sends, for the empty CGI program as a floor of a POST. The figures are
-- printed as report.lua prints them.
--
--   wrk -s bench/wrk/post.lua URL

dofile(debug.getinfo(1, "S").source:sub(2):match("(.*/)") .. "report.lua")

wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.body = "name=bench&id=private-id-123&comment=A+comment+of+an+ordinary+length%2C+some+forty" ..
  "+or+fifty+bytes%0D%0Aand+a+second+line.&captcha=bench100000+fox&bugid=1"
