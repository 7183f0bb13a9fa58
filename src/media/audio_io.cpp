/*
 * Decodes an in-memory audio file with FFmpeg into one mono float vector and, in load_audio,
 * brings it to a target rate. decode_audio serves the caller's bytes through a custom AVIOContext
 * backed by MemorySource, probes the container, and opens it with the protocol, format and codec
 * whitelists limited to what this file accepts. It picks the best audio stream and feeds its
 * packets to TrackDecoder, which converts each decoded buffer, averages its channels and enforces
 * limits.max_samples. Totals that a WAV or FLAC header states are read before stream probing and
 * compared with the decoded count at the end. The resampler comes from the caller or from a
 * process-wide slot guarded by a mutex.
 */
#include "media/audio_io.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace druvo::media {
namespace {

AudioEncodeError error(std::string message) { return AudioEncodeError{std::move(message)}; }

// When av_strerror cannot describe the code, the bare number is reported instead, so the message
// never ends up empty.
std::string av_error_text(int code) {
  std::array<char, AV_ERROR_MAX_STRING_SIZE> buffer{};
  if (av_strerror(code, buffer.data(), buffer.size()) < 0) {
    return fmt::format("error code {}", code);
  }
  return std::string(buffer.data());
}

// ---- the byte source ------------------------------------------------------------

// A seekable read-only view of the caller's bytes.
struct MemorySource {
  std::span<const std::uint8_t> bytes;
  // The offset of the next byte read_memory copies; seek_memory keeps it within 0..bytes.size().
  std::int64_t position = 0;
};

// Copies at most `size` bytes from the current position and advances it by the count copied; at or
// past the end, or when asked for nothing, it answers AVERROR_EOF instead of 0.
int read_memory(void* opaque, std::uint8_t* buffer, int size) {
  auto* source = static_cast<MemorySource*>(opaque);
  const auto total = static_cast<std::int64_t>(source->bytes.size());
  const std::int64_t remaining = total - source->position;
  if (remaining <= 0 || size <= 0) {
    return AVERROR_EOF;
  }
  const auto count = static_cast<int>(std::min<std::int64_t>(remaining, size));
  std::memcpy(buffer, source->bytes.data() + source->position, static_cast<std::size_t>(count));
  source->position += count;
  return count;
}

// The AVSEEK_FORCE bit is stripped, and AVSEEK_SIZE answers the total length without moving. A
// target that overflows, lies before 0 or lies past the end gets EINVAL and leaves the position as
// it was: with 100 bytes at position 40, SEEK_CUR with -50 gives -10 and is refused.
std::int64_t seek_memory(void* opaque, std::int64_t offset, int whence) {
  auto* source = static_cast<MemorySource*>(opaque);
  const auto total = static_cast<std::int64_t>(source->bytes.size());
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) {
    return total;
  }
  std::int64_t base = 0;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = source->position; break;
    case SEEK_END: base = total; break;
    default: return AVERROR(EINVAL);
  }
  std::int64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target) || target < 0 || target > total) {
    return AVERROR(EINVAL);
  }
  source->position = target;
  return target;
}

struct IoContextDeleter {
  // The read buffer is freed through the context's own pointer before the context itself, because
  // avio_context_free does not release it.
  void operator()(AVIOContext* io) const {
    if (io != nullptr) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }
};
struct FormatDeleter {
  void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct CodecDeleter {
  void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct DictionaryDeleter {
  void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};

// ---- what is accepted -------------------------------------------------------------

constexpr std::array<std::string_view, 6> kDemuxers = {
    "wav", "ogg", "matroska,webm", "mov,mp4,m4a,3gp,3g2,mj2", "mp3", "flac",
};

// The match is against the demuxer's whole name string, so a demuxer named with a comma-separated
// list has to match the entire list text, as the kDemuxers entries do.
bool demuxer_allowed(const AVInputFormat* format) {
  return format != nullptr && format->name != nullptr &&
         std::find(kDemuxers.begin(), kDemuxers.end(), std::string_view(format->name)) != kDemuxers.end();
}

// Accepts four compressed codecs by id, plus any audio codec whose descriptor name begins with
// pcm_ or adpcm_; an id without a descriptor is refused.
bool codec_allowed(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_VORBIS:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_FLAC:
      return true;
    default:
      break;
  }
  const AVCodecDescriptor* descriptor = avcodec_descriptor_get(id);
  if (descriptor == nullptr || descriptor->name == nullptr || descriptor->type != AVMEDIA_TYPE_AUDIO) {
    return false;
  }
  const std::string_view name(descriptor->name);
  return name.starts_with("pcm_") || name.starts_with("adpcm_");
}

// The decoders of the accepted codecs, for the decoders the demuxer opens itself while
// it reads stream parameters.
const std::string& decoder_whitelist() {
  // The list is built once, on the first call, as the comma-separated names of every registered
  // decoder whose codec passes codec_allowed.
  static const std::string names = [] {
    std::string out;
    void* state = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&state)) {
      if (av_codec_is_decoder(codec) != 0 && codec_allowed(codec->id)) {
        if (!out.empty()) {
          out += ',';
        }
        out += codec->name;
      }
    }
    return out;
  }();
  return names;
}

