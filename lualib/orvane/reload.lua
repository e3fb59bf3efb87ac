-- Replacing a running Lua service's code in place (orvane.reload). The
-- service keeps its handle, its queue and its Lua state: the old version
-- hands over what it keeps (orvane.handover), the new version's script runs
-- and its start function takes that over (orvane.takeover). Messages that
-- come meanwhile wait and reach the new version, in order, once its start
-- function has returned; if it fails instead, the old version's handlers
-- are put back, the waiting messages reach them, and the reload raises
-- with the reason.
--
-- Code of the old version still under way (a handler waiting in a call or
-- a sleep, a fork) goes on in the old code until it ends. Modules the
-- script requires stay as they are loaded: only the script is run again.
local orvane = require "orvane"

local START_LIMIT <const> = 1000  -- centiseconds the new version's start may take

-- Answers and timers go to whatever waits for them (the new version's
-- start, or old code under way), and direct protocols (sockets, notices)
-- are handled at once, as the new version's start may need them; any other
-- message waits for the version that will handle it.
local function hold_messages(lib, held)
  local proto, dispatch = lib.proto, lib.dispatch
  return function(ptype, msg, sz, session, source)
    local p = proto[ptype]
    if ptype == orvane.PTYPE_RESPONSE or (ptype == orvane.PTYPE_ERROR and session ~= 0) or (p and p.direct) then
      return dispatch(ptype, msg, sz, session, source)
    end
    held[#held + 1] = { ptype, orvane.tostring(msg, sz), session, source }
  end
end

-- What a new version may change of the library, to put back if it fails.
local function save(lib)
  local saved = { protocols = {}, dispatch = {}, version = {} }
  for k, p in pairs(lib.proto) do
    saved.protocols[k] = p
    saved.dispatch[p] = p.dispatch or false
  end
  for k, v in pairs(lib.version) do saved.version[k] = v end
  return saved
end

local function restore(lib, saved)
  for k in pairs(lib.proto) do
    if saved.protocols[k] == nil then lib.proto[k] = nil end
  end
  for p, f in pairs(saved.dispatch) do p.dispatch = f or nil end
  for k in pairs(lib.version) do lib.version[k] = saved.version[k] end
  for k, v in pairs(saved.version) do lib.version[k] = v end
end

-- Runs the new version (file), whose orvane.start hands its start function
-- to the swap. Returns true, or false and why it failed.
local function run_new_version(lib, chunk, args)
  local swap = { token = {} }
  function swap.start(f)
    swap.started = true
    orvane.fork(function()
      local ok, err = pcall(f)
      if lib.swap ~= swap then return end  -- the reload gave up on it
      swap.done = ok or "its start failed: " .. lib.error_text(err)
      orvane.wakeup(swap.token)
    end)
  end
  lib.swap = swap
  local ok, err = pcall(chunk, table.unpack(args, 1, args.n))
  if not ok then
    ok, err = false, "its script failed: " .. lib.error_text(err)
  elseif not swap.started then
    ok, err = false, "its script did not call orvane.start"
  else
    orvane.sleep(START_LIMIT, swap.token)
    if swap.done == nil then
      ok, err = false, string.format("its start did not finish within %d s", START_LIMIT // 100)
    elseif swap.done ~= true then
      ok, err = false, swap.done
    end
  end
  lib.swap = nil
  return ok, err
end

return function(lib, name)
  if lib.swap then error("a reload of this service is under way", 0) end
  local info = debug.getregistry().orvane_service
  local file, why = info.file, nil
  if name then
    file, why = info.find(name)
    if not file then error(why, 0) end
  end
  orvane.clearcache()
  local chunk
  chunk, why = loadfile(file)
  if not chunk then error(why, 0) end
  local v = lib.version
  local handed = nil
  if v.handover then
    local ok, value = pcall(v.handover)
    if not ok then error("the hand-over failed: " .. lib.error_text(value), 0) end
    handed = value
  end

  local saved, held = save(lib), {}
  lib.callback(hold_messages(lib, held))
  v.handover, v.handed, v.shutdown_hooks, v.next_hook = nil, handed, {}, 1
  local ok, err = run_new_version(lib, chunk, info.args)
  if ok then
    info.file, SERVICE_FILE, SERVICE_NAME = file, file, name or SERVICE_NAME
  else
    restore(lib, saved)
  end
  lib.callback(nil)
  for _, m in ipairs(held) do lib.dispatch_message(m[1], m[2], #m[2], m[3], m[4]) end
  if not ok then error("the new version of " .. file .. " failed: " .. err, 0) end
  return true
end
