/*
 * Builds audio test inputs and helpers: WAV files assembled byte by byte with little-endian
 * writers, other containers produced by FFmpeg encoders and muxers writing into an in-memory Sink,
 * oracle files read from the source tree, tensor readers and fake resamplers. encode_container and
 * subtitle_only_matroska follow one path. An output format context gets an Output whose custom
 * AVIOContext writes into the Sink. The header, the packets and the trailer are written, then the
 * I/O is flushed and detached and the Sink's bytes are returned. Failures are reported through
 * gtest's ADD_FAILURE and yield an empty string, so callers check for emptiness.
 */
#include "audio_fixtures.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <numbers>
#include <sstream>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "torch/ops.h"

namespace druvo::media::testing {
namespace {

// FFmpeg reports every oddity of the hostile inputs on standard error; the tests check
// the returned errors instead.
const bool kQuietFfmpeg = [] {
  // Runs once during static initialization, so the level is already set before any test body calls
  // into FFmpeg.
  av_log_set_level(AV_LOG_QUIET);
  return true;
}();

// Writes the low byte first, the little-endian order RIFF requires; 0x1234 becomes 0x34 then 0x12.
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
// Same little-endian order for 32 bits: byte i holds bits 8i to 8i+7.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A growable, seekable output for the muxers (MP4 rewrites its header at the end).
struct Sink {
  // Every byte written so far. The length only grows; a muxer that seeks back and rewrites a
  // header overwrites bytes in place.
  std::string bytes;
  // Current write offset, moved by sink_seek and advanced by sink_write.
  std::int64_t position = 0;
};

// AVIO write callback. It copies size bytes at the current position and zero-extends the string if
// the write runs past its end. It always reports the whole size as written.
int sink_write(void* opaque, std::uint8_t* buffer, int size) {
  auto* sink = static_cast<Sink*>(opaque);
  const auto end = static_cast<std::size_t>(sink->position) + static_cast<std::size_t>(size);
  if (sink->bytes.size() < end) sink->bytes.resize(end);
  std::memcpy(sink->bytes.data() + sink->position, buffer, static_cast<std::size_t>(size));
  sink->position += size;
  return size;
}

// AVIO seek callback. AVSEEK_SIZE asks for the total length rather than a move. Other whence
// values set the position relative to the start, the current position or the end, and the new
// position is returned. A position past the end is allowed; the next write fills the gap with
// zeros through resize.
std::int64_t sink_seek(void* opaque, std::int64_t offset, int whence) {
  auto* sink = static_cast<Sink*>(opaque);
  // AVSEEK_FORCE is a hint bit; stripping it lets the comparisons below see the plain whence
  // value.
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return static_cast<std::int64_t>(sink->bytes.size());
  std::int64_t base = whence == SEEK_CUR ? sink->position : whence == SEEK_END ? static_cast<std::int64_t>(sink->bytes.size()) : 0;
  sink->position = base + offset;
  return sink->position;
}

// Converts frame->nb_samples frames, starting at frame index first of the interleaved floats, into
// the frame's sample format. Planar formats give each channel its own plane, indexed by frame.
// Packed formats use one plane, indexed by frame*channels+channel. av_get_packed_sample_fmt folds
// each planar format onto its packed twin, so one switch covers both layouts.
void fill_frame(AVFrame* frame, std::span<const float> interleaved, std::size_t first, int channels) {
  const auto format = static_cast<AVSampleFormat>(frame->format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  for (int f = 0; f < frame->nb_samples; ++f) {
    for (int c = 0; c < channels; ++c) {
      const float x = interleaved[(first + static_cast<std::size_t>(f)) * static_cast<std::size_t>(channels) +
                                  static_cast<std::size_t>(c)];
      const std::size_t index = planar ? static_cast<std::size_t>(f) : static_cast<std::size_t>(f * channels + c);
      std::uint8_t* plane = frame->extended_data[planar ? c : 0];
      switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_S16:
          // Clamping the top to 32767/32768 keeps the product at most 32767; -1.0 maps to -32768
          // and 0.5 to 16384.
          reinterpret_cast<std::int16_t*>(plane)[index] =
              static_cast<std::int16_t>(std::lrint(std::clamp(x, -1.0F, 32767.0F / 32768.0F) * 32768.0F));
          break;
        case AV_SAMPLE_FMT_S32:
          reinterpret_cast<std::int32_t*>(plane)[index] =
              static_cast<std::int32_t>(std::llrint(std::clamp<double>(x, -1.0, 2147483647.0 / 2147483648.0) * 2147483648.0));
          break;
        case AV_SAMPLE_FMT_FLT: reinterpret_cast<float*>(plane)[index] = x; break;
        case AV_SAMPLE_FMT_U8:
          // Unsigned 8-bit is centred on 128: -1.0 gives 0, 0.0 gives 128 and 0.5 gives 192. The
          // 0.99 ceiling gives 254.72, which rounds to 255.
          reinterpret_cast<std::uint8_t*>(plane)[index] = static_cast<std::uint8_t>(std::lrint(std::clamp(x, -1.0F, 0.99F) * 128.0F + 128.0F));
          break;
        // Any other encoder format fails the test and returns with the frame only partly filled.
        default: ADD_FAILURE() << "sample format " << av_get_sample_fmt_name(format); return;
      }
    }
  }
}

// Moves every packet the encoder has ready into the muxer, rescaling timestamps from the codec's
// 1/rate time base to the stream's. EAGAIN (the encoder needs more input) and EOF (fully flushed
// after a null frame) both end the loop with success. Any other error, or a failed write, returns
// false.
bool drain(AVCodecContext* codec, AVFormatContext* format, AVStream* stream, AVPacket* packet) {
  for (;;) {
    const int rc = avcodec_receive_packet(codec, packet);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
    if (rc < 0) return false;
    av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
    packet->stream_index = stream->index;
    if (av_interleaved_write_frame(format, packet) < 0) return false;
  }
}

}  // namespace

// Lays out RIFF, the 16-byte fmt chunk and the data chunk. block_align is bytes per frame: 2
// channels of 16 bits give 4, and the byte rate at 16 kHz is then 64000. Only the data chunk's
// size can be made to lie. The RIFF size always counts the real bytes: WAVE (4), the fmt chunk
// header (8) and its body, the data header (8) and the data.
std::string wav_bytes(const WavSpec& spec) {
  std::string fmt_chunk;
  put_u16(fmt_chunk, spec.format_tag);
  put_u16(fmt_chunk, spec.channels);
  put_u32(fmt_chunk, spec.sample_rate);
  const std::uint16_t block_align = static_cast<std::uint16_t>(spec.channels * spec.bits_per_sample / 8);
  put_u32(fmt_chunk, spec.sample_rate * block_align);
  put_u16(fmt_chunk, block_align);
  put_u16(fmt_chunk, spec.bits_per_sample);
  std::string out = "RIFF";
  put_u32(out, static_cast<std::uint32_t>(4 + 8 + fmt_chunk.size() + 8 + spec.data.size()));
  out += "WAVEfmt ";
  put_u32(out, static_cast<std::uint32_t>(fmt_chunk.size()));
  out += fmt_chunk;
  out += "data";
  put_u32(out, spec.declared_data_size.value_or(static_cast<std::uint32_t>(spec.data.size())));
  out += spec.data;
  return out;
}

// Each int16 is stored through its two's-complement uint16, so -1 becomes 0xFF 0xFF. Format tag
// and bit depth keep WavSpec's PCM 16-bit defaults.
std::string pcm16_wav(std::uint32_t sample_rate, std::uint16_t channels, std::span<const std::int16_t> interleaved) {
  WavSpec spec;
  spec.channels = channels;
  spec.sample_rate = sample_rate;
  for (std::int16_t s : interleaved) put_u16(spec.data, static_cast<std::uint16_t>(s));
  return wav_bytes(spec);
}

std::vector<float> sine(double frequency, double amplitude, std::size_t count, std::uint32_t rate) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
  }
  return out;
}