// ---- sample conversion ------------------------------------------------------------

enum class SampleKind : std::uint8_t { U8, S16, S32, F32, F64 };

// How the samples of a buffer convert to 32-bit floats; none for the formats that are
// refused: signed 8-bit, signed and unsigned 24-bit and unsigned 32-bit PCM (which
// FFmpeg hands over converted to other formats, so the codec decides) and 64-bit
// integers.
std::optional<SampleKind> sample_kind(AVCodecID codec, int format) {
  switch (codec) {
    case AV_CODEC_ID_PCM_S8:
    case AV_CODEC_ID_PCM_S8_PLANAR:
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S24BE:
    case AV_CODEC_ID_PCM_S24LE_PLANAR:
    case AV_CODEC_ID_PCM_S24DAUD:
    case AV_CODEC_ID_PCM_U24LE:
    case AV_CODEC_ID_PCM_U24BE:
    case AV_CODEC_ID_PCM_U32LE:
    case AV_CODEC_ID_PCM_U32BE:
      return std::nullopt;
    default:
      break;
  }
  // The remaining formats map by element type, with planar and interleaved layouts alike; any
  // other format is refused, 64-bit integers included.
  switch (static_cast<AVSampleFormat>(format)) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P: return SampleKind::U8;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P: return SampleKind::S16;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P: return SampleKind::S32;
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP: return SampleKind::F32;
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_DBLP: return SampleKind::F64;
    default: return std::nullopt;
  }
}

template <class T, class Convert>
void mix_channels(const AVFrame& frame, int channels, bool planar, float* out, Convert convert) {
  const auto frames = static_cast<std::size_t>(frame.nb_samples);
  const auto count = static_cast<std::size_t>(channels);
  for (std::size_t c = 0; c < count; ++c) {
    if (planar) {
      const T* data = reinterpret_cast<const T*>(frame.extended_data[c]);
      for (std::size_t f = 0; f < frames; ++f) {
        out[f] += convert(data[f]);
      }
    } else {
      const T* data = reinterpret_cast<const T*>(frame.extended_data[0]);
      for (std::size_t f = 0; f < frames; ++f) {
        out[f] += convert(data[f * count + c]);
      }
    }
  }
}

// Appends the mono mix of one decoded buffer.
void append_mono(const AVFrame& frame, SampleKind kind, int channels, std::vector<float>& samples) {
  const auto frames = static_cast<std::size_t>(frame.nb_samples);
  const std::size_t start = samples.size();
  // The new tail is zero-filled so that mix_channels can accumulate every channel into it.
  samples.resize(start + frames, 0.0F);
  float* out = samples.data() + start;
  const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame.format)) != 0;
  switch (kind) {
    case SampleKind::U8:
      mix_channels<std::uint8_t>(frame, channels, planar, out,
                                 [](std::uint8_t x) { return static_cast<float>(x) * (1.0F / 128.0F) - 1.0F; });
      break;
    case SampleKind::S16:
      mix_channels<std::int16_t>(frame, channels, planar, out,
                                 [](std::int16_t x) { return static_cast<float>(x) * 0x1p-15F; });
      break;
    case SampleKind::S32:
      mix_channels<std::int32_t>(frame, channels, planar, out,
                                 [](std::int32_t x) { return static_cast<float>(static_cast<double>(x) * 0x1p-31); });
      break;
    case SampleKind::F32:
      mix_channels<float>(frame, channels, planar, out, [](float x) { return x; });
      break;
    case SampleKind::F64:
      mix_channels<double>(frame, channels, planar, out, [](double x) { return static_cast<float>(x); });
      break;
  }
  // The channel sum is divided by the channel count, so a full-scale signal that appears in every
  // channel stays at full scale in the mix.
  const auto divisor = static_cast<float>(channels);
  for (std::size_t f = 0; f < frames; ++f) {
    out[f] /= divisor;
  }
}

