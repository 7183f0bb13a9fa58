/*
 * Turns waveforms into log-mel spectrograms and discretized mel ("dmel") features on the CPU with
 * libtorch, with process-wide caches of mel filterbanks and Hann windows. audio_to_dmel checks the
 * shape and the bin count, then calls log_mel_spectrogram. That function pads the signal causally,
 * runs an STFT with a cached window, projects magnitudes through a cached filterbank and takes
 * log10. discretize_dmel then snaps each value to the nearest of evenly spaced levels. Each cache
 * holds its own mutex, is poisoned for good when an exception unwinds through a locked operation,
 * and counts insertions for dsp_cache_stats. apply_loudness_floor and mel_filterbank_weights also
 * stand alone.
 */
#include "media/audio_dsp.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/panic.h"
#include "torch/ops.h"

namespace druvo::media {
namespace {

using torch::Device;
using torch::Kind;
using torch::Tensor;
namespace compat = torch::compat;

// Slaney mel scale: 200/3 Hz per mel below 1000 Hz, logarithmic above, the log region
// starting at mel 1000 / (200/3) with a step of ln(6.4) / 27.
constexpr double kHzPerMel = 66.66666666666667;
constexpr double kLogRegionMel = 14.999999999999998;
constexpr double kLogStep = 0.06875177742094912;

// Linear below 1000 Hz, e.g. 500 Hz gives 7.5 mel. At 1000 Hz the log branch gives kLogRegionMel +
// 0, about 15, so the two pieces meet.
double hz_to_mel(float f) {
  if (f < 1000.0F) {
    return static_cast<double>(f) / kHzPerMel;
  }
  return kLogRegionMel + std::log(static_cast<double>(f) / 1000.0) / kLogStep;
}

// Inverse of hz_to_mel on the same boundary, e.g. 7.5 mel gives 500 Hz.
double mel_to_hz(double m) {
  if (m < kLogRegionMel) {
    return kHzPerMel * m;
  }
  return 1000.0 * std::exp((m - kLogRegionMel) * kLogStep);
}

// Marks a cache poisoned when an operation stops while its lock is held.
class PoisonOnUnwind {
 public:
  // Counts the exceptions already in flight, so the destructor poisons only for one thrown after
  // construction. Each guard is declared after its lock_guard, so it is destroyed first and sets
  // the flag while the mutex is still held.
  explicit PoisonOnUnwind(bool& poisoned) : poisoned_(poisoned), depth_(std::uncaught_exceptions()) {}
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > depth_) {
      poisoned_ = true;
    }
  }
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

 private:
  bool& poisoned_;
  int depth_;
};

// A process-wide map to tensors. Callers get their own handle to a stored tensor; the
// map keeps its own.
template <class Key, class Hash>
class TensorCache {
 public:
  explicit TensorCache(const char* poisoned_message) : poisoned_message_(poisoned_message) {}

  // The poison check comes before the guard, so a poisoned cache panics on every later access. A
  // miss returns nullopt and builds nothing.
  std::optional<Tensor> find(const Key& key) {
    std::lock_guard lock(mutex_);
    check_poison();
    PoisonOnUnwind guard(poisoned_);
    auto it = map_.find(key);
    if (it == map_.end()) {
      return std::nullopt;
    }
    return compat::shallow_clone(it->second);
  }

  // Stores a handle under `key`, replacing (and releasing) any entry stored meanwhile.
  void insert(const Key& key, const Tensor& tensor) {
    std::lock_guard lock(mutex_);
    check_poison();
    PoisonOnUnwind guard(poisoned_);
    map_.insert_or_assign(key, compat::shallow_clone(tensor));
    builds_.fetch_add(1, std::memory_order_relaxed);
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    check_poison();
    return map_.size();
  }
  // Read without the mutex, so it is not ordered with size(). dsp_cache_stats is therefore not one
  // snapshot.
  std::uint64_t builds() const { return builds_.load(std::memory_order_relaxed); }

 private:
  void check_poison() const {
    if (poisoned_) {
      panic(poisoned_message_);
    }
  }

  const char* poisoned_message_;
  std::mutex mutex_;
  // Once set, it is never cleared.
  bool poisoned_ = false;  // guarded by mutex_
  std::unordered_map<Key, Tensor, Hash> map_;
  std::atomic<std::uint64_t> builds_{0};
};

// The frequencies are kept as bit patterns, so keys compare exactly: 0.0 and -0.0 are different
// keys.
struct MelCacheKey {
  std::int64_t sample_rate;
  std::int64_t n_fft;
  std::int64_t n_mels;
  std::uint32_t fmin_bits;
  std::uint32_t fmax_bits;
  bool operator==(const MelCacheKey&) const = default;
};

