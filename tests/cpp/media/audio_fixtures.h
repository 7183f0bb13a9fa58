#pragma once
// Audio fixtures made inside the tests: WAV files written byte by byte (so that headers
// can be made to lie), other containers encoded with FFmpeg's own encoders and muxers,
// and the oracle files of tests/cpp/media/data (see tools/gen_audio_fixtures.py).
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/audio_io.h"
#include "torch/binding.h"

namespace druvo::media::testing {

// A RIFF/WAVE file. `data` holds the raw sample bytes; `declared_data_size` overrides
// the data chunk's size field.
struct WavSpec {
  std::uint16_t format_tag = 1;  // 1 PCM, 3 IEEE float
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 16000;
  std::uint16_t bits_per_sample = 16;
  std::string data;
  std::optional<std::uint32_t> declared_data_size;
};
std::string wav_bytes(const WavSpec& spec);
// 16-bit PCM from interleaved samples.
std::string pcm16_wav(std::uint32_t sample_rate, std::uint16_t channels, std::span<const std::int16_t> interleaved);

// A sine of `frequency` Hz at `amplitude`, `count` samples at `rate`.
std::vector<float> sine(double frequency, double amplitude, std::size_t count, std::uint32_t rate);

// Encodes interleaved float samples with FFmpeg: `muxer` such as "ogg", "matroska",
// "mp4", "flac"; `encoder` such as "flac", "aac", "libvorbis", "libmp3lame". The
// samples are converted to the encoder's first sample format. Stops the test on failure
// (returns "").
// With `subtitle_track`, a subtitle stream comes first and holds one packet, interleaved
// with the audio.
std::string encode_container(const char* muxer, const char* encoder, std::uint32_t rate, int channels,
                             std::span<const float> interleaved, bool subtitle_track = false);
// A Matroska file whose only stream is a subtitle track.
std::string subtitle_only_matroska();

std::span<const std::uint8_t> bytes_of(const std::string& text);

// A file of tests/cpp/media/data, whole.
std::string read_data_file(const std::string& name);
// A matrix file: "rows cols", then rows of values.
struct Matrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<double> values;
  double at(std::size_t r, std::size_t c) const { return values[r * cols + c]; }
};
Matrix read_matrix(const std::string& name);

// A float32 tensor's values, row-major.
std::vector<float> floats_of(const torch::Tensor& t);
std::vector<std::uint8_t> bytes_of_tensor(const torch::Tensor& t);

// Resamplers for tests: one that records its call and answers with a fixed length of
// ramp samples, and one that always fails.
class RecordingResampler final : public Resampler {
 public:
  explicit RecordingResampler(std::size_t out_count) : out_count_(out_count) {}
  std::expected<std::vector<float>, AudioEncodeError> resample(std::span<const float> samples, std::uint32_t orig_sr,
                                                              std::int64_t target_sr,
                                                              std::string_view name_hint) const override;
  mutable int calls = 0;
  mutable std::size_t last_count = 0;
  mutable std::uint32_t last_orig = 0;
  mutable std::int64_t last_target = 0;
  mutable std::string last_name;

 private:
  std::size_t out_count_;
};

// Linear interpolation to resampled_length() samples: a small stand-in for the Python
// resampler where only the length and the rough shape of the signal matter.
class LinearResampler final : public Resampler {
 public:
  std::expected<std::vector<float>, AudioEncodeError> resample(std::span<const float> samples, std::uint32_t orig_sr,
                                                              std::int64_t target_sr,
                                                              std::string_view name_hint) const override;
};

// Answers with fixed samples (for example librosa's own output for a fixture file),
// after checking that it is asked for the conversion they were made by.
class FixedResampler final : public Resampler {
 public:
  FixedResampler(std::vector<float> output, std::size_t in_count, std::uint32_t orig_sr, std::int64_t target_sr)
      : output_(std::move(output)), in_count_(in_count), orig_sr_(orig_sr), target_sr_(target_sr) {}
  std::expected<std::vector<float>, AudioEncodeError> resample(std::span<const float> samples, std::uint32_t orig_sr,
                                                              std::int64_t target_sr,
                                                              std::string_view name_hint) const override;

 private:
  std::vector<float> output_;
  std::size_t in_count_;
  std::uint32_t orig_sr_;
  std::int64_t target_sr_;
};

class FailingResampler final : public Resampler {
 public:
  std::expected<std::vector<float>, AudioEncodeError> resample(std::span<const float>, std::uint32_t, std::int64_t,
                                                              std::string_view name_hint) const override {
    return std::unexpected(AudioEncodeError{resample_failure(name_hint, "ModuleNotFoundError: No module named 'librosa'")});
  }
};

}  // namespace druvo::media::testing