// ---- what a container states ------------------------------------------------------

std::uint32_t read_le32(std::span<const std::uint8_t> bytes, std::size_t at) {
  // The caller must make sure that bytes[at] through bytes[at + 3] exist.
  return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// The size field of a RIFF/WAVE file's data chunk; none when there is no such chunk or
// the field says "unknown" (0 or 0xFFFFFFFF, as streaming writers leave it).
std::optional<std::uint32_t> wav_data_chunk_size(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }
  // Chunks begin after the 12-byte RIFF/WAVE header, and each one is an 8-byte id and size
  // followed by a body padded to even length; a header that would run past the end stops the walk.
  std::uint64_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::uint32_t size = read_le32(bytes, static_cast<std::size_t>(at) + 4);
    if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      if (size == 0 || size == 0xFFFFFFFFU) {
        return std::nullopt;
      }
      return size;
    }
    // The offset is 64-bit, so a huge size field cannot wrap it. A "fmt " chunk of size 16 at
    // offset 12 puts the next chunk at 12 + 8 + 16 = 36, and an odd size of 17 adds one pad byte.
    at += 8 + static_cast<std::uint64_t>(size) + (size & 1U);
  }
  return std::nullopt;
}

// The total frame count a container states exactly in samples of the decoded track: the
// data chunk of a PCM WAV file (even when the file ends before the chunk does) and the
// STREAMINFO total of a FLAC file. Other containers' durations count codec delay and
// padding differently from what the decoders deliver, and are not compared.
std::optional<std::uint64_t> stated_frames(const AVFormatContext& format, const AVStream& stream,
                                           std::span<const std::uint8_t> bytes) {
  const AVCodecParameters& parameters = *stream.codecpar;
  const std::string_view demuxer = format.iformat->name;
  if (demuxer == "wav") {
    const int bits = av_get_exact_bits_per_sample(parameters.codec_id);
    const int channels = parameters.ch_layout.nb_channels;
    const auto size = wav_data_chunk_size(bytes);
    if (bits <= 0 || channels <= 0 || !size.has_value()) {
      return std::nullopt;
    }
    // A 400000-byte data chunk of 16-bit stereo gives 400000 * 8 / (2 * 16) = 100000 frames;
    // integer division drops any partial frame.
    return (static_cast<std::uint64_t>(*size) * 8) / (static_cast<std::uint64_t>(channels) * static_cast<std::uint64_t>(bits));
  }
  // The FLAC demuxer counts in samples from the start (its time base is 1 / the
  // STREAMINFO rate); a total of 0 means "unknown".
  if (demuxer == "flac" && stream.time_base.num == 1 && stream.duration != AV_NOPTS_VALUE && stream.duration > 0) {
    return static_cast<std::uint64_t>(stream.duration);
  }
  return std::nullopt;
}

// ---- the decoder ------------------------------------------------------------------

class TrackDecoder {
 public:
  // Uses the codec context without owning it; frame_ is reused for every buffer received, and
  // samples_ collects the mono mix of all of them.
  TrackDecoder(AVCodecContext* codec, AVCodecID codec_id, std::uint32_t sample_rate, DecodeLimits limits)
      : codec_(codec), codec_id_(codec_id), sample_rate_(sample_rate), limits_(limits) {}