// Keyed once per process with a random value.
std::uint64_t hash_key() {
  // Two 32-bit draws are combined once. Hash values, and so bucket layout, differ from one process
  // to the next.
  static const std::uint64_t key = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  return key;
}

// Folds v into h; the result depends on the order of calls.
std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

struct MelKeyHash {
  std::size_t operator()(const MelCacheKey& k) const {
    std::uint64_t h = hash_key();
    h = mix(h, static_cast<std::uint64_t>(k.sample_rate));
    h = mix(h, static_cast<std::uint64_t>(k.n_fft));
    h = mix(h, static_cast<std::uint64_t>(k.n_mels));
    // fmin fills the high 32 bits and fmax the low 32 bits of one mixed value.
    h = mix(h, (static_cast<std::uint64_t>(k.fmin_bits) << 32) | k.fmax_bits);
    return static_cast<std::size_t>(h);
  }
};

struct WindowKeyHash {
  std::size_t operator()(std::int64_t length) const {
    return static_cast<std::size_t>(mix(hash_key(), static_cast<std::uint64_t>(length)));
  }
};

using MelCache = TensorCache<MelCacheKey, MelKeyHash>;
using HannCache = TensorCache<std::int64_t, WindowKeyHash>;

// Never destroyed: the entries live until the process ends, and libtorch may be gone
// by the time static destructors run.
MelCache& mel_cache() {
  static MelCache* cache = new MelCache("mel cache poisoned");
  return *cache;
}

HannCache& hann_cache() {
  static HannCache* cache = new HannCache("hann cache poisoned");
  return *cache;
}

template <class T>
T unwrap(torch::TchResult<T> result) {
  if (!result) {
    torch::compat_failure(result.error());
  }
  return std::move(*result);
}

// The cache is consulted before validation; invalid arguments fail in mel_filterbank_weights and
// are never inserted. Example: n_fft 400 gives bins 201 and a [n_mels, 201] Float tensor. The
// row-major reshape matches the weights layout b * bins + k.
std::expected<Tensor, LogMelError> mel_filterbank(std::int64_t sample_rate, std::int64_t n_fft, std::int64_t n_mels,
                                                  float fmin, float fmax) {
  const MelCacheKey key{sample_rate, n_fft, n_mels, std::bit_cast<std::uint32_t>(fmin),
                        std::bit_cast<std::uint32_t>(fmax)};
  if (auto hit = mel_cache().find(key)) {
    return std::move(*hit);
  }
  auto weights = mel_filterbank_weights(sample_rate, n_fft, n_mels, fmin, fmax);
  if (!weights) {
    return std::unexpected(std::move(weights.error()));
  }
  const std::int64_t bins = n_fft / 2 + 1;
  const std::int64_t flat[] = {n_mels * bins};
  Tensor flat_tensor = unwrap(compat::from_slice(std::span<const float>(*weights), flat));
  const std::int64_t shape[] = {n_mels, bins};
  Tensor reshaped = unwrap(torch::ops::reshape(flat_tensor, shape));
  Tensor filterbank = compat::contiguous(compat::to_kind(compat::to_device(reshaped, Device::cpu()), Kind::Float));
  mel_cache().insert(key, filterbank);
  return filterbank;
}

// Cached by length alone; the stored tensor is contiguous Float on the CPU.
Tensor hann_window(std::int64_t length) {
  if (auto hit = hann_cache().find(length)) {
    return std::move(*hit);
  }
  Tensor made = compat::hann_window(length, true, {Kind::Float, Device::cpu()});
  Tensor window = compat::contiguous(compat::to_kind(compat::to_device(made, Device::cpu()), Kind::Float));
  hann_cache().insert(length, window);
  return window;
}

}  // namespace

// Raises the RMS to `floor` and never lowers it. Example: [0.1, -0.1] with floor 0.2 has mean
// square 0.01 and RMS 0.1, so the gain is 2 and the result is [0.2, -0.2]. A NaN sample makes the
// mean NaN, and the function returns unchanged.
void apply_loudness_floor(std::span<float> samples, double floor) {
  if (samples.empty() || floor == 0.0) {
    return;
  }
  double sum = 0.0;
  for (float x : samples) {
    const double wide = x;
    sum += wide * wide;
  }
  const double mean = sum / static_cast<double>(samples.size());
  if (!(mean > 0.0)) {
    return;  // digital silence
  }
  const double rms = std::sqrt(mean);
  if (floor <= rms) {
    return;
  }
  const auto gain = static_cast<float>(floor / rms);
  for (float& x : samples) {
    x *= gain;
  }
}

