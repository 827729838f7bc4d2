-- haproxy-rabbitmq-hold.lua: holds each new connection to the RabbitMQ cluster while it is not safe,
-- as scripts/rabbitmq-hold-agent tells (see there why). Loaded by scripts/haproxy-rabbitmq-mqtt.cfg
-- ("lua-load"), used as "tcp-request content lua.rabbitmq_hold".
--
-- A task keeps one connection to the agent (RABBITMQ_HOLD_AGENT, ADDRESS:PORT, set in the
-- configuration's global section) and reads its lines, one a round: "clear <ms>", "clearing <ms>
-- <nodes>" or "unknown <ms>", <ms> the time the round began. Each new connection waits until a round
-- that began after it came in says "clear" (that round saw any node that had died before the connection
-- came), at most RABBITMQ_HOLD_MAX_MS, and at least RABBITMQ_HOLD_MIN_MS: 40 ms, about two of the
-- agent's rounds, so that a connection on a healthy cluster sleeps once. (HAProxy 2.6 now and then
-- fails to wake an action that sleeps again and again; such a connection stays held until the inspect
-- delay ends.) The agent runs on HAProxy's machine: both read the same clock. When the agent
-- has said nothing for a second (not running, unreachable), each connection waits
-- RABBITMQ_HOLD_WITHOUT_AGENT_MS instead. On "cut" (a node that was frozen or cut off came back and
-- deleted live cars' queues) it cuts every session of the backend RABBITMQ_HOLD_BACKEND
-- ("rabbitmq_mqtt"), so that every car subscribes again.

local function setting(name, default)
  local v = tonumber(os.getenv(name) or "")
  return v or default
end

local agent = os.getenv("RABBITMQ_HOLD_AGENT") or "127.0.0.1:1889"
local agent_host, agent_port = agent:match("^(.*):(%d+)$")
local min_ms = setting("RABBITMQ_HOLD_MIN_MS", 40)
local max_ms = setting("RABBITMQ_HOLD_MAX_MS", 60000)
local without_agent_ms = setting("RABBITMQ_HOLD_WITHOUT_AGENT_MS", 500)
local backend = os.getenv("RABBITMQ_HOLD_BACKEND") or "rabbitmq_mqtt"

-- The agent's last answer, when the round that gave it began, and when it came (ms, the wall clock).
local state = "unknown"
local round = -1e18
local heard = -1e18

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
        local answer, began = line:match("^(%S+) (%d+)")
        if answer then
          state = answer
          round = tonumber(began)
          heard = now_ms()
          -- A node that was frozen or cut off came back and deleted live cars' queues: cut every
          -- session, so that every car subscribes again (its new connection held until clear).
          if answer == "cut" and core.backends[backend] then
            for _, server in pairs(core.backends[backend].servers) do server:shut_sess() end
          end
        end
      end
    end
    s:close()
    core.msleep(100)
  end
end)

core.register_action("rabbitmq_hold", { "tcp-req" }, function(txn)
  local start = now_ms()
  if min_ms > 0 then core.msleep(min_ms) end
  while true do
    local now = now_ms()
    if now - heard > 1000 then
      if now - start < without_agent_ms then core.msleep(math.floor(without_agent_ms - (now - start))) end
      return
    end
    -- A margin of 10 ms for the clock HAProxy reads once per turn of its loop.
    if (state == "clear" and round >= start + 10) or now - start >= max_ms then return end
    core.msleep(10)
  end
end, 0)
