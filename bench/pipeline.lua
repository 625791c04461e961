-- Sends a batch of requests in one write and waits for all their answers: HTTP/1.1 pipelining.
-- The depth is the script's first argument (wrk ... -s pipeline.lua -- 16), 16 by default.
init = function(args)
  local depth = tonumber(args[1]) or 16
  local requests = {}
  for i = 1, depth do
    requests[i] = wrk.format(nil, "/")
  end
  batch = table.concat(requests)
end

request = function()
  return batch
end
