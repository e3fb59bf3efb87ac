-- Wrong calls of the library are reported in the caller's terms: at the
-- caller's line, naming the function and what it expected; error values
-- that are not text still say what they are; every address form fails
-- plainly when nobody is behind it.
local orvane = require "orvane"
local check = require "check"

local function f() end

-- pcall(fn, ...) must fail with exactly this message, raised at this file's
-- line that made the call.
local function fails(expected, fn, ...)
  local ok, err = pcall(function(...)
    local r = fn(...)  -- not a tail call: this line is on the stack
    return r
  end, ...)
  check.equal(false, ok, expected)
  local where, text = string.match(tostring(err), "^(.-):%d+: (.*)$")
  check.equal(expected, text, "message")
  check.equal(true, where ~= nil and string.find(where, "t_api.lua", 1, true) ~= nil, "raised here: " .. tostring(err))
end

local ADDRESS = 'an address (a handle, ":hex" of up to 8 digits, ".name" or a global name) expected, got '

orvane.start(function()
  local echo = orvane.newservice("s_echo")
  fails("orvane.send: unknown protocol nope", orvane.send, echo, "nope", 1)
  fails("orvane.call: unknown protocol nil", orvane.call, echo, nil)
  fails("orvane.rawsend: unknown protocol nope", orvane.rawsend, echo, "nope", "x")
  fails("orvane.dispatch: unknown protocol nope", orvane.dispatch, "nope", f)
  fails("orvane.call: " .. ADDRESS .. "nil", orvane.call, nil, "lua")
  fails("orvane.send: " .. ADDRESS .. '":ab01000008"', orvane.send, ":ab01000008", "lua")
  fails("orvane.send: " .. ADDRESS .. "1.5", orvane.send, 1.5, "lua")
  fails("orvane.send: " .. ADDRESS .. "4294967296", orvane.send, 0x100000000, "lua")
  fails("orvane.kill: " .. ADDRESS .. "nil", orvane.kill, nil)
  fails("orvane.signal: " .. ADDRESS .. "true", orvane.signal, true)
  fails('orvane.signal: a signal number expected, got "x"', orvane.signal, echo, "x")
  fails("orvane.getenv: a key (a string without white space) expected, got nil", orvane.getenv, nil)
  fails('orvane.setenv: a key (a string without white space) expected, got "a b"', orvane.setenv, "a b", 1)
  fails("orvane.setenv: a string or number expected, got nil", orvane.setenv, "t_api_key", nil)
  fails('orvane.sleep: a time in centiseconds expected, got "soon"', orvane.sleep, "soon")
  fails("orvane.fork: a function expected, got nil", orvane.fork, nil)
  fails("orvane.timeout: a function expected, got nil", orvane.timeout, 1, nil)
  fails("orvane.newservice: a service name expected, got nil", orvane.newservice, nil)
  fails("orvane.launch: arguments that are words or numbers (argument 2) expected, got \"two words\"",
    orvane.launch, "s_echo", "two words")
  fails('orvane.register: a local name (without its ".", no white space) expected, got ".x"',
    orvane.register, ".x")
  fails("orvane.name: a handle expected, got nil", orvane.name, "x", nil)
  fails("orvane.stat: a statistic name expected, got nil", orvane.stat, nil)
  fails("orvane.register_protocol: an id from 0 to 255 expected, got 256", orvane.register_protocol,
    { name = "big", id = 256 })
  fails("orvane.register_protocol: protocol lua (id 10) is registered already", orvane.register_protocol,
    { name = "lua", id = 10 })

  -- an unset key is one nil, as a missing table field is
  check.equal(1, select("#", orvane.getenv("t_api_unset")), "values of getenv")
  check.equal(nil, orvane.getenv("t_api_unset"), "getenv of an unset key")

  -- error values that are not text
  check.raises("call to " .. orvane.address(echo) .. " failed: (error object is a table value)",
    orvane.call, echo, "lua", "raise", { code = 1 })
  check.raises("failed: described error", orvane.call, echo, "lua", "raise_described", "described error")
  check.raises("failed: 42", orvane.call, echo, "lua", "raise", 42)

  -- every address form with nobody behind it: the send says false, the
  -- call fails at once
  local other_node = (((orvane.self() >> 24) % 255) + 1) << 24 | 1
  local nobody = {
    { 0x00ffffff, "no such service" },
    { ":00ffffff", "no such service" },
    { ".nobody", "no such service" },
    { "ghost", 'no such service (ghost is a global name, which only a harbor service serves; a local name is written ".ghost")' },
    { other_node, "no such service (the handle is another node's, which only a harbor service reaches)" },
  }
  for _, case in ipairs(nobody) do
    local addr, why = case[1], case[2]
    check.equal(false, orvane.send(addr, "lua", "x"), "send to " .. tostring(addr))
    local ok, err = pcall(orvane.call, addr, "lua", "x")
    check.equal(false, ok, "call to " .. tostring(addr))
    check.equal(true, string.find(err, "failed: " .. why, 1, true) ~= nil, err)
  end
  orvane.kill(echo)
end)
