#pragma once
// The audio encoder: audio pointers (inline base64 data: URIs or local files) to
// quantised log-mel features ("dmel"), one frame per audio token.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chat/media_encoders.h"
#include "media/audio_error.h"
#include "media/audio_io.h"
#include "torch/binding.h"

namespace druvo::media {

// The encoder's parameters, in their debug-text order.
struct EncoderParams {
  std::int64_t sample_rate = 16000;              // every input is resampled to this rate (Hz)
  double window_size_multiplier = 2.0;           // analysis window length in tokens
  std::optional<std::int64_t> n_fft;             // FFT size; absent: the window length
  std::int64_t n_mels = 80;                      // mel bands
  std::int64_t num_dmel_bins = 16;               // quantisation levels
  float dmel_min_value = -7.0F;                  // lowest level (log10 units)
  float dmel_max_value = 2.0F;                   // highest level
  double audio_token_duration_s = 0.05;          // seconds per audio token (the hop)
  std::int64_t audio_token_id = -1;              // token id written once per frame
  std::int64_t audio_end_token_id = -1;          // token id written after the last frame
  float input_audio_loss_weight = 0.0F;          // loss weight per frame token
  std::optional<std::int64_t> expected_num_frames;  // required sample count, when present
  double audio_rms_norm_floor = 0.0;             // loudness floor (RMS)

  // "EncoderParams { sample_rate: 16000, window_size_multiplier: 2.0, ... }".
  std::string debug() const;
  bool operator==(const EncoderParams&) const = default;
};

// The parameter set of the DRUVOv0 renderer: the defaults with a loudness floor of 0.01.
EncoderParams v0_encoder_params();

// What encode_audio_bytes gives for one file.
struct EncodedAudio {
  std::vector<std::int64_t> token_ids;  // audio_token_id per frame, then audio_end_token_id
  std::vector<float> loss_weights;      // input_audio_loss_weight per frame, then 0.0
  torch::Tensor dmel_values;            // Float [frames, n_mels], log10 mel before quantisation
  torch::Tensor dmel_indices;           // Int [frames, n_mels], level indices
};

// At most this many bytes are read from an audio file.
inline constexpr std::uint64_t kMaxAudioFileBytes = std::uint64_t{1} << 30;

// The whole contents of the regular file at `path` (relative paths against the working
// directory), at most `max_bytes` of them. Anything else (a FIFO, a device, a directory, a
// socket, a larger file) is refused before a byte is read; the error is the text that
// follows "failed to read {path}: ".
std::expected<std::string, std::string> read_audio_file(const std::string& path,
                                                        std::uint64_t max_bytes = kMaxAudioFileBytes);

// Encodes the complete bytes of an audio file. `resampler` null: the installed one.
std::expected<EncodedAudio, AudioEncodeError> encode_audio_bytes(std::span<const std::uint8_t> bytes,
                                                                 const EncoderParams& params,
                                                                 const Resampler* resampler = nullptr);
// Reads the file at `path` whole (relative paths against the working directory), then
// encode_audio_bytes.
std::expected<EncodedAudio, AudioEncodeError> encode_audio_file(const std::string& path, const EncoderParams& params,
                                                                const Resampler* resampler = nullptr);

// The one audio tokenizer: immutable, shareable between threads.
class LocalAudioTokenizer final : public chat::AudioTokenizer {
 public:
  // `resampler` null: the process-wide installed resampler, looked up on each call.
  explicit LocalAudioTokenizer(EncoderParams params = {}, std::shared_ptr<const Resampler> resampler = nullptr)
      : params_(std::move(params)), resampler_(std::move(resampler)) {}

  const EncoderParams& params() const { return params_; }

  // "LocalAudioTokenizer { params: EncoderParams { ... } }".
  std::string fmt() const override;
  // The dmel level indices (Uint8 [frames, n_mels]) of the pointed-to audio and the id of
  // the special token "audio". A missing "audio" token is the tokenizer's own error;
  // every other failure is an EncodingError with the encoder's message.
  tokenizers::TokResult<chat::DmelTokenSpan> tokenize(const tokenizers::ChatTokenizer& tokenizer,
                                                      const chat::AudioPointer& audio) const override;

 private:
  EncoderParams params_;
  std::shared_ptr<const Resampler> resampler_;
};

}  // namespace druvo::media
