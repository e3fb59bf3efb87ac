-- Starts every test service named in the "tests" key, one after another.
-- A test service checks everything in its start function: it passes when
-- it starts, fails when its start raises. The tally goes to the logger.
local orvane = require "orvane"

orvane.start(function()
  local passed, failed = 0, 0
  for name in string.gmatch(orvane.getenv("tests") or "", "%S+") do
    local ok, handle = pcall(orvane.newservice, name)
    if ok then
      passed = passed + 1
      orvane.error("PASS " .. name)
      orvane.kill(handle)
    else
      failed = failed + 1
      orvane.error("FAIL " .. name .. ": " .. tostring(handle))
    end
  end
  orvane.error(string.format("lua services: %d passed, %d failed", passed, failed))
  orvane.sleep(10)  -- let the logger write the tally before everything stops
  orvane.abort()
end)
