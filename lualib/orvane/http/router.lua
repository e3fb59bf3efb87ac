-- orvane.http.router: picks a handler by method and path. A route's
-- pattern is a path whose segments may be ":name" (one segment, captured
-- into req.params.name) or, as the last one, "*" (the rest of the path,
-- into req.params["*"]). Captured segments are percent-decoded. Routes are
-- tried in the order they were added; plain paths are found by one lookup.
-- A path that matches no route is answered 404; one that matches only
-- routes of other methods is answered 405 with an Allow header. HEAD is
-- served by a GET route when no HEAD route matches.
local router = {}
router.__index = router

local function unescape(s)
  return (string.gsub(s, "%%(%x%x)", function(h) return string.char(tonumber(h, 16)) end))
end
router.unescape = unescape

-- Splits "a=1&b=x%20y" into { a = "1", b = "x y" } ("+" is a space, as
-- forms send it); a repeated name keeps its last value.
function router.query(s)
  local args = {}
  if s == nil then return args end
  for pair in string.gmatch(s, "[^&]+") do
    local k, v = string.match(pair, "^([^=]*)=?(.*)$")
    k = unescape(string.gsub(k, "+", " "))
    args[k] = unescape(string.gsub(v, "+", " "))
  end
  return args
end

-- new() -> a router, itself a handler: router(req) -> status, body, headers.
function router.new()
  return setmetatable({ exact = {}, patterns = {} }, router)
end

local function compile(pattern)
  assert(string.sub(pattern, 1, 1) == "/", "a route's path starts with /")
  if not string.find(pattern, "[:*]") then return nil end
  local names, parts = {}, {}
  local segments = {}
  for seg in string.gmatch(pattern, "/([^/]*)") do segments[#segments + 1] = seg end
  for i, seg in ipairs(segments) do
    if seg == "*" then
      assert(i == #segments, "* must be the last segment of a route")
      names[#names + 1] = "*"
      parts[#parts + 1] = "/(.*)"
    elseif string.sub(seg, 1, 1) == ":" then
      names[#names + 1] = string.sub(seg, 2)
      parts[#parts + 1] = "/([^/]+)"
    else
      parts[#parts + 1] = "/" .. string.gsub(seg, "%W", "%%%0")
    end
  end
  return "^" .. table.concat(parts) .. "$", names
end

-- route(method, pattern, handler); method "*" matches any. Also
-- get/post/put/delete/patch(pattern, handler).
function router:route(method, pattern, handler)
  local lua_pattern, names = compile(pattern)
  if lua_pattern == nil then
    local by_method = self.exact[pattern] or {}
    self.exact[pattern] = by_method
    by_method[method] = handler
  else
    self.patterns[#self.patterns + 1] = { method = method, pattern = lua_pattern, names = names, handler = handler }
  end
  return self
end

for _, m in ipairs { "GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS" } do
  router[string.lower(m)] = function(self, pattern, handler) return self:route(m, pattern, handler) end
end

local function pick(by_method, method)
  return by_method[method] or by_method["*"] or (method == "HEAD" and by_method.GET) or nil
end

local function not_allowed(allowed)
  local list = {}
  for m in pairs(allowed) do list[#list + 1] = m end
  table.sort(list)
  return 405, "Method Not Allowed\n", { Allow = table.concat(list, ", "), ["Content-Type"] = "text/plain" }
end

function router:__call(req)
  local path, method = req.path, req.method
  local allowed
  local by_method = self.exact[path]
  if by_method then
    local h = pick(by_method, method)
    if h then
      req.params = {}
      return h(req)
    end
    allowed = {}
    for m in pairs(by_method) do allowed[m] = true end
  end
  for _, r in ipairs(self.patterns) do
    local captures = table.pack(string.match(path, r.pattern))
    if captures[1] ~= nil then
      if r.method == method or r.method == "*" or (method == "HEAD" and r.method == "GET") then
        local params = {}
        for i, name in ipairs(r.names) do params[name] = unescape(captures[i]) end
        req.params = params
        return r.handler(req)
      end
      allowed = allowed or {}
      allowed[r.method] = true
    end
  end
  if allowed then return not_allowed(allowed) end
  return 404, "Not Found\n", { ["Content-Type"] = "text/plain" }
end

return router
