-- haproxy-rabbitmq-hold.lua: holds each new connection to the RabbitMQ cluster while it is not safe,
-- as scripts/rabbitmq-hold-agent tells (see there why). Loaded by scripts/haproxy-rabbitmq-mqtt.cfg
-- ("lua-load"), used as "tcp-request content lua.rabbitmq_hold".
--
-- A task keeps one connection to the agent (RABBITMQ_HOLD_AGENT, ADDRESS:PORT, set in the
-- configuration's global section) and reads its lines: "clear", "clearing <nodes>" or "unknown". Each
-- new connection waits RABBITMQ_HOLD_MIN_MS (a node's death reaches HAProxy and the agent at about the
-- same moment: the wait covers the agent's round and its line), then as long as the agent says
-- anything but "clear", at most RABBITMQ_HOLD_MAX_MS. When the agent has said nothing for a second (not
-- running, unreachable), each connection waits RABBITMQ_HOLD_WITHOUT_AGENT_MS instead.

local function setting(name, default)
  local v = tonumber(os.getenv(name) or "")
  return v or default
end

local agent = os.getenv("RABBITMQ_HOLD_AGENT") or "127.0.0.1:1889"
local agent_host, agent_port = agent:match("^(.*):(%d+)$")
local min_ms = setting("RABBITMQ_HOLD_MIN_MS", 100)
local max_ms = setting("RABBITMQ_HOLD_MAX_MS", 20000)
local without_agent_ms = setting("RABBITMQ_HOLD_WITHOUT_AGENT_MS", 500)

-- The agent's last line and when it came (ms, HAProxy's clock).
local state = "unknown"
local heard = -1e9

local function now_ms()
  local t = core.now()
  return t.sec * 1000 + t.usec / 1000
end

core.register_task(function()
  while true do
    local s = core.tcp()
    s:settimeout(1)
    if agent_host and s:connect(agent_host, tonumber(agent_port)) then
      while true do
        local line = s:receive("*l")
        if not line then break end
        state = line
        heard = now_ms()
      end
    end
    s:close()
    core.msleep(100)
  end
end)

core.register_action("rabbitmq_hold", { "tcp-req" }, function(txn)
  local start = now_ms()
  core.msleep(min_ms)
  while true do
    local now = now_ms()
    if now - heard > 1000 then
      if now - start < without_agent_ms then core.msleep(math.floor(without_agent_ms - (now - start))) end
      return
    end
    if state == "clear" or now - start >= max_ms then return end
    core.msleep(10)
  end
end, 0)
