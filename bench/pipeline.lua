-- Sixteen GET /todos requests in each write: wrk counts the sixteen answers before it sends the
-- next batch on that connection.
init = function(args)
  local requests = {}
  for i = 1, 16 do
    requests[i] = wrk.format("GET", "/todos")
  end
  batch = table.concat(requests)
end

request = function()
  return batch
end
