-- Where Debian ardour's headless Lua session puts the audio of a track whose Pulsetide Receiver
-- reports a latency, against a track without one. Run by tools/ardour-latency-timeline.sh,
-- which prepares a private /dev/shm and home with the DSP script "Pulsetide Groove Measure".
--
--   ardour7-lua ardour-latency-timeline.lua create <folder> <buffer> <timing>
--     A new session "timeline": track "Plain" with the DSP script playing a level and a second
--     one recording it; track "Latent" the same with a Pulsetide Receiver of Timing <timing>
--     (live or aligned) between the two. Saves it.
--   ardour7-lua ardour-latency-timeline.lua measure <folder> <buffer>
--     Loads it, automates both levels to step up at the same point of the timeline, rolls, and
--     prints for each track the transport frame at which its recording shows the step, and the
--     Receiver's latency. The frame itself depends on how ardour turns the position given into
--     one of a DSP script's control (ardour 7.3 puts it at half the frame given); both tracks
--     get the same. ardour runs every processor at the timeline position it plays at:
--     when it reads a latent track's audio ahead by its latency, the processors before the
--     Receiver run that much ahead, and the step passes the Receiver's delay to land on the
--     same frame as on the plain track.
--
-- Every line meant for the calling script starts with "result ".

local here = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or "."
local chunk = dofile(here .. "/ardour-session-chunk.lua")
local kMeasure = "Pulsetide Groove Measure"
local kModeLevel, kModeProbe = 1, 2
local kLevelParam = 2
local kRate = 48000
local kStep = kRate + 37  -- the automation's step, as a timeline position given to ardour
local kSeconds = 3
local mode, folder, buffer = arg[1], arg[2], tonumber(arg[3])

local function fail(message)
  print("result error " .. message)
  os.exit(1)
end

local function new_measure(s, track, index, params)
  local proc = ARDOUR.LuaAPI.new_luaproc(s, kMeasure)
  if proc:isnil() then fail("ardour does not know the DSP script \"" .. kMeasure .. "\"") end
  if track:add_processor_by_index(proc, index, nil, true) ~= 0 then fail("cannot insert") end
  for param, value in pairs(params) do ARDOUR.LuaAPI.set_processor_param(proc, param, value) end
end

local function create(timing)
  local s = create_session(folder, "timeline", kRate)
  if not s then fail("cannot create a session") end
  for _, name in ipairs({"Plain", "Latent"}) do
    local track = s:new_audio_track(2, 2, nil, 1, name, ARDOUR.PresentationInfo.max_order,
                                    ARDOUR.TrackMode.Normal, true):front()
    track:input():disconnect_all(nil)
    new_measure(s, track, 0, {[0] = kModeLevel, [kLevelParam] = 0.1})
    if name == "Latent" then
      local plugin = ARDOUR.LuaAPI.new_plugin(s, chunk.kClassId, ARDOUR.PluginType.VST3, "")
      if plugin:isnil() then fail("ardour does not know the Pulsetide class") end
      if track:add_processor_by_index(plugin, 1, nil, true) ~= 0 then fail("cannot insert") end
      ARDOUR.LuaAPI.set_processor_param(plugin, 4, 1)  -- Receiver
      ARDOUR.LuaAPI.set_processor_param(plugin, 5, timing == "aligned" and 1 or 0)
      new_measure(s, track, 2, {[0] = kModeProbe})
    else
      new_measure(s, track, 1, {[0] = kModeProbe})
    end
  end
  s:save_state("", false, false, false, false, false)
  print("result created")
end

-- The track's processor `index` (a DSP script): its shared memory.
local function shmem_of(s, name, index)
  return s:route_by_name(name):nth_plugin(index):to_insert():plugin(0):to_luaproc():shmem()
end

local function step_level(s, name)
  local proc = s:route_by_name(name):nth_plugin(0)
  local list = ARDOUR.LuaAPI.plugin_automation(proc, kLevelParam)
  local points = list:list()
  points:clear_list()
  points:add(Temporal.timepos_t(0), 0.1, false, false)
  points:add(Temporal.timepos_t(kStep), 0.1, false, false)
  points:add(Temporal.timepos_t(kStep + 1), 0.5, false, false)
  proc:to_insert():to_automatable():automation_control(
    Evoral.Parameter(ARDOUR.AutomationType.PluginAutomation, 0, kLevelParam), false)
    :set_automation_state(ARDOUR.AutoState.Play)
end

local function measure()
  local s = load_session(folder, "timeline")
  if not s then fail("cannot load the session") end
  local probes = {Plain = shmem_of(s, "Plain", 1), Latent = shmem_of(s, "Latent", 2)}
  step_level(s, "Plain")
  step_level(s, "Latent")
  s:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
  local waited = 0
  while probes.Plain:atomic_get_int(2) < kSeconds * kRate or
        probes.Latent:atomic_get_int(2) < kSeconds * kRate do
    ARDOUR.LuaAPI.usleep(100000)
    waited = waited + 0.1
    if waited > 3 * kSeconds + 10 then fail("the transport did not roll on") end
  end
  s:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
  ARDOUR.LuaAPI.usleep(300000)
  for _, name in ipairs({"Plain", "Latent"}) do
    local values = probes[name]:to_float(8):array()
    local at = "none"
    for i = 2, kSeconds * kRate do
      if values[i] > 0.3 and values[i - 1] <= 0.3 then
        at = tostring(i - 1)
        break
      end
    end
    print("result " .. name .. " step at transport frame " .. at)
  end
  local latent = s:route_by_name("Latent")
  print("result Latent track: signal latency " .. latent:signal_latency() ..
        ", playback latency " .. latent:playback_latency(false))
end

if not buffer or buffer < 16 or buffer > 8192 then fail("bad buffer size " .. tostring(arg[3])) end
local _, err = chunk.start_dummy_engine("Silence", kRate, buffer)
if err then fail(err) end
ARDOUR.config():set_processor_usage(1)
if mode == "create" then
  create(arg[4])
elseif mode == "measure" then
  measure()
else
  fail("unknown mode " .. tostring(mode))
end
