#pragma once
// Reading the input files and writing the rendered one, through libsndfile.

#include <string>

#include "Material.h"

namespace pulsetide::render {

// Reads any file libsndfile knows into stereo: a mono file is copied to both channels, a file
// with more channels gives its first two. False, with a one-line reason, when it cannot.
bool ReadAudioFile(const std::string& path, StereoBuffer& out, double& sampleRate,
                   std::string& error);

// Writes a stereo WAV file of 32-bit float samples. False, with a one-line reason, on failure.
bool WriteWavFile(const std::string& path, const StereoBuffer& audio, double sampleRate,
                  std::string& error);

}  // namespace pulsetide::render