  // Sends one packet (null to drain) and takes every buffer it gives.
  std::expected<void, AudioEncodeError> feed(const AVPacket* packet) {
    const int sent = avcodec_send_packet(codec_, packet);
    // EOF answering the drain call (null packet) is accepted, since it only means the decoder is
    // already draining.
    if (sent < 0 && !(packet == nullptr && sent == AVERROR_EOF)) {
      return std::unexpected(error("Decode error: " + av_error_text(sent)));
    }
    // Pulls buffers until the decoder wants more input (EAGAIN) or has fully drained (EOF).
    for (;;) {
      const int received = avcodec_receive_frame(codec_, frame_.get());
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
        return {};
      }
      if (received < 0) {
        return std::unexpected(error("Decode error: " + av_error_text(received)));
      }
      auto taken = take(*frame_);
      // The frame is released before the result is checked, so the reused frame never keeps a
      // decoded buffer.
      av_frame_unref(frame_.get());
      if (!taken) {
        return taken;
      }
    }
  }

  std::vector<float>& samples() { return samples_; }
  // False when av_frame_alloc failed; it has to be checked before any call to feed.
  bool ok() const { return frame_ != nullptr; }

 private:
  std::expected<void, AudioEncodeError> take(const AVFrame& frame) {
    const auto kind = sample_kind(codec_id_, frame.format);
    if (!kind) {
      return std::unexpected(error("Unsupported audio sample format"));
    }
    const int channels = frame.ch_layout.nb_channels;
    // A negative nb_samples is refused here, which also keeps the later cast to uint64 meaningful.
    if (channels <= 0 || frame.nb_samples < 0) {
      return std::unexpected(error("Decode error: a decoded buffer has no channels"));
    }
    // A buffer rate of 0 counts as unknown and passes; any other rate has to equal the track's.
    if (frame.sample_rate > 0 && static_cast<std::uint32_t>(frame.sample_rate) != sample_rate_) {
      return std::unexpected(error(fmt::format("Decode error: the sample rate changes from {} Hz to {} Hz within the track",
                                               sample_rate_, frame.sample_rate)));
    }
    const auto frames = static_cast<std::uint64_t>(frame.nb_samples);
    // The check comes before the append, so samples_ never exceeds the limit: with a limit of
    // 1000, 900 samples held and a buffer of 200, the buffer is refused.
    if (samples_.size() + frames > limits_.max_samples) {
      return std::unexpected(
          error(fmt::format("audio is longer than the limit of {} samples", limits_.max_samples)));
    }
    append_mono(frame, *kind, channels, samples_);
    return {};
  }

  AVCodecContext* codec_;
  AVCodecID codec_id_;
  std::uint32_t sample_rate_;
  DecodeLimits limits_;
  std::unique_ptr<AVFrame, FrameDeleter> frame_{av_frame_alloc()};
  std::vector<float> samples_;
};

// ---- the installed resampler ------------------------------------------------------

std::mutex& resampler_mutex() {
  // The mutex and the slot are allocated once and never deleted, so they remain valid even for
  // calls made while other static objects are being destroyed.
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

std::shared_ptr<const Resampler>& resampler_slot() {
  static auto* slot = new std::shared_ptr<const Resampler>();
  return *slot;
}

}  // namespace

