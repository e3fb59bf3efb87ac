-- orvane.http.static: serves the files under one folder. A request can
-- reach nothing outside it: the path is percent-decoded, then refused when
-- it holds a ".." segment, a backslash or a zero byte, or is absolute; and
-- the file found must still lie under the folder once every symbolic link
-- is resolved (a link that leads out is refused). Directories serve their
-- index.html and are never listed.
local fs = require "orvane.fs"
local router = require "orvane.http.router"

local static = {}

local TYPES = {
  html = "text/html; charset=utf-8", htm = "text/html; charset=utf-8", css = "text/css; charset=utf-8",
  js = "text/javascript; charset=utf-8", mjs = "text/javascript; charset=utf-8",
  json = "application/json", txt = "text/plain; charset=utf-8", xml = "application/xml",
  svg = "image/svg+xml", png = "image/png", jpg = "image/jpeg", jpeg = "image/jpeg", gif = "image/gif",
  ico = "image/x-icon", webp = "image/webp", wasm = "application/wasm", woff2 = "font/woff2",
  pdf = "application/pdf", map = "application/json",
}
static.TYPES = TYPES

local PIECE = 64 * 1024  -- files above this size are sent piece by piece

local function http_date(t)
  return os.date("!%a, %d %b %Y %H:%M:%S GMT", t)
end

local MONTHS = { Jan = 1, Feb = 2, Mar = 3, Apr = 4, May = 5, Jun = 6, Jul = 7, Aug = 8, Sep = 9, Oct = 10,
  Nov = 11, Dec = 12 }

-- An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") as Unix time, or nil.
local function parse_date(s)
  local d, mon, y, h, mi, sec = string.match(s or "", "^%a+, (%d%d) (%a%a%a) (%d%d%d%d) (%d%d):(%d%d):(%d%d) GMT$")
  if not d or not MONTHS[mon] then return nil end
  -- os.time reads the fields as local time; the difference to UTC is
  -- taken from the epoch's own conversion.
  local t = os.time { year = tonumber(y), month = MONTHS[mon], day = tonumber(d), hour = tonumber(h),
    min = tonumber(mi), sec = tonumber(sec) }
  local utc0 = os.time(os.date("!*t", 0))
  return t - utc0
end

local function refuse(status, text)
  return status, text .. "\n", { ["Content-Type"] = "text/plain; charset=utf-8" }
end

-- The path's segments below the root, or nil when it tries to leave it.
local function segments_of(rel)
  if string.find(rel, "[%z\\]") or string.sub(rel, 1, 1) == "/" then return nil end
  local segs = {}
  for seg in string.gmatch(rel, "[^/]+") do
    if seg == ".." then return nil end
    if seg ~= "." then segs[#segs + 1] = seg end
  end
  return segs
end

local function inside(root, real)
  return real == root or string.sub(real, 1, #root + 1) == root .. "/"
end

-- new(folder) -> a handler. Mounted on a route ending in "*" it serves the
-- captured rest of the path; otherwise the whole request path.
function static.new(folder)
  local root = assert(fs.realpath(folder))
  return function(req)
    if req.method ~= "GET" and req.method ~= "HEAD" then
      return 405, "Method Not Allowed\n", { Allow = "GET, HEAD" }
    end
    local rel = req.params and req.params["*"]
    if rel == nil then rel = string.sub(router.unescape(req.path), 2) end
    local segs = segments_of(rel)
    if segs == nil then return refuse(403, "Forbidden") end
    local real = fs.realpath(root .. "/" .. table.concat(segs, "/"))
    if real == nil then return refuse(404, "Not Found") end
    if not inside(root, real) then return refuse(403, "Forbidden") end
    local kind, size, mtime = fs.stat(real)
    if kind == "directory" then
      real = fs.realpath(real .. "/index.html")
      if real == nil or not inside(root, real) then return refuse(404, "Not Found") end
      kind, size, mtime = fs.stat(real)
    end
    if kind ~= "file" then return refuse(404, "Not Found") end
    local headers = {
      ["Content-Type"] = TYPES[string.lower(string.match(real, "%.([^./]+)$") or "")] or "application/octet-stream",
      ["Last-Modified"] = http_date(mtime),
    }
    local since = parse_date(req.headers["if-modified-since"])
    if since and mtime <= since then return 304, nil, headers end
    if req.method == "HEAD" then
      headers["Content-Length"] = size
      return 200, "", headers
    end
    local f = io.open(real, "rb")
    if f == nil then return refuse(403, "Forbidden") end
    if size <= PIECE then
      local body = f:read("a") or ""
      f:close()
      return 200, body, headers
    end
    headers["Content-Length"] = size
    local left = size
    return 200, function()
      if left <= 0 then
        f:close()
        return nil
      end
      local piece = f:read(math.min(PIECE, left))
      if piece == nil then  -- the file shrank: end early; the client sees a short body
        f:close()
        left = 0
        return nil
      end
      left = left - #piece
      return piece
    end, headers
  end
end

return static
