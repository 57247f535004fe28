-- Names Pulsetide instances in a saved ardour session by editing the VST3 state that the
-- session file holds for each of them, as a project saved with those names would carry them.
-- Loaded with dofile by the scripts that drive Debian ardour's headless Lua session:
--
--   local chunk = dofile(".../ardour-session-chunk.lua")
--   local count = chunk.name_instances("<folder>/<name>.ardour", "Kick Bus")
--
-- gives every Sender the display name "Kick Bus" and every Receiver the peer "Kick Bus", and
-- returns how many instances it changed (nil and a message when the file cannot be used).
--
--   local backend, err = chunk.start_dummy_engine("Silence", 48000, 256)
--
-- starts ardour's dummy audio backend with that device (nil and a message when it cannot).

local M = {}

M.kClassId = "F2AEE70D00DE4F4E56656C6C566C7074"

function M.start_dummy_engine(device, rate, frames)
  local backend = AudioEngine:set_backend("None (Dummy)", "", "")
  if backend:isnil() then return nil, "no dummy backend" end
  backend:set_device_name(device)
  backend:set_sample_rate(rate)
  backend:set_buffer_size(frames)
  if AudioEngine:start(false) ~= 0 then return nil, "the engine did not start" end
  return backend
end

-- Base64 as the session file stores binary chunks.
local kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"

function M.decode64(text)
  local bits, count, out = 0, 0, {}
  for c in text:gmatch("[%w+/]") do
    bits = (bits << 6) | (kAlphabet:find(c, 1, true) - 1)
    count = count + 6
    if count >= 8 then
      count = count - 8
      out[#out + 1] = string.char((bits >> count) & 0xff)
    end
  end
  return table.concat(out)
end

function M.encode64(data)
  local out = {}
  for i = 1, #data, 3 do
    local a, b, c = data:byte(i, i + 2)
    local n = (a << 16) | ((b or 0) << 8) | (c or 0)
    for k = 0, 3 do
      if k <= 1 or (k == 2 and b) or (k == 3 and c) then
        local v = (n >> (18 - 6 * k)) & 0x3f
        out[#out + 1] = kAlphabet:sub(v + 1, v + 1)
      else
        out[#out + 1] = "="
      end
    end
  end
  return table.concat(out)
end

-- The chunk is a preset stream: a 48-byte header ("VST3", version, class id, list offset), then
-- the component's state, which starts with the plug-in's own chunk. Its instance name lies at
-- byte 8, its peer name at byte 72 and its Role, a float64, at byte 176.
local kComponentStart = 48

local function with_name(blob, offset, name)
  local at = kComponentStart + offset
  local field = name .. string.rep("\0", 64 - #name)
  return blob:sub(1, at) .. field .. blob:sub(at + 65)
end

function M.name_instances(path, name)
  local file = io.open(path, "rb")
  if not file then return nil, "cannot read " .. path end
  local text = file:read("a")
  file:close()
  local patched = 0
  text = text:gsub("(unique%-id=\"" .. M.kClassId .. "\".-<chunk>)([^<]*)(</chunk>)",
    function(head, chunk, tail)
      local blob = M.decode64(chunk)
      if blob:sub(1, 4) ~= "VST3" or #blob < kComponentStart + 188 then return nil end
      local role = string.unpack("<d", blob, kComponentStart + 176 + 1)
      if role == 0 then
        blob = with_name(blob, 8, name)
      elseif role == 1 then
        blob = with_name(blob, 72, name)
      else
        return nil
      end
      patched = patched + 1
      return head .. M.encode64(blob) .. tail
    end)
  file = io.open(path, "wb")
  if not file then return nil, "cannot write " .. path end
  file:write(text)
  file:close()
  return patched
end

return M
