-- The metrics endpoint: the node's figures in Prometheus' text format
-- (version 0.0.4) at /metrics, for a Prometheus server to scrape. Started
-- by the bootstrap when the "metrics" key is set: "host:port", or a port
-- alone, which binds 127.0.0.1 (the figures name every service, so they
-- are reachable from elsewhere only when the configuration says so in
-- full; orvane.admin_address).
--
-- The services are the ones the launcher started (as the console lists
-- them); each is asked for its statistics through the debug protocol, all
-- at once, and one that does not answer within a second is counted as
-- unresponsive. Socket byte counts are those of the sockets open now.
local orvane = require "orvane"
local socket = require "orvane.socket"
local server = require "orvane.http.server"
local router = require "orvane.http.router"
local c = require "orvane.core"
local admin_address = require "orvane.admin_address"

local address = ...
local ANSWER_TIME = 100  -- centiseconds a service may take to answer

-- { handle, name, stat (nil when it did not answer in time) } of every
-- live service the launcher knows; services found gone are forgotten.
local function gather_services()
  local list = orvane.call(".launcher", "lua", "LIST")
  local services, waiting = {}, 0
  local token = {}
  for handle, name in pairs(list) do
    local svc = { handle = handle, name = name }
    services[#services + 1] = svc
    waiting = waiting + 1
    orvane.fork(function()
      local ok, stat = pcall(orvane.call, handle, "debug", "STAT")
      if ok then
        svc.stat = stat
      else
        svc.gone = true
        pcall(orvane.call, ".launcher", "lua", "FORGET", handle)
      end
      waiting = waiting - 1
      if waiting == 0 then orvane.wakeup(token) end
    end)
  end
  if waiting > 0 then orvane.sleep(ANSWER_TIME, token) end
  local alive = {}
  for _, svc in ipairs(services) do
    if not svc.gone then alive[#alive + 1] = svc end
  end
  table.sort(alive, function(a, b) return a.handle < b.handle end)
  return alive
end

local function escape(v)
  return (string.gsub(tostring(v), '[\\"\n]', { ["\\"] = "\\\\", ['"'] = '\\"', ["\n"] = "\\n" }))
end

local function number(v)
  if math.type(v) == "integer" then return tostring(v) end
  return string.format("%.17g", v)
end

-- A text in the exposition format, built family by family.
local function exposition()
  local out = {}
  local function family(name, kind, help)
    out[#out + 1] = "# HELP " .. name .. " " .. help .. "\n# TYPE " .. name .. " " .. kind .. "\n"
  end
  local function sample(name, labels, value)
    if labels then
      local parts = {}
      for i = 1, #labels, 2 do parts[#parts + 1] = labels[i] .. '="' .. escape(labels[i + 1]) .. '"' end
      name = name .. "{" .. table.concat(parts, ",") .. "}"
    end
    out[#out + 1] = name .. " " .. number(value) .. "\n"
  end
  return out, family, sample
end

local function metrics()
  local out, family, sample = exposition()
  family("orvane_start_time_seconds", "gauge", "Unix time at which the node started.")
  sample("orvane_start_time_seconds", nil, orvane.starttime())
  family("orvane_uptime_seconds", "gauge", "Seconds since the node started.")
  sample("orvane_uptime_seconds", nil, orvane.now() / 100)
  local used, blocks = c.memstat()
  family("orvane_memory_allocated_bytes", "gauge", "Bytes the node's allocator has handed out and not got back.")
  sample("orvane_memory_allocated_bytes", nil, used)
  family("orvane_memory_blocks", "gauge", "Blocks the node's allocator has handed out and not got back.")
  sample("orvane_memory_blocks", nil, blocks)

  local services = gather_services()
  local running, unresponsive, lua_total = 0, 0, 0
  for _, svc in ipairs(services) do
    if svc.stat then
      running = running + 1
      lua_total = lua_total + svc.stat.mem
    else
      unresponsive = unresponsive + 1
    end
  end
  family("orvane_services", "gauge", "Lua services started by the launcher, by state.")
  sample("orvane_services", { "state", "running" }, running)
  sample("orvane_services", { "state", "unresponsive" }, unresponsive)
  family("orvane_lua_memory_bytes", "gauge", "Bytes held by the Lua states of the running services.")
  sample("orvane_lua_memory_bytes", nil, lua_total)
  local per_service = {
    { "orvane_service_messages_total", "counter", "Messages delivered to the service.", "message" },
    { "orvane_service_queue_length", "gauge", "Messages waiting in the service's queue.", "mqlen" },
    { "orvane_service_cpu_seconds_total", "counter", "CPU time spent in the service.", "cpu" },
    { "orvane_service_lua_memory_bytes", "gauge", "Bytes held by the service's Lua state.", "mem" },
    { "orvane_service_memory_bytes", "gauge", "Bytes allocated by the service outside its Lua state.", "cmem" },
  }
  for _, m in ipairs(per_service) do
    family(m[1], m[2], m[3])
    for _, svc in ipairs(services) do
      if svc.stat then sample(m[1], { "handle", orvane.address(svc.handle), "name", svc.name }, svc.stat[m[4]]) end
    end
  end

  local by_type = {}
  for _, si in ipairs(socket.info()) do
    local t = by_type[si.type] or { count = 0, read = 0, write = 0, queued = 0 }
    by_type[si.type] = t
    t.count = t.count + 1
    t.read = t.read + si.read
    t.write = t.write + si.write
    t.queued = t.queued + si.wbuffer
  end
  local types = {}
  for t in pairs(by_type) do types[#types + 1] = t end
  table.sort(types)
  for _, m in ipairs {
    { "orvane_sockets", "Open sockets, by type.", "count" },
    { "orvane_socket_read_bytes", "Bytes read by the sockets open now, by type.", "read" },
    { "orvane_socket_written_bytes", "Bytes written by the sockets open now, by type.", "write" },
    { "orvane_socket_send_queue_bytes", "Bytes waiting to be sent, by socket type.", "queued" },
  } do
    family(m[1], "gauge", m[2])
    for _, t in ipairs(types) do sample(m[1], { "type", t }, by_type[t][m[3]]) end
  end
  return table.concat(out)
end

orvane.start(function()
  local host, port = admin_address(address, "metrics")
  local r = router.new()
  r:get("/metrics", function()
    return 200, metrics(), { ["Content-Type"] = "text/plain; version=0.0.4; charset=utf-8" }
  end)
  local id = assert(server.listen(host .. ":" .. port, r))
  orvane.error("metrics: listening on " .. tostring(socket.address(id)))
end)
