#include "media/audio_tokenizer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "media/audio_dsp.h"
#include "media/data_uri.h"
#include "tokenizers/rank_text.h"
#include "torch/concurrent_tensor.h"
#include "torch/ops.h"

namespace druvo::media {
namespace {

using torch::Device;
using torch::Kind;
using torch::Tensor;
namespace compat = torch::compat;

AudioEncodeError error(std::string message) { return AudioEncodeError{std::move(message)}; }

void append_optional(std::string& out, const std::optional<std::int64_t>& value) {
  if (value.has_value()) {
    out += fmt::format("Some({})", *value);
  } else {
    out += "None";
  }
}

// The operating system's text for an errno value.
std::string os_error_text(int code) {
  char buffer[256];
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, code);
}

// What a file of `mode` is, for the refusal of anything but a regular file.
std::string_view file_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "a file of unknown type";
}

std::string not_regular(mode_t mode) {
  return fmt::format("the location is {}, not a regular file", file_kind(mode));
}

std::string too_large(std::uint64_t max_bytes) {
  return fmt::format("the file is larger than the limit of {} bytes", max_bytes);
}

}  // namespace

std::expected<std::string, std::string> read_audio_file(const std::string& path, std::uint64_t max_bytes) {
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(std::string("file name contained an unexpected NUL byte"));
  }
  // Anything but a regular file is refused before it is opened: opening a device can
  // have effects of its own. The descriptor's own kind below decides, as the path may
  // name something else by the time it is opened.
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    return std::unexpected(not_regular(info.st_mode));
  }
  // Without O_NONBLOCK, opening a FIFO waits for a writer; O_NOCTTY keeps a terminal from
  // becoming the process's controlling terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return std::unexpected(os_error_text(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &info) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(not_regular(info.st_mode));
  }
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    return std::unexpected(too_large(max_bytes));
  }
  // Reads wait again from here on (a regular file on a network or user-space file system
  // may honour the flag).
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  std::string contents;
  contents.reserve(static_cast<std::size_t>(info.st_size));
  // The size is only a hint (a file may grow, and some report 0): at most one byte past
  // the limit is read, enough to know that it is exceeded.
  char chunk[65536];
  for (;;) {
    std::size_t want = sizeof chunk;
    if (max_bytes - contents.size() < want) {
      want = static_cast<std::size_t>(max_bytes - contents.size()) + 1;
    }
    const ssize_t got = ::read(fd, chunk, want);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(os_error_text(errno));
    }
    if (got == 0) {
      break;
    }
    if (contents.size() + static_cast<std::size_t>(got) > max_bytes) {
      return std::unexpected(too_large(max_bytes));
    }
    contents.append(chunk, static_cast<std::size_t>(got));
  }
  return contents;
}

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The nearest integer of `value` when it lies strictly within 1e-6 of it.
std::optional<double> whole_samples(double value) {
  const double nearest = std::round(value);
  if (std::fabs(value - nearest) < 1e-6) {
    return nearest;
  }
  return std::nullopt;
}

}  // namespace

std::string EncoderParams::debug() const {
  std::string out = fmt::format("EncoderParams {{ sample_rate: {}, window_size_multiplier: {}, n_fft: ", sample_rate,
                                base::debug_f64(window_size_multiplier));
  append_optional(out, n_fft);
  out += fmt::format(
      ", n_mels: {}, num_dmel_bins: {}, dmel_min_value: {}, dmel_max_value: {}, audio_token_duration_s: {}, "
      "audio_token_id: {}, audio_end_token_id: {}, input_audio_loss_weight: {}, expected_num_frames: ",
      n_mels, num_dmel_bins, base::debug_f32(dmel_min_value), base::debug_f32(dmel_max_value),
      base::debug_f64(audio_token_duration_s), audio_token_id, audio_end_token_id,
      base::debug_f32(input_audio_loss_weight));
  append_optional(out, expected_num_frames);
  out += fmt::format(", audio_rms_norm_floor: {} }}", base::debug_f64(audio_rms_norm_floor));
  return out;
}

EncoderParams v0_encoder_params() {
  EncoderParams params;
  params.audio_rms_norm_floor = 0.01;
  return params;
}

