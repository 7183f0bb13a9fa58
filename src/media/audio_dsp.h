#pragma once
// The audio encoder's signal processing: the loudness floor, the log10 mel spectrogram
// (Slaney mel scale and area normalisation, causal framing, libtorch's STFT) and the
// quantisation of every mel cell to the nearest of evenly spaced levels ("dmel").
//
// The mel filterbank and the Hann window are cached process-wide, each cache behind its
// own mutex that is held only for one lookup or one insertion. A cache whose mutex was
// held when an operation stopped is poisoned: later use stops with "mel cache poisoned"
// or "hann cache poisoned".
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "media/audio_error.h"
#include "torch/binding.h"

namespace druvo::media {

// A failure of log_mel_spectrogram; audio_to_dmel reports it as
// "log-mel computation failed: RuntimeError: <message>".
struct LogMelError {
  std::string message;
  bool operator==(const LogMelError&) const = default;
};

// Lifts quiet audio to an RMS of `floor` (finite, not negative): when the samples' RMS
// (accumulated in 64-bit) is above 0 and below the floor, every sample is multiplied by
// floor / rms narrowed to 32 bits. Louder audio, silence, no samples or a floor of 0
// stay unchanged.
void apply_loudness_floor(std::span<float> samples, double floor);

// The Slaney-scale, area-normalised mel filterbank as n_mels rows of n_fft / 2 + 1
// weights, row-major. Refuses non-positive sizes, a frequency range that is not finite
// or empty, and band edges that are not finite and strictly increasing.
std::expected<std::vector<float>, LogMelError> mel_filterbank_weights(std::int64_t sample_rate, std::int64_t n_fft,
                                                                      std::int64_t n_mels, float fmin, float fmax);

// log10 mel spectrogram [n_mels, frames] (Float) of a [N] or [1, N] waveform with
// N >= 1 samples and hop >= 1. Frames are causal: the signal gets max(n_fft - hop, 0)
// zeros in front and is padded up to a multiple of hop at the end, so that
// frames = ceil(N / hop). Magnitudes are floored at 1e-5 and mel energies at 1e-10.
std::expected<torch::Tensor, LogMelError> log_mel_spectrogram(const torch::Tensor& waveform, std::int64_t sample_rate,
                                                              std::int64_t n_fft, std::int64_t win, std::int64_t hop,
                                                              float fmin, float fmax, std::int64_t n_mels);

// The index (Uint8, the shape of `log_mel`) of the level nearest to each value, the
// levels being num_dmel_bins evenly spaced values from lo to hi; values are clamped to
// [lo, hi] first, and of two equally near levels the lower index wins.
torch::Tensor discretize_dmel(const torch::Tensor& log_mel, std::int64_t num_dmel_bins, float lo, float hi);

// The level indices (Uint8) and the unquantised log-mel values (Float) of a waveform,
// both [frames, n_mels] and contiguous.
struct DmelFeatures {
  torch::Tensor indices;
  torch::Tensor values;
};

// Shape and bin-count failures and log-mel failures are errors; libtorch failures stop.
// num_dmel_bins must lie in 1..256, because the indices are stored as 8-bit values.
std::expected<DmelFeatures, AudioEncodeError> audio_to_dmel(const torch::Tensor& waveform, std::int64_t sample_rate,
                                                            std::int64_t n_fft, std::int64_t hop, std::int64_t win,
                                                            std::int64_t n_mels, std::int64_t num_dmel_bins,
                                                            float dmel_min_value, float dmel_max_value);

// What the two caches hold and how often each had to compute an entry.
struct DspCacheStats {
  std::size_t mel_entries = 0;
  std::size_t hann_entries = 0;
  std::uint64_t mel_builds = 0;
  std::uint64_t hann_builds = 0;
};
DspCacheStats dsp_cache_stats();

}  // namespace druvo::media
