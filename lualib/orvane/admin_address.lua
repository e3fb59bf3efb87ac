-- orvane.admin_address: the address an admin service (the console, the
-- metrics endpoint) listens on, from its configuration key: "host:port",
-- "[host]:port" or a port alone. No host ("8000", ":8000", "[]:8000") means
-- 127.0.0.1: what these services show or do is for the node's operators, so
-- they listen elsewhere only where the configuration says so in full; "0",
-- which the resolver reads as every address, is refused as a likely slip.
return function(text, who)
  local host, port = string.match(text or "", "^%[?(.-)%]?:(%d+)$")
  if host == nil then host, port = "", string.match(text or "", "^%d+$") end
  port = math.tointeger(tonumber(port))
  if port == nil or port > 65535 then
    error(who .. ": expected host:port or a port, got " .. tostring(text))
  end
  if host == "0" then
    error(who .. ": host 0 would listen on every address; write 0.0.0.0:" .. port .. " if that is meant")
  end
  if host == "" then host = "127.0.0.1" end
  return host, port
end