std::expected<EncodedAudio, AudioEncodeError> encode_audio_bytes(std::span<const std::uint8_t> bytes,
                                                                 const EncoderParams& params,
                                                                 const Resampler* resampler) {
  // 1. Framing: a hop and a window of whole samples.
  const double rate = static_cast<double>(params.sample_rate);
  const double hop_f = params.audio_token_duration_s * rate;
  const double win_f = (params.audio_token_duration_s * params.window_size_multiplier) * rate;
  const auto hop_whole = whole_samples(hop_f);
  const auto win_whole = whole_samples(win_f);
  if (!hop_whole || !win_whole) {
    return std::unexpected(error(
        fmt::format("sample_rate {} Hz has no whole-sample framing at audio_token_duration_s {} with "
                    "window_size_multiplier {}",
                    params.sample_rate, plain_f64(params.audio_token_duration_s),
                    plain_f64(params.window_size_multiplier))));
  }
  // Parameter sets whose hop or window is not a usable length are refused here, before
  // anything is decoded.
  constexpr double kMaxFrameSamples = 2147483647.0;
  if (!(*hop_whole >= 1.0 && *hop_whole <= kMaxFrameSamples && *win_whole >= 1.0 && *win_whole <= kMaxFrameSamples)) {
    return std::unexpected(error(fmt::format(
        "sample_rate {} Hz with audio_token_duration_s {} and window_size_multiplier {} gives a hop of {} and a "
        "window of {} samples; both must lie between 1 and 2147483647",
        params.sample_rate, plain_f64(params.audio_token_duration_s), plain_f64(params.window_size_multiplier),
        plain_f64(*hop_whole), plain_f64(*win_whole))));
  }
  const auto hop = static_cast<std::int64_t>(*hop_whole);
  const auto win = static_cast<std::int64_t>(*win_whole);

  // 2. Decode and resample.
  auto loaded = load_audio(bytes, params.sample_rate, resampler);
  if (!loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  std::vector<float>& samples = *loaded;

  // 3. Loudness floor.
  if (!std::isfinite(params.audio_rms_norm_floor) || params.audio_rms_norm_floor < 0.0) {
    return std::unexpected(error(fmt::format("audio_rms_norm_floor must be finite and non-negative, got {}",
                                             plain_f64(params.audio_rms_norm_floor))));
  }
  apply_loudness_floor(samples, params.audio_rms_norm_floor);

  // 4. The waveform tensor.
  const std::int64_t shape[] = {static_cast<std::int64_t>(samples.size())};
  auto waveform = compat::from_slice(std::span<const float>(samples), shape);
  if (!waveform) {
    torch::compat_failure(waveform.error());
  }

  // 5-6.
  const std::int64_t n_fft = params.n_fft.value_or(win);
  if (params.expected_num_frames.has_value() &&
      *params.expected_num_frames != static_cast<std::int64_t>(samples.size())) {
    return std::unexpected(error("expected_num_frames trim/pad compatibility is unavailable in the public encoder"));
  }

  // 7. Features.
  auto features = audio_to_dmel(*waveform, params.sample_rate, n_fft, hop, win, params.n_mels, params.num_dmel_bins,
                                params.dmel_min_value, params.dmel_max_value);
  if (!features) {
    return std::unexpected(std::move(features.error()));
  }

  // 8-9.
  EncodedAudio out;
  out.dmel_indices = compat::contiguous(compat::to_kind(compat::to_device(features->indices, Device::cpu()), Kind::Int));
  out.dmel_values = std::move(features->values);
  const auto frames = static_cast<std::size_t>(compat::size(out.dmel_indices).at(0));
  out.token_ids.assign(frames, params.audio_token_id);
  out.token_ids.push_back(params.audio_end_token_id);
  out.loss_weights.assign(frames, params.input_audio_loss_weight);
  out.loss_weights.push_back(0.0F);
  return out;
}

std::expected<EncodedAudio, AudioEncodeError> encode_audio_file(const std::string& path, const EncoderParams& params,
                                                                const Resampler* resampler) {
  auto contents = read_audio_file(path);
  if (!contents) {
    return std::unexpected(error(fmt::format("failed to read {}: {}", path, contents.error())));
  }
  return encode_audio_bytes(as_bytes(*contents), params, resampler);
}

std::string LocalAudioTokenizer::fmt() const { return fmt::format("LocalAudioTokenizer {{ params: {} }}", params_.debug()); }

tokenizers::TokResult<chat::DmelTokenSpan> LocalAudioTokenizer::tokenize(const tokenizers::ChatTokenizer& tokenizer,
                                                                        const chat::AudioPointer& audio) const {
  using tokenizers::TokenizerError;
  // 1. The target token comes first: its absence wins over any fault of the pointer.
  auto audio_token = tokenizer.encode_special("audio");
  if (!audio_token) {
    return std::unexpected(std::move(audio_token.error()));
  }
  const std::string& location = audio.location;

  // 2. The pointer's own rate is not used, but 0 marks broken metadata.
  if (audio.sample_rate == 0) {
    const std::string_view shown = location.starts_with("data:") ? std::string_view("data:<payload omitted>")
                                                                  : std::string_view(location);
    return std::unexpected(TokenizerError::encoding(
        fmt::format("AudioPointer at {} has sample_rate 0; the pointer metadata is malformed", shown)));
  }

  const Resampler* resampler = resampler_.get();
  std::expected<EncodedAudio, AudioEncodeError> encoded;
  if (const auto payload = data_uri_base64_payload(location)) {
    // 3. Inline audio.
    auto bytes = tokenizers::decode_base64(*payload);
    if (!bytes) {
      return std::unexpected(
          TokenizerError::encoding("invalid base64 payload in audio data: URI: " + bytes.error().to_text()));
    }
    encoded = encode_audio_bytes(as_bytes(*bytes), params_, resampler);
  } else if (location.find("://") != std::string::npos) {
    // 4. Any other scheme.
    return std::unexpected(TokenizerError::encoding(
        fmt::format("LocalAudioTokenizer only supports local file paths and base64 data: URIs, got {}", location)));
  } else {
    // 5. A local file.
    encoded = encode_audio_file(location, params_, resampler);
  }
  if (!encoded) {
    return std::unexpected(TokenizerError::encoding(std::move(encoded.error().message)));
  }

  // 7. The level indices as 8-bit values in a shared cell; the rest is released.
  Tensor indices =
      compat::contiguous(compat::to_kind(compat::to_device(encoded->dmel_indices, Device::cpu()), Kind::Uint8));
  encoded.value() = EncodedAudio{};
  chat::DmelTokenSpan span;
  span.dmel = torch::ConcurrentTensor(std::move(indices));
  span.target_audio_token = *audio_token;
  return span;
}

}  // namespace druvo::media
