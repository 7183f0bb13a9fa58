#pragma once
// Audio files to mono 32-bit float samples at the encoder's rate.
//
// Decoding runs on FFmpeg's libraries over the bytes in memory. Only the WAV, Ogg,
// Matroska/WebM, MP4/MOV, MP3 and FLAC demuxers are accepted, and only the AAC, Vorbis,
// MP3, FLAC, PCM and ADPCM decoders; the demuxers may open no other file or URL. Every
// file is recognised by its content, whatever its name says.
//
// Resampling is a separate, replaceable step (Resampler): the extension module gives its
// audio encoders one that calls librosa.resample in the host interpreter (see
// src/python/renderers/audio_resampler.h); nothing here resamples by itself.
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
// installed at first.
void install_resampler(std::shared_ptr<const Resampler> resampler);
std::shared_ptr<const Resampler> installed_resampler();

// "librosa.resample failed for {name}: {cause}", the failure text of a resampler that
// calls Python; the cause is the exception's type name, ": " and its text.
std::string resample_failure(std::string_view name_hint, std::string_view cause);

// The number of samples a resampler gives for `count` samples: ceil(count x target / orig)
// with the ratio in 64-bit floating point.
std::uint64_t resampled_length(std::uint64_t count, std::uint32_t orig_sr, std::int64_t target_sr);

// "audio is longer than the limit of {limit} samples after resampling from {orig} Hz to
// {target} Hz": more samples would come out of resampling than one file may have.
AudioEncodeError resampled_too_long(std::uint32_t orig_sr, std::int64_t target_sr,
                                    std::uint64_t limit = kMaxAudioSamples);

// Decodes `bytes` and brings them to `target_rate`. Empty bytes give no samples and no
// error. Audio already at the target rate is returned as decoded; otherwise `resampler`
// (or, when null, the installed one) converts it.
std::expected<std::vector<float>, AudioEncodeError> load_audio(std::span<const std::uint8_t> bytes,
                                                              std::int64_t target_rate,
                                                              const Resampler* resampler = nullptr,
                                                              DecodeLimits limits = {});

}  // namespace druvo::media