namespace {

// Adds a SubRip stream with a millisecond time base. encode_container calls this before adding the
// audio stream, so the subtitle becomes stream 0.
AVStream* add_subtitle_stream(AVFormatContext* format) {
  AVStream* stream = avformat_new_stream(format, nullptr);
  stream->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
  stream->codecpar->codec_id = AV_CODEC_ID_SUBRIP;
  stream->time_base = AVRational{1, 1000};
  return stream;
}

// Writes one packet holding the five text bytes without their terminator, at time 0 and lasting
// 500 ms. It runs after avformat_write_header, which may have replaced the stream's time base, so
// timestamps are rescaled from milliseconds to whatever the stream now uses. The packet is freed
// on every path.
bool write_subtitle_packet(AVFormatContext* format, AVStream* stream) {
  static const char kText[] = "hello";
  AVPacket* packet = av_packet_alloc();
  bool ok = av_new_packet(packet, 5) >= 0;
  if (ok) {
    std::memcpy(packet->data, kText, 5);
    packet->pts = packet->dts = 0;
    packet->duration = 500;
    packet->stream_index = stream->index;
    av_packet_rescale_ts(packet, AVRational{1, 1000}, stream->time_base);
    ok = av_interleaved_write_frame(format, packet) >= 0;
  }
  av_packet_free(&packet);
  return ok;
}

// Binds a Sink to a format context through a custom AVIOContext. The format context must drop its
// pb pointer before this object is destroyed.
struct Output {
  Sink sink;
  AVIOContext* io = nullptr;
  void attach(AVFormatContext* format) {
    // 64 KiB staging buffer handed to the AVIOContext. Write flag 1 with no read callback makes
    // the context output-only.
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(65536));
    io = avio_alloc_context(buffer, 65536, 1, &sink, nullptr, sink_write, sink_seek);
    format->pb = io;
    // Marks pb as caller-owned so avformat_free_context leaves it alone; the destructor below
    // releases it instead.
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
  }
  // The staging buffer is freed separately because avio_context_free releases the context but not
  // its buffer.
  ~Output() {
    if (io != nullptr) {
      avio_flush(io);
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }
};

}  // namespace