// Triangular filters in row-major [n_mels][bins] order. Filter b rises from edges[b] to a peak at
// edges[b+1] and falls to zero at edges[b+2]. Each is scaled by 2 / (edges[b+2] - edges[b]).
// Example: sample_rate 16000 with n_fft 400 spaces the 201 bin frequencies 40 Hz apart.
std::expected<std::vector<float>, LogMelError> mel_filterbank_weights(std::int64_t sample_rate, std::int64_t n_fft,
                                                                      std::int64_t n_mels, float fmin, float fmax) {
  if (sample_rate <= 0 || n_fft <= 0 || n_mels <= 0) {
    return std::unexpected(LogMelError{fmt::format("sr, n_fft, and n_mels must be positive, got sr={}, n_fft={}, n_mels={}",
                                                   sample_rate, n_fft, n_mels)});
  }
  if (!std::isfinite(fmin) || !std::isfinite(fmax) || !(fmin < fmax)) {
    return std::unexpected(
        LogMelError{fmt::format("invalid mel frequency range: fmin={}, fmax={}", plain_f32(fmin), plain_f32(fmax))});
  }
  const std::int64_t bins = n_fft / 2 + 1;
  const auto m = static_cast<std::size_t>(n_mels);
  const auto k_count = static_cast<std::size_t>(bins);

  std::vector<double> freqs(k_count);
  for (std::size_t k = 0; k < k_count; ++k) {
    freqs[k] = static_cast<double>(k) * static_cast<double>(sample_rate) / static_cast<double>(n_fft);
  }
  const double mel_min = hz_to_mel(fmin);
  const double mel_max = hz_to_mel(fmax);
  std::vector<double> edges(m + 2);
  for (std::size_t i = 0; i < m + 2; ++i) {
    // Edges are spaced equally in mel. Example: n_mels 1 gives three edges: fmin, the mel midpoint
    // and fmax.
    const double mel = (mel_max - mel_min) * (static_cast<double>(i) / static_cast<double>(m + 1)) + mel_min;
    edges[i] = mel_to_hz(mel);
  }
  std::vector<double> widths(m + 1);
  for (std::size_t i = 0; i < m + 1; ++i) {
    widths[i] = edges[i + 1] - edges[i];
    if (!std::isfinite(widths[i]) || !(widths[i] > 0.0)) {
      return std::unexpected(LogMelError{"mel frequencies must be finite and strictly increasing"});
    }
  }
  std::vector<float> weights(m * k_count);
  for (std::size_t b = 0; b < m; ++b) {
    const double enorm = 2.0 / (edges[b + 2] - edges[b]);
    for (std::size_t k = 0; k < k_count; ++k) {
      // Both slopes are negative outside the triangle, so fmax(0, ...) leaves those bins at zero.
      const double lower = (freqs[k] - edges[b]) / widths[b];
      const double upper = (edges[b + 2] - freqs[k]) / widths[b + 1];
      const double weight = std::fmax(0.0, std::fmin(lower, upper)) * enorm;
      weights[b * k_count + k] = static_cast<float>(weight);
    }
  }
  return weights;
}

std::expected<Tensor, LogMelError> log_mel_spectrogram(const Tensor& waveform, std::int64_t sample_rate,
                                                       std::int64_t n_fft, std::int64_t win, std::int64_t hop,
                                                       float fmin, float fmax, std::int64_t n_mels) {
  Tensor signal = compat::to_kind(compat::to_device(waveform, Device::cpu()), Kind::Float);
  // Only the shape, sample count and hop are checked here; n_fft and win reach the filterbank and
  // STFT unchecked.
  const std::vector<std::int64_t> sizes = compat::size(signal);
  if (sizes.size() == 1) {
    signal = compat::unsqueeze(signal, 0);
  } else if (!(sizes.size() == 2 && sizes[0] == 1)) {
    return std::unexpected(LogMelError{fmt::format("audio must be [N] or [1,N], got shape {}", torch::list_text(sizes))});
  }
  const std::int64_t n = sizes.back();
  if (n == 0) {
    return std::unexpected(LogMelError{"audio holds no samples; at least one is needed"});
  }
  if (hop <= 0) {
    return std::unexpected(LogMelError{fmt::format("hop must be positive, got {}", hop)});
  }

  // Causal framing: n_fft - hop zeros in front, the end padded to a multiple of hop.
  const std::int64_t left = std::max<std::int64_t>(n_fft - hop, 0);
  // Example: n = 1000 and hop = 160 give 1159 % 160 = 39, so right = 120 and 1120 = 7 * 160. When
  // n is already a multiple of hop, right is 0. With n_fft 400, left is 240.
  const std::int64_t right = (hop - 1) - ((n + hop - 1) % hop);
  const std::int64_t widths[] = {left, right};
  Tensor padded = unwrap(torch::ops::pad(signal, widths));

  auto filterbank = mel_filterbank(sample_rate, n_fft, n_mels, fmin, fmax);
  if (!filterbank) {
    return std::unexpected(std::move(filterbank.error()));
  }
  Tensor window = hann_window(win);

  // Output is [1, freq, frames] complex. view_as_real appends a size-2 dimension, hence select on
  // dimension 3.
  Tensor spectrum = unwrap(torch::ops::stft(padded, n_fft, hop, win, &window, /*normalized=*/false,
                                            /*onesided=*/true, /*return_complex=*/true, /*align_to_window=*/false));
  Tensor parts = compat::view_as_real(spectrum);
  Tensor re = compat::select(parts, 3, 0);
  Tensor im = compat::select(parts, 3, 1);
  Tensor power = compat::add(compat::square(re), compat::square(im));
  // The floor applies to the power, so the smallest magnitude is 1e-5.
  Tensor magnitude = compat::squeeze_dim(compat::sqrt(compat::clamp_min(power, 1e-10)), 0);
  // filterbank [n_mels, bins] times magnitude [bins, frames] gives [n_mels, frames]. The clamp
  // makes the smallest log10 value -10.
  Tensor mel = compat::clamp_min(compat::matmul(*filterbank, magnitude), 1e-10);
  return compat::log10(mel);
}

