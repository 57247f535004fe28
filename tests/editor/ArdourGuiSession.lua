-- Creates, with Debian ardour's headless Lua session on its dummy audio backend ("Silence"), the
-- session that ArdourGui.sh opens in ardour's GUI: one track "Kick" with a Pulsetide instance at
-- its defaults.
--
--   luasession ArdourGuiSession.lua <folder>
--
-- Prints "result ids <route id> <processor id>", which name the window entry that makes the GUI
-- open the plug-in's editor when it loads the session, then "result saved".

local here = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or "."
local chunk = dofile(here .. "/../../tools/ardour-session-chunk.lua")
local kClassId = chunk.kClassId
local folder = arg[1]

local function fail(message)
  print("result error " .. message)
  os.exit(1)
end

local _, err = chunk.start_dummy_engine("Silence", 48000, 256)
if err then fail(err) end

local s = create_session(folder, "pt", 48000)
if not s then fail("cannot create a session") end
local list = s:new_audio_track(2, 2, nil, 1, "Kick", ARDOUR.PresentationInfo.max_order,
                               ARDOUR.TrackMode.Normal, true)
local track = list:front()
local plugin = ARDOUR.LuaAPI.new_plugin(s, kClassId, ARDOUR.PluginType.VST3, "")
if plugin:isnil() then fail("ardour does not know the Pulsetide class") end
if not track:add_processor_by_index(plugin, 0, nil, true) then fail("cannot insert") end
print("result ids " .. track:to_stateful():id():to_s() .. " " ..
      plugin:to_stateful():id():to_s())
s:save_state("", false, false, false, false, false)
print("result saved")