// No codec is opened here: the SubRip stream's parameters are set by hand and its single packet is
// written as is.
std::string subtitle_only_matroska() {
  AVFormatContext* format = nullptr;
  if (avformat_alloc_output_context2(&format, nullptr, "matroska", nullptr) < 0) {
    ADD_FAILURE() << "no matroska muxer";
    return {};
  }
  // Declared before output, so it is destroyed after the Output, by which time pb has been
  // cleared.
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> format_owner(format, avformat_free_context);
  AVStream* stream = add_subtitle_stream(format);
  Output output;
  output.attach(format);
  const bool ok = avformat_write_header(format, nullptr) >= 0 && write_subtitle_packet(format, stream) &&
                  av_write_trailer(format) >= 0;
  // Flushing pushes the tail of the AVIO buffer into the Sink before its bytes are copied out.
  // Clearing pb keeps the format context from pointing at the I/O that the Output destructor
  // frees.
  avio_flush(output.io);
  format->pb = nullptr;
  if (!ok) {
    ADD_FAILURE() << "writing the subtitle file failed";
    return {};
  }
  return output.sink.bytes;
}

// Steps run in a fixed order. The encoder is opened first. The streams are added and the audio
// stream's parameters are copied from the opened codec. Only then is the header written, because
// avformat_write_header needs every stream in place. The optional subtitle packet, every audio
// frame, the encoder's flushed tail and the trailer follow.
std::string encode_container(const char* muxer, const char* encoder_name, std::uint32_t rate, int channels,
                             std::span<const float> interleaved, bool subtitle_track) {
  const AVCodec* encoder = avcodec_find_encoder_by_name(encoder_name);
  if (encoder == nullptr) {
    ADD_FAILURE() << "no encoder " << encoder_name;
    return {};
  }
  AVFormatContext* format = nullptr;
  if (avformat_alloc_output_context2(&format, nullptr, muxer, nullptr) < 0) {
    ADD_FAILURE() << "no muxer " << muxer;
    return {};
  }
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> format_owner(format, avformat_free_context);
  // Experimental compliance on both muxer and codec lets FFmpeg accept encoders or
  // codec-in-container mappings it marks experimental.
  format->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
  AVCodecContext* codec = avcodec_alloc_context3(encoder);
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> codec_owner(codec, [](AVCodecContext* c) { avcodec_free_context(&c); });
  codec->sample_rate = static_cast<int>(rate);
  av_channel_layout_default(&codec->ch_layout, channels);
  // An encoder that lists formats gets its first one; one that lists none falls back to signed
  // 16-bit. fill_frame handles only S16, S32, FLT and U8, packed or planar.
  codec->sample_fmt = encoder->sample_fmts != nullptr ? encoder->sample_fmts[0] : AV_SAMPLE_FMT_S16;
  codec->time_base = AVRational{1, static_cast<int>(rate)};
  codec->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
  if (std::strcmp(encoder_name, "aac") == 0 || std::strcmp(encoder_name, "libvorbis") == 0 ||
      std::strcmp(encoder_name, "libmp3lame") == 0) {
    // These rate-controlled encoders get a fixed 96 kb/s.
    codec->bit_rate = 96000;
  }
  // Muxers such as MP4 and Matroska store codec setup in their header, so the encoder must emit it
  // as extradata rather than in-band.
  if ((format->oformat->flags & AVFMT_GLOBALHEADER) != 0) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(codec, encoder, nullptr) < 0) {
    ADD_FAILURE() << "cannot open encoder " << encoder_name;
    return {};
  }
  AVStream* subtitles = subtitle_track ? add_subtitle_stream(format) : nullptr;
  AVStream* stream = avformat_new_stream(format, nullptr);
  // The copied parameters come from the opened codec, so they include its frame size and
  // extradata.
  avcodec_parameters_from_context(stream->codecpar, codec);
  stream->time_base = codec->time_base;

  Output output;
  output.attach(format);
  bool ok = avformat_write_header(format, nullptr) >= 0;
  ok = ok && (subtitles == nullptr || write_subtitle_packet(format, subtitles));

  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // Counts frames rather than floats; a trailing partial frame of interleaved values is ignored.
  const std::size_t total = interleaved.size() / static_cast<std::size_t>(channels);
  // A frame_size of 0 means the encoder takes any length, as PCM does; 1024 is then just a chunk
  // size. With 5000 frames this sends four chunks of 1024 and one of 904.
  const int frame_size = codec->frame_size > 0 ? codec->frame_size : 1024;
  for (std::size_t first = 0; ok && first < total; first += static_cast<std::size_t>(frame_size)) {
    const int count = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(frame_size), total - first));
    // Fixed-size encoders take a short last frame only when they say so.
    frame->nb_samples = count;
    frame->format = codec->sample_fmt;
    frame->sample_rate = codec->sample_rate;
    av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout);
    // Fresh buffers each round, because av_frame_unref below released the previous ones.
    ok = av_frame_get_buffer(frame, 0) >= 0;
    if (!ok) break;
    fill_frame(frame, interleaved, first, channels);
    // The codec time base is 1/rate, so the index of the first sample is the timestamp.
    frame->pts = static_cast<std::int64_t>(first);
    ok = avcodec_send_frame(codec, frame) >= 0 && drain(codec, format, stream, packet);
    av_frame_unref(frame);
  }
  // A null frame starts draining; drain then writes the delayed packets and stops at EOF.
  ok = ok && avcodec_send_frame(codec, nullptr) >= 0 && drain(codec, format, stream, packet);
  ok = ok && av_write_trailer(format) >= 0;
  av_frame_free(&frame);
  av_packet_free(&packet);
  // Same flush-then-detach as in subtitle_only_matroska, done before the Sink is read.
  avio_flush(output.io);
  format->pb = nullptr;
  if (!ok) {
    ADD_FAILURE() << "encoding " << muxer << "/" << encoder_name << " failed";
    return {};
  }
  return output.sink.bytes;
}

