#pragma once
// Audio files to mono 32-bit float samples at the encoder's rate.
//
// Decoding runs on FFmpeg's libraries over the bytes in memory. Only the WAV, Ogg,
// Matroska/WebM, MP4/MOV, MP3 and FLAC demuxers are accepted, and only the AAC, Vorbis,
// MP3, FLAC, PCM and ADPCM decoders; the demuxers may open no other file or URL. Every
// file is recognised by its content, whatever its name says.
//
// Resampling is a separate, replaceable step (Resampler): the extension module installs
// one that calls into Python; SoxrResampler computes the same in-process.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/audio_error.h"

namespace druvo::media {

// The name given to the demuxer and shown in resampling errors: only its extension is a
// hint, and it never decides the format.
inline constexpr std::string_view kAudioNameHint = "input.wav";

// The read-ahead buffer between the bytes and the demuxer.
inline constexpr std::size_t kReadAheadBytes = 65536;

// At most this many mono samples are decoded from one file, and at most this many come
// out of resampling: about 2.3 hours at 16 kHz, 512 MiB of samples. A small file that
// claims or decodes to more is refused instead of exhausting memory.
inline constexpr std::uint64_t kMaxAudioSamples = std::uint64_t{1} << 27;

struct DecodeLimits {
  std::uint64_t max_samples = kMaxAudioSamples;
};

struct DecodedAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
};

// Demuxes and decodes a whole audio file: the default audio track, every packet of it,
// each decoded buffer mixed down to mono (channels summed in order as 32-bit floats,
// then divided by their count). A container that states a total frame count must
// decode to exactly that many frames.
std::expected<DecodedAudio, AudioEncodeError> decode_audio(std::span<const std::uint8_t> bytes,
                                                           std::string_view name_hint = kAudioNameHint,
                                                           DecodeLimits limits = {});

// Converts mono samples from one rate to another.
class Resampler {
 public:
  virtual ~Resampler() = default;
  // `name_hint` names the input in error messages. Errors carry their full message.
  virtual std::expected<std::vector<float>, AudioEncodeError> resample(std::span<const float> samples,
                                                                      std::uint32_t orig_sr, std::int64_t target_sr,
                                                                      std::string_view name_hint) const = 0;
};

// The process-wide resampler that load_audio uses when it is given none. Nothing is
// installed at first; the extension module installs its own at import.
void install_resampler(std::shared_ptr<const Resampler> resampler);
std::shared_ptr<const Resampler> installed_resampler();

// "librosa.resample failed for {name}: {cause}", the failure text of a resampler that
// calls Python; the cause is the exception's type name, ": " and its text.
std::string resample_failure(std::string_view name_hint, std::string_view cause);

// Band-limited resampling with libsoxr's high-quality recipe (20-bit precision, linear
// phase) in 64-bit floating point, through libswresample, then cut or padded with
// zeros to ceil(N x target / orig) samples and narrowed to 32 bits: what
// librosa.resample computes with its default "soxr_hq" method.
class SoxrResampler final : public Resampler {
 public:
  std::expected<std::vector<float>, AudioEncodeError> resample(std::span<const float> samples, std::uint32_t orig_sr,
                                                              std::int64_t target_sr,
                                                              std::string_view name_hint) const override;
};

// The number of samples a resampler gives for `count` samples: ceil(count x target / orig)
// with the ratio in 64-bit floating point.
std::uint64_t resampled_length(std::uint64_t count, std::uint32_t orig_sr, std::int64_t target_sr);

// Decodes `bytes` and brings them to `target_rate`. Empty bytes give no samples and no
// error. Audio already at the target rate is returned as decoded; otherwise `resampler`
// (or, when null, the installed one) converts it.
std::expected<std::vector<float>, AudioEncodeError> load_audio(std::span<const std::uint8_t> bytes,
                                                              std::int64_t target_rate,
                                                              const Resampler* resampler = nullptr,
                                                              DecodeLimits limits = {});

}  // namespace druvo::media
