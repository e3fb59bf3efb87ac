-- Run by the orlua host in a service's first delivery with the service's
-- argument text: the service name, then its arguments (words).
local args = {}
for word in string.gmatch(..., "%S+") do
  args[#args + 1] = word
end
local name = args[1]
package.path = LUA_PATH
package.cpath = LUA_CPATH

local main, tried = nil, {}
for template in string.gmatch(LUA_SERVICE, "[^;]+") do
  local filename = string.gsub(template, "%?", name)
  local f = io.open(filename, "r")
  if f then
    f:close()
    main = assert(loadfile(filename))  -- a syntax error is reported, not skipped
    SERVICE_FILE = filename
    break
  end
  tried[#tried + 1] = "\n\tno file '" .. filename .. "'"
end
if not main then
  error("service '" .. name .. "' not found:" .. table.concat(tried))
end
SERVICE_NAME = name
LUA_PATH, LUA_CPATH, LUA_SERVICE = nil, nil, nil
main(table.unpack(args, 2))