Tensor discretize_dmel(const Tensor& log_mel, std::int64_t num_dmel_bins, float lo, float hi) {
  Tensor x = compat::contiguous(compat::to_kind(compat::to_device(log_mel, Device::cpu()), Kind::Double));
  x = compat::clamp_max(compat::clamp_min(x, static_cast<double>(lo)), static_cast<double>(hi));
  Tensor levels = compat::linspace(lo, hi, num_dmel_bins, {Kind::Double, Device::cpu()});
  Tensor distance = compat::abs(compat::sub(compat::unsqueeze(x, -1), levels));
  // argmin takes the first minimum: of two equally near levels, the lower.
  Tensor indices = compat::argmin(distance, -1, false);
  return compat::to_kind(indices, Kind::Uint8);
}

// fmin is 0 and fmax the Nyquist frequency. Note the argument order: this function takes (n_fft,
// hop, win), while log_mel_spectrogram takes (n_fft, win, hop).
std::expected<DmelFeatures, AudioEncodeError> audio_to_dmel(const Tensor& waveform, std::int64_t sample_rate,
                                                            std::int64_t n_fft, std::int64_t hop, std::int64_t win,
                                                            std::int64_t n_mels, std::int64_t num_dmel_bins,
                                                            float dmel_min_value, float dmel_max_value) {
  Tensor signal = compat::contiguous(compat::to_kind(compat::to_device(waveform, Device::cpu()), Kind::Float));
  const std::vector<std::int64_t> sizes = compat::size(signal);
  if (!(sizes.size() == 1 || (sizes.size() == 2 && sizes[0] == 1))) {
    return std::unexpected(
        AudioEncodeError{fmt::format("audio must be [N] or [1,N], got shape {}", torch::list_text(sizes))});
  }
  // Indices are stored as 8-bit values.
  if (num_dmel_bins < 1 || num_dmel_bins > 256) {
    return std::unexpected(
        AudioEncodeError{fmt::format("num_dmel_bins must be between 1 and 256, got {}", num_dmel_bins)});
  }
  const float fmax = static_cast<float>(sample_rate) * 0.5F;
  auto log_mel = log_mel_spectrogram(signal, sample_rate, n_fft, win, hop, 0.0F, fmax, n_mels);
  if (!log_mel) {
    return std::unexpected(
        AudioEncodeError{fmt::format("log-mel computation failed: RuntimeError: {}", log_mel.error().message)});
  }
  Tensor levels = discretize_dmel(compat::shallow_clone(*log_mel), num_dmel_bins, dmel_min_value, dmel_max_value);
  DmelFeatures out;
  Tensor indices = compat::contiguous(compat::to_kind(compat::to_device(levels, Device::cpu()), Kind::Uint8));
  // Both outputs are transposed to [frames, n_mels].
  out.indices = compat::contiguous(compat::transpose(indices, 0, 1));
  Tensor values = compat::contiguous(compat::to_kind(compat::to_device(*log_mel, Device::cpu()), Kind::Float));
  out.values = compat::contiguous(compat::transpose(values, 0, 1));
  return out;
}

// Four separate reads; entries and builds may come from different moments.
DspCacheStats dsp_cache_stats() {
  DspCacheStats stats;
  stats.mel_entries = mel_cache().size();
  stats.mel_builds = mel_cache().builds();
  stats.hann_entries = hann_cache().size();
  stats.hann_builds = hann_cache().builds();
  return stats;
}

}  // namespace druvo::media
