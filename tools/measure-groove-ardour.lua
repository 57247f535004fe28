-- Measures in Debian ardour's headless Lua session how a Pulsetide Receiver follows its Sender's
-- hits: the VST3 bundle on two tracks of one session, on the dummy audio backend, at a buffer
-- size of the session's own. Run by tools/measure-groove-ardour.sh, which prepares a private
-- /dev/shm and home and installs the DSP script "Pulsetide Groove Measure" beside this file.
--
--   ardour7-lua measure-groove-ardour.lua create <folder> <buffer> <order> <seed> <sensitivity>
--               [<threads>]
--     A new session "groove" with two tracks. "Drums": the DSP script playing hits of random
--     strengths at random times (seeded), then a Pulsetide Sender. "Chord": the DSP script
--     playing a constant level, a Pulsetide Receiver, and the DSP script recording what the
--     Receiver puts out. <order> is receiver-above (the Receiver's track first) or
--     receiver-below. Saves the session.
--   ardour7-lua measure-groove-ardour.lua measure <folder> <buffer> <seconds> <out-prefix>
--               [<threads>]
--     Names the Sender "Groove Drums" and gives the Receiver that peer in the saved session,
--     loads it, rolls for <seconds> and writes <out-prefix>.hits (a line per hit: onset frame
--     and amplitude), <out-prefix>.gain (the Receiver's output, one little-endian float32 per
--     frame from transport frame 0) and <out-prefix>.info (key value lines).
--
-- <threads> sets ardour's DSP threads (its "processor usage"): a count, or a negative number
-- for all cores but that many; ardour's own setting otherwise. With more than one, ardour
-- may process the two tracks at the same time, in either order from cycle to cycle.
--
-- Every line meant for the calling script starts with "result ".

local here = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or "."
local chunk = dofile(here .. "/ardour-session-chunk.lua")
local kPeerName = "Groove Drums"
local kRate = 48000
local kMeasure = "Pulsetide Groove Measure"
local kModeHits, kModeLevel, kModeProbe = 0, 1, 2
local kLevel = 0.25
local mode, folder = arg[1], arg[2]
local buffer = tonumber(arg[3])

local function fail(message)
  print("result error " .. message)
  os.exit(1)
end

local function start_engine(threads)
  if threads then ARDOUR.config():set_processor_usage(threads) end
  local backend, err = chunk.start_dummy_engine("Silence", kRate, buffer)
  if err then fail(err) end
  if backend:buffer_size() ~= buffer then
    fail("the engine runs " .. backend:buffer_size() .. " frames a cycle, not " .. buffer)
  end
  return backend
end

local function new_measure(s, track, index, what, params)
  local proc = ARDOUR.LuaAPI.new_luaproc(s, kMeasure)
  if proc:isnil() then fail("ardour does not know the DSP script \"" .. kMeasure .. "\"") end
  if track:add_processor_by_index(proc, index, nil, true) ~= 0 then
    fail("cannot insert " .. what)
  end
  for param, value in pairs(params) do ARDOUR.LuaAPI.set_processor_param(proc, param, value) end
end

local function new_pulsetide(s, track, index, params)
  local plugin = ARDOUR.LuaAPI.new_plugin(s, chunk.kClassId, ARDOUR.PluginType.VST3, "")
  if plugin:isnil() then fail("ardour does not know the Pulsetide class") end
  if track:add_processor_by_index(plugin, index, nil, true) ~= 0 then fail("cannot insert") end
  for param, value in pairs(params) do ARDOUR.LuaAPI.set_processor_param(plugin, param, value) end
end

local function new_track(s, name)
  local list = s:new_audio_track(2, 2, nil, 1, name, ARDOUR.PresentationInfo.max_order,
                                 ARDOUR.TrackMode.Normal, true)
  local track = list:front()
  track:input():disconnect_all(nil)
  return track
end

local function create(order, seed, sensitivity)
  local s = create_session(folder, "groove", kRate)
  if not s then fail("cannot create a session") end
  local function drums()
    local t = new_track(s, "Drums")
    new_measure(s, t, 0, "the hits", {[0] = kModeHits, [1] = seed})
    new_pulsetide(s, t, 1, {[4] = 0})
  end
  local function chord()
    local t = new_track(s, "Chord")
    new_measure(s, t, 0, "the level", {[0] = kModeLevel, [2] = kLevel})
    new_pulsetide(s, t, 1, {[4] = 1, [0] = sensitivity})
    new_measure(s, t, 2, "the probe", {[0] = kModeProbe})
  end
  if order == "receiver-above" then
    chord()
    drums()
  elseif order == "receiver-below" then
    drums()
    chord()
  else
    fail("unknown order " .. tostring(order))
  end
  s:save_state("", false, false, false, false, false)
  print("result created")
end

-- The shared memory of the track's measuring script in `which` mode.
local function measure_shmem(s, name, which)
  local route = s:route_by_name(name)
  if route:isnil() then fail("no track " .. name) end
  local i = 0
  while true do
    local proc = route:nth_plugin(i)
    if proc:isnil() then break end
    local insert = proc:to_insert()
    if not insert:isnil() and proc:display_name() == kMeasure and
       math.floor(ARDOUR.LuaAPI.get_processor_param(proc, 0) + 0.5) == which then
      return insert:plugin(0):to_luaproc():shmem()
    end
    i = i + 1
  end
  fail("no measuring script in mode " .. which .. " on " .. name)
end

local function write_file(path, text)
  local file = io.open(path, "wb") or fail("cannot write " .. path)
  file:write(text)
  file:close()
end

local function measure(engine, seconds, prefix)
  local patched, message = chunk.name_instances(folder .. "/groove.ardour", kPeerName)
  if not patched then fail(message) end
  if patched ~= 2 then fail("found " .. patched .. " Pulsetide instances to name, not 2") end
  local s = load_session(folder, "groove")
  if not s then fail("cannot load the session") end
  local hits = measure_shmem(s, "Drums", kModeHits)
  local probe = measure_shmem(s, "Chord", kModeProbe)
  local want = math.floor(seconds * kRate)
  if want > probe:atomic_get_int(1) then
    fail("at most " .. probe:atomic_get_int(1) // kRate .. " s")
  end

  s:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
  local waited = 0
  while probe:atomic_get_int(2) < want do
    ARDOUR.LuaAPI.usleep(100000)
    waited = waited + 0.1
    if waited > 3 * seconds + 10 then fail("the transport did not roll on") end
  end
  s:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
  ARDOUR.LuaAPI.usleep(300000)

  local frames = probe:atomic_get_int(2)
  local out = {}
  local count = hits:atomic_get_int(2)
  local ints = hits:to_int(8):array()
  local floats = hits:to_float(8):array()
  for k = 1, count do
    out[#out + 1] = string.format("%d %.9g\n", ints[2 * k - 1], floats[2 * k])
  end
  write_file(prefix .. ".hits", table.concat(out))

  out = {}
  local gain = probe:to_float(8):array()
  local step = 1024
  for first = 1, frames, step do
    local last = math.min(first + step - 1, frames)
    local values = {}
    for i = first, last do values[#values + 1] = gain[i] end
    out[#out + 1] = string.pack("<" .. string.rep("f", #values), table.unpack(values))
  end
  write_file(prefix .. ".gain", table.concat(out))

  local usage = "?"
  pcall(function() usage = tostring(ARDOUR.config():get_processor_usage()) end)
  local info = {
    "rate " .. kRate, "level " .. kLevel, "buffer " .. buffer,
    "engine_buffer " .. engine:buffer_size(), "frames " .. frames,
    "hits_listed " .. count,
    "probe_blocks " .. probe:atomic_get_int(4), "probe_largest_block " .. probe:atomic_get_int(3),
    "probe_discontinuities " .. probe:atomic_get_int(5),
    "hits_blocks " .. hits:atomic_get_int(4), "hits_discontinuities " .. hits:atomic_get_int(5),
    "processor_usage " .. usage,
  }
  write_file(prefix .. ".info", table.concat(info, "\n") .. "\n")
  print("result measured " .. frames .. " frames")
end

if mode == "create" or mode == "measure" then
  if not buffer or buffer < 16 or buffer > 8192 then
    fail("bad buffer size " .. tostring(arg[3]))
  end
end
if mode == "create" then
  start_engine(tonumber(arg[7]))
  create(arg[4], tonumber(arg[5]) or fail("bad seed"), tonumber(arg[6]) or fail("bad sensitivity"))
elseif mode == "measure" then
  local engine = start_engine(tonumber(arg[6]))
  measure(engine, tonumber(arg[4]) or fail("bad duration"), arg[5] or fail("no output prefix"))
else
  fail("unknown mode " .. tostring(mode))
end