// A byte view over the string's storage, valid only while the string lives unchanged.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string read_data_file(const std::string& name) {
  // DRUVO_SOURCE_DIR is a build-time macro naming the source tree.
  const std::string path = std::string(DRUVO_SOURCE_DIR) + "/tests/cpp/media/data/" + name;
  std::ifstream in(path, std::ios::binary);
  // EXPECT rather than ASSERT: a missing file fails the test but still returns, yielding an empty
  // string.
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Reads whitespace-separated numbers: rows and cols first, then rows·cols values in row-major
// order. Matrix::at indexes them as r·cols+c. A short or malformed file sets the stream's fail
// bit, which fails the test.
Matrix read_matrix(const std::string& name) {
  std::istringstream in(read_data_file(name));
  Matrix m;
  in >> m.rows >> m.cols;
  m.values.resize(m.rows * m.cols);
  for (double& v : m.values) in >> v;
  EXPECT_FALSE(in.fail()) << name;
  return m;
}

std::vector<float> floats_of(const torch::Tensor& t) {
  // Made contiguous first so the raw copy comes out in row-major order.
  torch::Tensor c = torch::compat::contiguous(t);
  EXPECT_EQ(torch::compat::kind(c), torch::Kind::Float);
  const auto n = static_cast<std::size_t>(torch::compat::numel(c));
  std::vector<float> out(n);
  // The destination is a byte view of the vector at four bytes per float32 element, and n elements
  // are requested.
  auto copied = torch::compat::f_copy_data_u8(c, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()), n * 4), n);
  EXPECT_TRUE(copied.has_value());
  return out;
}

