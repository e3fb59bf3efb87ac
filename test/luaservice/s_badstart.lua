local orvane = require "orvane"
orvane.start(function() error("start raised on purpose") end)
