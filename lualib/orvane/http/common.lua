-- orvane.http.common: what the HTTP server, the HTTP client and WebSocket
-- share: option tables over defaults, header checks, token lists, URLs.
local common = {}

-- A copy of defaults with the fields of opts (which may be nil) over it.
function common.options(defaults, opts)
  local o = {}
  for k, v in pairs(defaults) do o[k] = v end
  if opts then
    for k, v in pairs(opts) do o[k] = v end
  end
  return o
end

-- Raises (at `level`) unless name is an HTTP token and value holds no CR,
-- LF or NUL: input passed on into a header cannot split the message.
function common.check_header(name, value, level)
  if type(name) ~= "string" or name == "" or string.find(name, "[^%w!#$%%&'*+.^_`|~-]") then
    error("invalid header name " .. tostring(name), level)
  end
  if string.find(value, "[\r\n%z]") then error("invalid value of header " .. name, level) end
end

-- Whether a comma-separated header value lists token (case-insensitive),
-- as Connection and Upgrade do.
function common.has_token(value, token)
  if value == nil then return false end
  for t in string.gmatch(string.lower(value), "[^,%s]+") do
    if t == token then return true end
  end
  return false
end

-- split_url(url, scheme, tls_scheme) -> host, port (default 80), target
-- ("/path?query"), authority ("host:port" as written); or nil and why.
-- Only `scheme` is served; `tls_scheme` is named as not supported.
function common.split_url(url, scheme, tls_scheme)
  local s, rest = string.match(tostring(url), "^(%a[%w+.-]*)://(.*)$")
  if s == nil then return nil, "not a URL: " .. tostring(url) end
  s = string.lower(s)
  if s == tls_scheme then return nil, tls_scheme .. ":// (TLS) is not supported" end
  if s ~= scheme then return nil, "not a " .. scheme .. ":// URL: " .. url end
  local authority, target = string.match(rest, "^([^/?#]*)([^#]*)")
  if target == "" then target = "/" elseif string.sub(target, 1, 1) == "?" then target = "/" .. target end
  local host, port = string.match(authority, "^%[(.+)%]:?(%d*)$")
  if host == nil then host, port = string.match(authority, "^([^:]+):?(%d*)$") end
  if host == nil then return nil, "no host in " .. url end
  return host, math.tointeger(tonumber(port)) or 80, target, authority
end

return common
