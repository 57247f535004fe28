-- Drives Debian ardour's headless Lua session with two Pulsetide instances on the dummy audio
-- backend, whose capture ports play impulses.
--
--   ardour7-lua ArdourSession.lua create <folder> <pulsetide-inspect>
--     A new session "pt": track "Kick" with a Sender, track "Pad" with a Receiver at Mix -6 dB.
--     Rolls, prints each track's peak level, prints the registry, and saves.
--   ardour7-lua ArdourSession.lua patch <folder>
--     Gives the Sender the name "Kick Bus" and the Receiver the peer "Kick Bus" by editing the
--     plug-in state that the session file holds, as a saved project would carry them.
--   ardour7-lua ArdourSession.lua reload <folder> <pulsetide-inspect>
--     Loads the session again, rolls, and prints the registry.
--
-- Every line meant for the checking script starts with "result ".

-- The state chunk's editing is shared with the measuring tools.
local here = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or "."
local chunk = dofile(here .. "/../../tools/ardour-session-chunk.lua")
local kClassId = chunk.kClassId
local kPeerName = "Kick Bus"
local mode, folder, inspect = arg[1], arg[2], arg[3]

local function fail(message)
  print("result error " .. message)
  os.exit(1)
end

local function start_engine()
  local _, err = chunk.start_dummy_engine("Impulses", 48000, 256)
  if err then fail(err) end
end

local function roll(s)
  s:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
  ARDOUR.LuaAPI.usleep(1000000)
end

local function print_registry()
  local pipe = io.popen(inspect .. " --json")
  print("result registry " .. pipe:read("a"):gsub("\n", ""))
  pipe:close()
end

local function patch()
  local patched, message = chunk.name_instances(folder .. "/pt.ardour", kPeerName)
  if not patched then fail(message) end
  if patched ~= 2 then fail("found " .. patched .. " Pulsetide chunks to patch, not 2") end
  print("result patched")
end

local function add_track(s, name, role, mixDb)
  local list = s:new_audio_track(2, 2, nil, 1, name, ARDOUR.PresentationInfo.max_order,
                                 ARDOUR.TrackMode.Normal, true)
  local track = list:front()
  track:input():disconnect_all(nil)
  track:input():audio(0):connect("system:capture_1")
  track:input():audio(1):connect("system:capture_2")
  track:monitoring_control():set_value(ARDOUR.MonitorChoice.MonitorInput,
                                       PBD.GroupControlDisposition.NoGroup)
  local plugin = ARDOUR.LuaAPI.new_plugin(s, kClassId, ARDOUR.PluginType.VST3, "")
  if plugin:isnil() then fail("ardour does not know the Pulsetide class") end
  if not track:add_processor_by_index(plugin, 0, nil, true) then fail("cannot insert") end
  ARDOUR.LuaAPI.set_processor_param(plugin, 4, role)
  ARDOUR.LuaAPI.set_processor_param(plugin, 3, mixDb)
  return track
end

if mode == "patch" then
  patch()
  return
end

start_engine()
if mode == "create" then
  local s = create_session(folder, "pt", 48000)
  if not s then fail("cannot create a session") end
  local tracks = {add_track(s, "Kick", 0, 0), add_track(s, "Pad", 1, -6)}
  roll(s)
  -- The Receiver's gain has settled at its Mix gain by now; measure from here.
  for _, t in ipairs(tracks) do t:peak_meter():reset_max() end
  ARDOUR.LuaAPI.usleep(1000000)
  for _, t in ipairs(tracks) do
    print(string.format("result peak %s %.4f", t:name(),
                        t:peak_meter():meter_level(0, ARDOUR.MeterType.MeterMaxPeak)))
  end
  print_registry()
  s:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
  ARDOUR.LuaAPI.usleep(200000)
  s:save_state("", false, false, false, false, false)
  print("result saved")
elseif mode == "reload" then
  local s = load_session(folder, "pt")
  if not s then fail("cannot load the session") end
  roll(s)
  print_registry()
else
  fail("unknown mode " .. tostring(mode))
end
