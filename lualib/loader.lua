-- Run by the orlua host in a service's first delivery with the service's
-- argument text: the service name, then its arguments (words).
local args = {}
for word in string.gmatch(..., "%S+") do
  args[#args + 1] = word
end
local name = args[1]
package.path = LUA_PATH
package.cpath = LUA_CPATH
local templates = LUA_SERVICE

-- The file of service `name`: the first that exists of the templates; or
-- nil and the places tried.
local function find(service)
  local tried = {}
  for template in string.gmatch(templates, "[^;]+") do
    local filename = string.gsub(template, "%?", service)
    local f = io.open(filename, "r")
    if f then
      f:close()
      return filename
    end
    tried[#tried + 1] = "\n\tno file '" .. filename .. "'"
  end
  return nil, "service '" .. service .. "' not found:" .. table.concat(tried)
end

local filename, err = find(name)
if not filename then error(err) end
local main = assert(loadfile(filename))  -- a syntax error is reported, not skipped
SERVICE_NAME, SERVICE_FILE = name, filename
LUA_PATH, LUA_CPATH, LUA_SERVICE = nil, nil, nil
-- What a reload of this service needs: where its file is, its arguments,
-- and how to find another service's file.
debug.getregistry().orvane_service = { file = filename, args = table.pack(table.unpack(args, 2)), find = find }
main(table.unpack(args, 2))