std::vector<std::uint8_t> bytes_of_tensor(const torch::Tensor& t) {
  torch::Tensor c = torch::compat::contiguous(t);
  const auto n = static_cast<std::size_t>(torch::compat::numel(c));
  // Sized at one byte per element.
  std::vector<std::uint8_t> out(n);
  torch::compat::copy_data(c, std::span<std::uint8_t>(out), n);
  return out;
}

// Records its arguments in mutable fields, so a const call can still be observed. It then ignores
// the input and answers with out_count_ samples of the ramp i%100/200: 0, 0.005, up to 0.495, then
// 0 again.
std::expected<std::vector<float>, AudioEncodeError> RecordingResampler::resample(std::span<const float> samples,
                                                                                std::uint32_t orig_sr,
                                                                                std::int64_t target_sr,
                                                                                std::string_view name_hint) const {
  ++calls;
  last_count = samples.size();
  last_orig = orig_sr;
  last_target = target_sr;
  last_name = std::string(name_hint);
  std::vector<float> out(out_count_);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(i % 100) / 200.0F;
  return out;
}

std::expected<std::vector<float>, AudioEncodeError> LinearResampler::resample(std::span<const float> samples,
                                                                             std::uint32_t orig_sr,
                                                                             std::int64_t target_sr,
                                                                             std::string_view) const {
  // The output length comes from resampled_length, and output sample i reads the input at position
  // i·orig/target. From 22050 to 16000 Hz the step is 1.378125, so sample 1 blends inputs 1 and 2,
  // with weight 0.378125 on input 2. Positions past the last input repeat it through the clamps.
  std::vector<float> out(resampled_length(samples.size(), orig_sr, target_sr));
  const double step = static_cast<double>(orig_sr) / static_cast<double>(target_sr);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double at = static_cast<double>(i) * step;
    const auto left = std::min(static_cast<std::size_t>(at), samples.size() - 1);
    const std::size_t right = std::min(left + 1, samples.size() - 1);
    const double frac = at - static_cast<double>(left);
    out[i] = static_cast<float>(samples[left] * (1.0 - frac) + samples[right] * frac);
  }
  return out;
}

std::expected<std::vector<float>, AudioEncodeError> FixedResampler::resample(std::span<const float> samples,
                                                                            std::uint32_t orig_sr,
                                                                            std::int64_t target_sr,
                                                                            std::string_view) const {
  // EXPECT checks mark the test failed on a mismatched call but still return the stored output.
  EXPECT_EQ(samples.size(), in_count_);
  EXPECT_EQ(orig_sr, orig_sr_);
  EXPECT_EQ(target_sr, target_sr_);
  return output_;
}

}  // namespace druvo::media::testing
