-- wrk script of bench/api.sh: sends one signed GET over and over. The
-- signatures were computed ahead, one per second of the run (the server
-- accepts a timestamp within 300 s), so the client spends no time on HMAC.
--   wrk -s bench/api.lua URL -- SIGNATURES.lua TARGET
local requests = {}

function init(args)
  local signatures = dofile(args[1])
  local target = args[2]
  for ts, sig in pairs(signatures[target]) do
    requests[ts] = wrk.format("GET", target, {
      ["X-ZV-Timestamp"] = string.format("%d", ts),
      ["X-ZV-Signature"] = sig,
    })
  end
end

function request()
  return requests[os.time()]
end
