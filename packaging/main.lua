-- The node's first service as installed: it only says where yours go.
-- Replace this file with your application's first service, or point
-- "luaservice" and "start" in /etc/orvane/config at your application, then
-- systemctl restart orvane.
local orvane = require "orvane"

orvane.start(function()
  orvane.error("main: /etc/orvane/main.lua is the placeholder; put your first service there")
end)
