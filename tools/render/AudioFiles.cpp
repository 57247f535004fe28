/*
 * Reads any audio file that libsndfile can open into a StereoBuffer, and writes stereo 32-bit
 * float WAV, both through a small wrapper that closes the handle on every return path. Reading
 * first rejects empty files and files whose header announces more audio than they hold. It then
 * pulls interleaved 65536-frame chunks, folds them to two channels and turns non-finite samples
 * into zero. Writing interleaves the two channels chunk by chunk and closes the file itself, so a
 * failure to finish the file becomes an error. Every error comes back as a single line built from
 * sf_strerror.
 */
#include "AudioFiles.h"

#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace pulsetide::render {

namespace {

// Owns one SNDFILE handle; a failed sf_open leaves it null, which callers test through Get().
class SndFile {
 public:
  // The SF_INFO goes by reference because sf_open fills it in when reading and takes the format
  // from it when writing.
  SndFile(const std::string& path, int mode, SF_INFO& info)
      : mFile(sf_open(path.c_str(), mode, &info)) {}
  ~SndFile() {
    if (mFile) sf_close(mFile);
  }
  SndFile(const SndFile&) = delete;
  SndFile& operator=(const SndFile&) = delete;
  SNDFILE* Get() const { return mFile; }
  // Closes now, so that a failure to finish the file is seen.
  bool Close() {
    // Nulling the handle keeps the destructor from closing the file a second time.
    const int rc = mFile ? sf_close(mFile) : 0;
    mFile = nullptr;
    return rc == 0;
  }

 private:
  SNDFILE* mFile;
};

// libsndfile's messages are one line already; keep it that way whatever they hold.
std::string OneLine(const char* text) {
  // A null message becomes "unknown error", so the caller always has some text to show.
  std::string s = text ? text : "unknown error";
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

// The reader quietly shortens a file whose header announces more audio than the file holds,
// and only says so in its log ("data : <announced> (should be <held>)"). Returns a description
// when that happened, empty otherwise.
std::string CutShort(SNDFILE* file) {
  // The buffer is zeroed so that an empty log reads as an empty string.
  char log[4096] = {};
  sf_command(file, SFC_GET_LOG_INFO, log, sizeof(log));
  for (const char* line = log; line != nullptr && *line != '\0';) {
    long long announced = 0, held = 0;
    // For a log line "data : 88200 (should be 44100)", announced is 88200 and held is 44100, so
    // the file is reported as cut short; equal counts pass.
    if (std::sscanf(line, "data : %lld (should be %lld)", &announced, &held) == 2 &&
        announced > held) {
      return "its header announces " + std::to_string(announced) + " bytes of audio, it holds " +
             std::to_string(held);
    }
    // Moves past the newline; a last line without one ends the walk.
    line = std::strchr(line, '\n');
    if (line != nullptr) ++line;
  }
  return {};
}

}  // namespace

bool ReadAudioFile(const std::string& path, StereoBuffer& out, double& sampleRate,
                   std::string& error) {
  SF_INFO info{};
  SndFile file(path, SFM_READ, info);
  if (!file.Get()) {
    // With a null handle, sf_strerror reports why the last open failed.
    error = "cannot read '" + path + "': " + OneLine(sf_strerror(nullptr));
    return false;
  }
  if (info.channels < 1 || info.samplerate < 1 || info.frames < 1) {
    error = "'" + path + "' holds no audio";
    return false;
  }
  // Checked before decoding, so a truncated file fails instead of yielding shorter audio.
  if (const std::string cut = CutShort(file.Get()); !cut.empty()) {
    error = "'" + path + "' is cut short: " + cut;
    return false;
  }
  const auto channels = static_cast<std::size_t>(info.channels);
  constexpr sf_count_t kChunkFrames = 65536;
  // One chunk holds kChunkFrames interleaved frames of every channel, e.g. 6 channels give 393216
  // floats.
  std::vector<float> chunk(static_cast<std::size_t>(kChunkFrames) * channels);
  out.left.clear();
  out.right.clear();
  for (;;) {
    const sf_count_t got = sf_readf_float(file.Get(), chunk.data(), kChunkFrames);
    // A result of zero or less ends the loop; the check below tells a read error from the end of
    // the file.
    if (got <= 0) break;
    for (sf_count_t f = 0; f < got; ++f) {
      // Frames are `channels` floats apart, so channels past the second are skipped.
      const float* frame = chunk.data() + static_cast<std::size_t>(f) * channels;
      const float l = frame[0];
      const float r = channels > 1 ? frame[1] : frame[0];
      // A float file may hold NaN or infinity; the plug-in gets silence there instead.
      out.left.push_back(std::isfinite(l) ? l : 0.0f);
      out.right.push_back(std::isfinite(r) ? r : 0.0f);
    }
  }
  if (sf_error(file.Get()) != SF_ERR_NO_ERROR) {
    error = "cannot read '" + path + "': " + OneLine(sf_strerror(file.Get()));
    return false;
  }
  // A header can announce frames that then cannot be read.
  if (out.Frames() == 0) {
    error = "'" + path + "' holds no audio";
    return false;
  }
  sampleRate = info.samplerate;
  return true;
}

bool WriteWavFile(const std::string& path, const StereoBuffer& audio, double sampleRate,
                  std::string& error) {
  SF_INFO info{};
  // The rate is rounded to the integer libsndfile needs, e.g. 44099.6 becomes 44100.
  info.samplerate = static_cast<int>(std::lround(sampleRate));
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SndFile file(path, SFM_WRITE, info);
  if (!file.Get()) {
    error = "cannot write '" + path + "': " + OneLine(sf_strerror(nullptr));
    return false;
  }
  constexpr std::size_t kChunkFrames = 65536;
  std::vector<float> chunk(kChunkFrames * 2);
  for (std::size_t done = 0; done < audio.Frames();) {
    // The last chunk may be shorter: 100000 frames are written as 65536, then 34464.
    const std::size_t n = std::min(kChunkFrames, audio.Frames() - done);
    for (std::size_t i = 0; i < n; ++i) {
      chunk[2 * i] = audio.left[done + i];
      chunk[2 * i + 1] = audio.right[done + i];
    }
    // A short write counts as failure; the destructor still closes the file.
    if (sf_writef_float(file.Get(), chunk.data(), static_cast<sf_count_t>(n)) !=
        static_cast<sf_count_t>(n)) {
      error = "cannot write '" + path + "': " + OneLine(sf_strerror(file.Get()));
      return false;
    }
    done += n;
  }
  // The close is where libsndfile finishes the file, so its result decides success.
  if (!file.Close()) {
    error = "cannot finish '" + path + "'";
    return false;
  }
  return true;
}

}  // namespace pulsetide::render