std::expected<DecodedAudio, AudioEncodeError> decode_audio(std::span<const std::uint8_t> bytes,
                                                           std::string_view name_hint, DecodeLimits limits) {
  MemorySource source{bytes, 0};
  // Once avio_alloc_context succeeds, io's deleter frees this buffer; if that call fails, the
  // buffer is freed by hand just below.
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kReadAheadBytes));
  if (buffer == nullptr) {
    return std::unexpected(error("Probe error: " + av_error_text(AVERROR(ENOMEM))));
  }
  std::unique_ptr<AVIOContext, IoContextDeleter> io(avio_alloc_context(
      buffer, static_cast<int>(kReadAheadBytes), 0, &source, read_memory, nullptr, seek_memory));
  if (!io) {
    av_free(buffer);
    return std::unexpected(error("Probe error: " + av_error_text(AVERROR(ENOMEM))));
  }

  // 1-2. Recognise the container by its content; the name's extension only breaks ties.
  const std::string name(name_hint);
  const AVInputFormat* input_format = nullptr;
  // The probe reads through io and therefore through read_memory; the name only serves as a
  // filename hint.
  if (const int probed = av_probe_input_buffer2(io.get(), &input_format, name.c_str(), nullptr, 0, 0); probed < 0) {
    return std::unexpected(error("Probe error: " + av_error_text(probed)));
  }
  if (!demuxer_allowed(input_format)) {
    return std::unexpected(error(fmt::format("Probe error: unsupported container format {}",
                                             input_format != nullptr && input_format->name != nullptr
                                                 ? input_format->name
                                                 : "(unknown)")));
  }

  AVFormatContext* raw_format = avformat_alloc_context();
  if (raw_format == nullptr) {
    return std::unexpected(error("Probe error: " + av_error_text(AVERROR(ENOMEM))));
  }
  raw_format->pb = io.get();
  // With the custom-IO flag set, closing the format context leaves pb alone; io was declared
  // earlier, so it is destroyed after the format context that points at it.
  raw_format->flags |= AVFMT_FLAG_CUSTOM_IO;
  AVDictionary* raw_options = nullptr;
  // The demuxer may open nothing besides these bytes, and only the accepted decoders.
  int set = av_dict_set(&raw_options, "protocol_whitelist", "none", 0);
  // Each step runs only if the one before it succeeded, so `set` holds the first failure.
  if (set >= 0) {
    set = av_dict_set(&raw_options, "format_whitelist", input_format->name, 0);
  }
  if (set >= 0) {
    set = av_dict_set(&raw_options, "codec_whitelist", decoder_whitelist().c_str(), 0);
  }
  std::unique_ptr<AVDictionary, DictionaryDeleter> options(raw_options);
  if (set < 0) {
    avformat_free_context(raw_format);
    return std::unexpected(error("Probe error: " + av_error_text(set)));
  }
  raw_options = options.release();
  // The dictionary is released for the open call, because avformat_open_input may replace it with
  // the entries it did not use, and options then takes back whatever it returns.
  const int opened = avformat_open_input(&raw_format, name.c_str(), input_format, &raw_options);
  options.reset(raw_options);
  if (opened < 0) {
    return std::unexpected(error("Probe error: " + av_error_text(opened)));  // the context is already freed
  }
  std::unique_ptr<AVFormatContext, FormatDeleter> format(raw_format);

  // What the container states before any estimate.
  std::vector<std::optional<std::uint64_t>> stated(format->nb_streams);
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    // stated_frames receives the whole input, so the WAV size comes straight from the file's own
    // chunk header and not from the demuxer.
    stated[i] = stated_frames(*format, *format->streams[i], bytes);
  }
  // Fills in parameters that only the first packets carry; a failure here leaves the
  // parameters of the header.
  (void)avformat_find_stream_info(format.get(), nullptr);

  // 3. The default track.
  const int track = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (track < 0) {
    return std::unexpected(error("No default audio track"));
  }
  const AVStream* stream = format->streams[track];
  const AVCodecParameters* parameters = stream->codecpar;

  // 4. The decoder.
  if (!codec_allowed(parameters->codec_id)) {
    return std::unexpected(
        error(fmt::format("Decoder error: unsupported codec {}", avcodec_get_name(parameters->codec_id))));
  }
  const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
  if (decoder == nullptr) {
    return std::unexpected(
        error(fmt::format("Decoder error: no decoder for codec {}", avcodec_get_name(parameters->codec_id))));
  }
  std::unique_ptr<AVCodecContext, CodecDeleter> codec(avcodec_alloc_context3(decoder));
  if (!codec) {
    return std::unexpected(error("Decoder error: " + av_error_text(AVERROR(ENOMEM))));
  }
  if (const int rc = avcodec_parameters_to_context(codec.get(), parameters); rc < 0) {
    return std::unexpected(error("Decoder error: " + av_error_text(rc)));
  }
  codec->pkt_timebase = stream->time_base;
  // A thread count of 1 keeps decoding on the calling thread.
  codec->thread_count = 1;
  if (const int rc = avcodec_open2(codec.get(), decoder, nullptr); rc < 0) {
    return std::unexpected(error("Decoder error: " + av_error_text(rc)));
  }

  // 5. The track's rate.
  if (parameters->sample_rate <= 0) {
    return std::unexpected(error("Missing sample rate"));
  }
  const auto sample_rate = static_cast<std::uint32_t>(parameters->sample_rate);

  // 6. Every packet of the track; a read failure ends the stream like its end does.
  TrackDecoder track_decoder(codec.get(), parameters->codec_id, sample_rate, limits);
  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  if (!packet || !track_decoder.ok()) {
    return std::unexpected(error("Decode error: " + av_error_text(AVERROR(ENOMEM))));
  }
  while (av_read_frame(format.get(), packet.get()) >= 0) {
    // Packets of other streams are released and skipped.
    if (packet->stream_index != track) {
      av_packet_unref(packet.get());
      continue;
    }
    auto fed = track_decoder.feed(packet.get());
    // The packet is released whether feeding succeeded or not, so it can be reused for the next
    // read.
    av_packet_unref(packet.get());
    if (!fed) {
      return std::unexpected(std::move(fed.error()));
    }
  }
  // The null packet drains the decoder of any buffers it still holds, which also go through the
  // length limit.
  if (auto drained = track_decoder.feed(nullptr); !drained) {
    return std::unexpected(std::move(drained.error()));
  }

  // 7. The stated total, when there is one, must match.
  std::vector<float>& samples = track_decoder.samples();
  // For example, a WAV header stating 100000 frames while 99500 were decoded produces the mismatch
  // error; streams without a stated total skip the check.
  if (const auto& expected = stated[static_cast<std::size_t>(track)];
      expected.has_value() && *expected != samples.size()) {
    return std::unexpected(error(fmt::format(
        "Frame count mismatch: expected {} frames from metadata, but decoded {} frames. Likely packet drops.", *expected,
        samples.size())));
  }
  return DecodedAudio{std::move(samples), sample_rate};
}

