-- wrk script of bench/api.sh: sends signed GETs from a list, each request the
-- next target of the list (one target: the same request over and over). The
-- list was signed just before the run with one timestamp, which the server
-- accepts for 300 s, so the client spends no time on HMAC.
--   wrk -s bench/api.lua URL -- REQUESTS.lua
-- REQUESTS.lua returns { {target, timestamp, signature}, ... }.
local requests = {}
local at = 0

function init(args)
  for _, r in ipairs(dofile(args[1])) do
    requests[#requests + 1] = wrk.format("GET", r[1], {
      ["X-ZV-Timestamp"] = string.format("%d", r[2]),
      ["X-ZV-Signature"] = r[3],
    })
  end
  -- Threads start at different places of a long list, so that they do not
  -- ask the same thing at the same moment.
  math.randomseed(os.time() + math.floor(os.clock() * 1e6))
  at = math.random(#requests) - 1
end

function request()
  at = at % #requests + 1
  return requests[at]
end
