ardour {
  ["type"] = "dsp",
  name = "Pulsetide Groove Measure",
  category = "Utility",
  license = "MIT",
  author = "Pulsetide",
  description = [[Signals and probes for measuring how a Pulsetide Receiver follows its
Sender's hits (tools/measure-groove-ardour.sh). Mode 0 plays drum hits of random strengths at
random times and lists them; mode 1 plays a constant level; mode 2 records its first input
channel, mode 3 both. All four work in the session's transport time while the transport rolls,
so the hits and the recordings on several tracks share one time line.]]
}

-- Shared memory, in 32-bit words: [0] the mode that wrote it (-1 before any block), [1] the
-- capacity in frames or hits, [2] the hits listed (mode 0) or the frames recorded (mode 2),
-- [3] the largest block seen, [4] blocks run while rolling, [5] blocks whose transport time did
-- not follow on from the previous block's, [6] frames run in all, rolling or not (what a
-- plug-in after this script has processed); from word 8 the data. Mode 0: per hit its onset
-- (int, transport frame) and its amplitude (float). Mode 2: one float per transport frame.
-- Mode 3: the first channel as mode 2 does, then from word 8 + capacity the second.
local kData = 8
local kSeconds = 70 -- the longest recording

function dsp_ioconfig ()
  return { { audio_in = 2, audio_out = 2 } }
end

function dsp_params ()
  return {
    { ["type"] = "input", name = "Mode", min = 0, max = 3, default = 0, integer = true },
    { ["type"] = "input", name = "Seed", min = 0, max = 1000000, default = 12, integer = true },
    { ["type"] = "input", name = "Level", min = 0, max = 1, default = 0.25 },
  }
end

-- A linear congruential generator of our own, so that a seed gives the same hits everywhere.
local function generator (seed)
  local state = (seed * 2654435761 + 1) % 2147483648
  return function ()
    state = (state * 1103515245 + 12345) % 2147483648
    return state / 2147483648
  end
end

function dsp_init (rate)
  sample_rate = rate
  capacity = math.floor (kSeconds * rate)
  -- One hit: a noise burst with a 20 ms decay over a falling 90 Hz tone, 150 ms long, scaled
  -- to a peak of 1. Every hit is this shape scaled, so its transient strength is proportional
  -- to its amplitude.
  local noise = generator (7)
  shape = {}
  local peak = 0
  hit_length = math.floor (0.15 * rate)
  for i = 1, hit_length do
    local t = (i - 1) / rate
    local tone = math.sin (2 * math.pi * (90 + 60 * math.exp (-t / 0.03)) * t)
    local v = 0.6 * (2 * noise () - 1) * math.exp (-t / 0.02) + 0.4 * tone * math.exp (-t / 0.06)
    shape[i] = v
    peak = math.max (peak, math.abs (v))
  end
  for i = 1, hit_length do shape[i] = shape[i] / peak end
  hits = nil
  expected = nil
end

function dsp_configure (ins, outs)
  local shmem = self:shmem ()
  shmem:allocate (kData + 2 * capacity)
  shmem:clear ()
  shmem:atomic_set_int (0, -1)
  shmem:atomic_set_int (1, capacity)
end

-- The hits of `seed`: the first after 1 s (plus up to 4096 frames), then every 280 to 420 ms,
-- so that the Receiver has settled before the next hit and the onsets land anywhere within
-- blocks of every size. Amplitudes are uniform in 0.15 to 0.95.
local function make_hits (seed)
  local random = generator (seed)
  local list = {}
  local shmem = self:shmem ()
  local ints = shmem:to_int (kData):array ()
  local floats = shmem:to_float (kData):array ()
  local t = sample_rate + math.floor (random () * 4096)
  while t + hit_length < capacity and 2 * #list + 2 <= capacity do
    local amplitude = 0.15 + 0.8 * random ()
    list[#list + 1] = { t, amplitude }
    ints[2 * #list - 1] = t
    floats[2 * #list] = amplitude
    t = t + math.floor ((0.28 + 0.14 * random ()) * sample_rate)
  end
  shmem:atomic_set_int (2, #list)
  return list
end

local function pass (ins, outs, n)
  for c = 1, #ins do
    if ins[c] ~= outs[c] then ARDOUR.DSP.copy_vector (outs[c], ins[c], n) end
  end
end

function dsp_run (ins, outs, n)
  local ctrl = CtrlPorts:array ()
  local mode = math.floor (ctrl[1] + 0.5)
  local shmem = self:shmem ()
  local rolling = Session:transport_rolling ()
  local now = Session:transport_sample ()
  shmem:atomic_set_int (6, shmem:atomic_get_int (6) + n)
  if rolling then
    shmem:atomic_set_int (0, mode)
    if n > shmem:atomic_get_int (3) then shmem:atomic_set_int (3, n) end
    shmem:atomic_set_int (4, shmem:atomic_get_int (4) + 1)
    if expected and now ~= expected then shmem:atomic_set_int (5, shmem:atomic_get_int (5) + 1) end
    expected = now + n
  end

  if mode == 0 then
    if not hits then
      hits = make_hits (math.floor (ctrl[2] + 0.5))
      next_hit = 1
    end
    local out = outs[1]:array ()
    for i = 1, n do out[i] = 0 end
    if rolling then
      -- Hits are further apart than they are long: at most two touch one block.
      while next_hit <= #hits and hits[next_hit][1] + hit_length <= now do
        next_hit = next_hit + 1
      end
      for k = next_hit, math.min (next_hit + 1, #hits) do
        local onset, amplitude = hits[k][1], hits[k][2]
        local first = math.max (onset, now)
        local last = math.min (onset + hit_length, now + n) - 1
        for t = first, last do
          out[t - now + 1] = amplitude * shape[t - onset + 1]
        end
      end
    end
    for c = 2, #outs do ARDOUR.DSP.copy_vector (outs[c], outs[1], n) end
  elseif mode == 1 then
    for c = 1, #outs do ARDOUR.DSP.memset (outs[c], ctrl[3], n) end
  else
    pass (ins, outs, n)
    if rolling and now >= 0 and now + n <= capacity then
      ARDOUR.DSP.copy_vector (shmem:to_float (kData + now), ins[1], n)
      if mode == 3 then
        ARDOUR.DSP.copy_vector (shmem:to_float (kData + capacity + now), ins[math.min (2, #ins)], n)
      end
      if now + n > shmem:atomic_get_int (2) then shmem:atomic_set_int (2, now + n) end
    end
  end
end
