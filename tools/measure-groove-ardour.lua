-- Measures in Debian ardour's headless Lua session how a Pulsetide Receiver follows its Sender's
-- hits: the VST3 bundle on two tracks of one session, on the dummy audio backend, at a buffer
-- size of the session's own. Run by tools/measure-groove-ardour.sh, which prepares a private
-- /dev/shm and home and installs the DSP script "Pulsetide Groove Measure" beside this file
-- (and, for exports, the export format this script names).
--
--   ardour7-lua measure-groove-ardour.lua create <folder> <buffer> <order> <seed> <sensitivity>
--               <timing> <bypass> [<threads>]
--     A new session "groove" with two tracks. "Drums": the DSP script playing hits of random
--     strengths at random times (seeded), then a Pulsetide Sender with Timing <timing> (live
--     or aligned). "Chord": the DSP script playing a constant level, a Pulsetide Receiver with
--     the same Timing,
--     and the DSP script recording what the Receiver puts out. <order> is receiver-above (the
--     Receiver's track first) or receiver-below. The Drums track feeds the master bus's left
--     input only, the Chord track its right input only, and the DSP script on the master bus
--     records both: the mix as ardour puts it out, its latency compensated. <bypass> is "none"
--     or "<from>:<to>", transport frames between which the Sender's Bypass is automated on.
--     Saves the session.
--   ardour7-lua measure-groove-ardour.lua measure <folder> <buffer> <seconds> <out-prefix>
--               <pulsetide-inspect> [<threads>]
--     Names the Sender "Groove Drums" and gives the Receiver that peer in the saved session,
--     loads it, rolls for <seconds> and writes <out-prefix>.hits (a line per hit: onset frame
--     and amplitude), <out-prefix>.gain (the Receiver's output, one little-endian float32 per
--     frame from transport frame 0), <out-prefix>.mix (the master bus's input, float32 left
--     and right interleaved per frame from transport frame 0), <out-prefix>.info (key value
--     lines, among them the latencies ardour knows) and <out-prefix>.registry (what
--     <pulsetide-inspect> --json prints once the engine has stopped, beside the frames the
--     Sender processed until then: sender_frames in .info).
--   ardour7-lua measure-groove-ardour.lua export <folder> <buffer> <seconds> <out-folder>
--               [<threads>]
--     Loads the measured session and exports its master bus from transport frame 0 for
--     <seconds> (freewheeling, as ardour's export does) into a 32-bit float WAV file in
--     <out-folder>.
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
local kModeHits, kModeLevel, kModeProbe, kModeMix = 0, 1, 2, 3
local kLevel = 0.25
local kTimings = {live = 0, aligned = 1}
local kRoleParam, kTimingParam, kBypassParam = 4, 5, 6
-- The export format (32-bit float WAV at the session's rate, nothing added or taken away),
-- installed by the calling script into ardour's export presets.
local kExportPreset = "0c6f2a4e-5b8d-4f3e-9a71-2d4c8e1b7a90"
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
  return plugin
end

-- The plug-in's Bypass on from transport frame `from` to `to`, as automation that plays.
local function automate_bypass(plugin, from, to)
  local list = ARDOUR.LuaAPI.plugin_automation(plugin, kBypassParam)
  if list:isnil() then fail("the Bypass parameter cannot be automated") end
  local points = list:list()
  points:clear_list()
  points:add(Temporal.timepos_t(0), 0, false, false)
  points:add(Temporal.timepos_t(from), 1, false, false)
  points:add(Temporal.timepos_t(to), 0, false, false)
  local control = plugin:to_insert():to_automatable():automation_control(
    Evoral.Parameter(ARDOUR.AutomationType.PluginAutomation, 0, kBypassParam), false)
  if control:isnil() then fail("no control for the Bypass parameter") end
  control:set_automation_state(ARDOUR.AutoState.Play)
end

-- The track's output `channel` (0 left, 1 right) alone feeds the master bus, on that channel.
local function feed_master(s, track, channel)
  local master = s:master_out()
  track:output():disconnect_all(nil)
  if track:output():audio(channel):connect(master:input():audio(channel):name()) ~= 0 then
    fail("cannot connect " .. track:name() .. " to the master bus")
  end
end

local function new_track(s, name)
  local list = s:new_audio_track(2, 2, nil, 1, name, ARDOUR.PresentationInfo.max_order,
                                 ARDOUR.TrackMode.Normal, true)
  local track = list:front()
  track:input():disconnect_all(nil)
  return track
end

local function create(order, seed, sensitivity, timing, bypass)
  local s = create_session(folder, "groove", kRate)
  if not s then fail("cannot create a session") end
  local function drums()
    local t = new_track(s, "Drums")
    new_measure(s, t, 0, "the hits", {[0] = kModeHits, [1] = seed})
    local sender = new_pulsetide(s, t, 1, {[kRoleParam] = 0, [kTimingParam] = timing})
    if bypass then automate_bypass(sender, bypass[1], bypass[2]) end
    feed_master(s, t, 0)
  end
  local function chord()
    local t = new_track(s, "Chord")
    new_measure(s, t, 0, "the level", {[0] = kModeLevel, [2] = kLevel})
    new_pulsetide(s, t, 1, {[kRoleParam] = 1, [0] = sensitivity, [kTimingParam] = timing})
    new_measure(s, t, 2, "the probe", {[0] = kModeProbe})
    feed_master(s, t, 1)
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
  new_measure(s, s:master_out(), 0, "the mix probe", {[0] = kModeMix})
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

-- The Pulsetide insert on a track, and the latency ardour knows of it.
local function pulsetide_on(s, name)
  local route = s:route_by_name(name)
  local i = 0
  while true do
    local proc = route:nth_plugin(i)
    if proc:isnil() then break end
    if proc:display_name() == "Pulsetide" then return proc end
    i = i + 1
  end
  fail("no Pulsetide instance on " .. name)
end

-- The recording of `frames` frames from word `from` of a probe's shared memory, float32 per
-- frame; with two channels interleaved when `second` (the word the second channel starts at).
local function pack_recording(shmem, frames, second)
  local values = shmem:to_float(8):array()
  local out = {}
  local step = 1024
  for first = 1, frames, step do
    local last = math.min(first + step - 1, frames)
    local row = {}
    for i = first, last do
      row[#row + 1] = values[i]
      if second then row[#row + 1] = values[second + i] end
    end
    out[#out + 1] = string.pack("<" .. string.rep("f", #row), table.unpack(row))
  end
  return table.concat(out)
end

local function patched_session()
  local patched, message = chunk.name_instances(folder .. "/groove.ardour", kPeerName)
  if not patched then fail(message) end
  if patched ~= 2 then fail("found " .. patched .. " Pulsetide instances to name, not 2") end
  local s = load_session(folder, "groove")
  if not s then fail("cannot load the session") end
  return s
end

local function measure(engine, seconds, prefix, inspect)
  local s = patched_session()
  local hits = measure_shmem(s, "Drums", kModeHits)
  local probe = measure_shmem(s, "Chord", kModeProbe)
  local mix = measure_shmem(s, "Master", kModeMix)
  local want = math.floor(seconds * kRate)
  if want > probe:atomic_get_int(1) then
    fail("at most " .. probe:atomic_get_int(1) // kRate .. " s")
  end
  local receiver = pulsetide_on(s, "Chord")
  local chord, drums = s:route_by_name("Chord"), s:route_by_name("Drums")

  s:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
  local waited = 0
  while probe:atomic_get_int(2) < want or mix:atomic_get_int(2) < want do
    ARDOUR.LuaAPI.usleep(100000)
    waited = waited + 0.1
    if waited > 3 * seconds + 10 then fail("the transport did not roll on") end
  end
  s:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
  ARDOUR.LuaAPI.usleep(300000)
  -- The latencies as they were while rolling, before the engine goes.
  local latencies = {
    "receiver_latency " .. receiver:signal_latency(),
    "chord_signal_latency " .. chord:signal_latency(),
    "chord_playback_latency " .. chord:playback_latency(false),
    "drums_signal_latency " .. drums:signal_latency(),
    "drums_playback_latency " .. drums:playback_latency(false),
    "worst_route_latency " .. s:worst_route_latency(),
  }
  -- With the engine stopped, the Sender has processed exactly the frames that the script
  -- before it has, and every point it made is in the registry or lost.
  AudioEngine:stop(false)
  ARDOUR.LuaAPI.usleep(200000)
  local registry = io.popen(inspect .. " --json")
  write_file(prefix .. ".registry", registry:read("a"))
  registry:close()

  local frames = math.min(probe:atomic_get_int(2), mix:atomic_get_int(2))
  local out = {}
  local count = hits:atomic_get_int(2)
  local ints = hits:to_int(8):array()
  local floats = hits:to_float(8):array()
  for k = 1, count do
    out[#out + 1] = string.format("%d %.9g\n", ints[2 * k - 1], floats[2 * k])
  end
  write_file(prefix .. ".hits", table.concat(out))
  write_file(prefix .. ".gain", pack_recording(probe, frames))
  write_file(prefix .. ".mix", pack_recording(mix, frames, mix:atomic_get_int(1)))

  local usage = "?"
  pcall(function() usage = tostring(ARDOUR.config():get_processor_usage()) end)
  local info = {
    "rate " .. kRate, "level " .. kLevel, "buffer " .. buffer,
    "engine_buffer " .. engine:buffer_size(), "frames " .. frames,
    "hits_listed " .. count,
    "probe_blocks " .. probe:atomic_get_int(4), "probe_largest_block " .. probe:atomic_get_int(3),
    "probe_discontinuities " .. probe:atomic_get_int(5),
    "mix_discontinuities " .. mix:atomic_get_int(5),
    "hits_blocks " .. hits:atomic_get_int(4), "hits_discontinuities " .. hits:atomic_get_int(5),
    "sender_frames " .. hits:atomic_get_int(6),
    "processor_usage " .. usage,
  }
  for _, line in ipairs(latencies) do info[#info + 1] = line end
  write_file(prefix .. ".info", table.concat(info, "\n") .. "\n")
  print("result measured " .. frames .. " frames")
end

local function export(seconds, dir)
  local s = patched_session()
  local job = s:simple_export()
  if not job:set_preset(kExportPreset) then fail("ardour does not know the export format") end
  job:set_folder(dir)
  job:set_name("groove")
  job:set_range(0, math.floor(seconds * kRate))
  if not job:check_outputs() then fail("the export has no outputs") end
  if not job:run_export() then fail("the export failed") end
  print("result exported into " .. dir)
end

if mode == "create" or mode == "measure" or mode == "export" then
  if not buffer or buffer < 16 or buffer > 8192 then
    fail("bad buffer size " .. tostring(arg[3]))
  end
end
if mode == "create" then
  local timing = kTimings[arg[7]] or fail("bad timing " .. tostring(arg[7]))
  local bypass = nil
  if arg[8] ~= "none" then
    local from, to = (arg[8] or ""):match("^(%d+):(%d+)$")
    if not from or tonumber(from) >= tonumber(to) then fail("bad bypass " .. tostring(arg[8])) end
    bypass = {tonumber(from), tonumber(to)}
  end
  start_engine(tonumber(arg[9]))
  create(arg[4], tonumber(arg[5]) or fail("bad seed"), tonumber(arg[6]) or fail("bad sensitivity"),
         timing, bypass)
elseif mode == "measure" then
  local engine = start_engine(tonumber(arg[7]))
  measure(engine, tonumber(arg[4]) or fail("bad duration"), arg[5] or fail("no output prefix"),
          arg[6] or fail("no pulsetide-inspect"))
elseif mode == "export" then
  start_engine(tonumber(arg[6]))
  export(tonumber(arg[4]) or fail("bad duration"), arg[5] or fail("no output folder"))
else
  fail("unknown mode " .. tostring(mode))
end