// Replaces the process-wide resampler, and null uninstalls it; callers that already hold the
// previous shared_ptr keep that object alive.
void install_resampler(std::shared_ptr<const Resampler> resampler) {
  std::lock_guard lock(resampler_mutex());
  resampler_slot() = std::move(resampler);
}

std::shared_ptr<const Resampler> installed_resampler() {
  std::lock_guard lock(resampler_mutex());
  // A copy of the pointer is returned under the lock, so the caller can keep using it even after
  // another install.
  return resampler_slot();
}

std::string resample_failure(std::string_view name_hint, std::string_view cause) {
  return fmt::format("librosa.resample failed for {}: {}", name_hint, cause);
}

AudioEncodeError resampled_too_long(std::uint32_t orig_sr, std::int64_t target_sr, std::uint64_t limit) {
  return error(fmt::format("audio is longer than the limit of {} samples after resampling from {} Hz to {} Hz", limit,
                           orig_sr, target_sr));
}

// Computes ceil(count * target / orig): 44100 samples going from 44100 Hz to 16000 Hz give 16000,
// and 1 sample going from 48000 to 16000 gives 1. Results that are zero, negative or NaN become 0,
// and anything at or above 2^64 (the constant rounds to that as a double) saturates.
std::uint64_t resampled_length(std::uint64_t count, std::uint32_t orig_sr, std::int64_t target_sr) {
  const double ratio = static_cast<double>(target_sr) / static_cast<double>(orig_sr);
  const double length = std::ceil(static_cast<double>(count) * ratio);
  if (!(length > 0.0)) {
    return 0;
  }
  if (length >= 18446744073709551615.0) {
    return UINT64_MAX;
  }
  return static_cast<std::uint64_t>(length);
}

std::expected<std::vector<float>, AudioEncodeError> load_audio(std::span<const std::uint8_t> bytes,
                                                              std::int64_t target_rate, const Resampler* resampler,
                                                              DecodeLimits limits) {
  // Zero bytes give an empty result without any decoding, and no error.
  if (bytes.empty()) {
    return std::vector<float>{};
  }
  auto decoded = decode_audio(bytes, kAudioNameHint, limits);
  if (!decoded) {
    return std::unexpected(std::move(decoded.error()));
  }
  // At the target rate, the decoded samples are returned unchanged.
  if (static_cast<std::int64_t>(decoded->sample_rate) == target_rate) {
    return std::move(decoded->samples);
  }
  // The limit is checked on the estimated output length before any resampling work, using the same
  // limit that applied to decoding.
  if (const std::uint64_t length = resampled_length(decoded->samples.size(), decoded->sample_rate, target_rate);
      length > limits.max_samples) {
    return std::unexpected(resampled_too_long(decoded->sample_rate, target_rate, limits.max_samples));
  }
  // `installed` keeps the installed resampler alive until this call returns, even if another
  // install replaces it meanwhile.
  std::shared_ptr<const Resampler> installed;
  if (resampler == nullptr) {
    installed = installed_resampler();
    resampler = installed.get();
  }
  if (resampler == nullptr) {
    return std::unexpected(error(fmt::format("audio at {} Hz needs resampling to {} Hz, but no resampler is installed",
                                             decoded->sample_rate, target_rate)));
  }
  // Whatever the resampler returns, its errors included, is passed to the caller as it is.
  return resampler->resample(decoded->samples, decoded->sample_rate, target_rate, kAudioNameHint);
}

}  // namespace druvo::media
