/*
 * Tests decode_audio, load_audio and resampled_length against inputs built by the fixtures. The
 * decode tests cover the WAV sample-format table and down-mixing, refused sample formats,
 * containers and codecs, and probe and frame-count errors. They also cover exact round trips
 * through lossless formats, approximate ones through lossy encoders, skipping of non-audio tracks,
 * the sample limit, and random mutation of valid files. The load tests check when the resampler is
 * called and with what arguments, how its failures and the process-wide installed resampler
 * behave, and that an upsampled length is bounded before resampling.
 */
#include "media/audio_io.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "audio_fixtures.h"

namespace druvo::media {
namespace {

using testing::bytes_of;
using testing::encode_container;
using testing::pcm16_wav;
using testing::sine;
using testing::WavSpec;

// Writes each value's two's-complement bits as width little-endian bytes. -32768 at width 2 gives
// 0x00 0x80; 0x40000000 at width 4 gives 0x00 0x00 0x00 0x40.
std::string le_bytes(std::initializer_list<std::int64_t> values, int width) {
  std::string out;
  for (std::int64_t v : values) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF));
  }
  return out;
}

std::string float_bytes(std::initializer_list<float> values) {
  std::string out;
  // Copies each float's bytes in the host's own byte order.
  for (float v : values) out.append(reinterpret_cast<const char*>(&v), sizeof v);
  return out;
}

std::string double_bytes(std::initializer_list<double> values) {
  std::string out;
  for (double v : values) out.append(reinterpret_cast<const char*>(&v), sizeof v);
  return out;
}

std::vector<std::int16_t> to_int16(const std::vector<float>& x) {
  std::vector<std::int16_t> out(x.size());
  // Scales by 32767 and rounds half to even under the default mode: 0.5 gives 16383.5, rounded to
  // 16384.
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = static_cast<std::int16_t>(std::lrint(x[i] * 32767.0F));
  return out;
}

double rms(std::span<const float> x) {
  double sum = 0;
  for (float v : x) sum += static_cast<double>(v) * v;
  // Empty input gives 0 rather than dividing by zero. A long sine of amplitude 0.5 gives about
  // 0.354.
  return x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
}

// sample_rate keeps WavSpec's default of 16000, which the table below expects back.
WavSpec spec(std::uint16_t format_tag, std::uint16_t channels, std::uint16_t bits, std::string data) {
  WavSpec out;
  out.format_tag = format_tag;
  out.channels = channels;
  out.bits_per_sample = bits;
  out.data = std::move(data);
  return out;
}

TEST(DecodeAudio, PcmWavConversionTable) {
  struct Case {
    const char* name;
    WavSpec spec;
    std::vector<float> expected;
  };
  // Integer PCM is divided by 2^(bits-1), with 8-bit first shifted down by 128, and channels are
  // averaged per frame. Stereo 16384,0 gives 0.25 per frame, u8 255 gives 127/128, and s32 1 gives
  // 2^-31. Float data passes through unclamped (-3.5 survives) and 64-bit floats are narrowed.
  const std::vector<Case> cases = {
      {"s16 mono", spec(1, 1, 16, le_bytes({16384, -32768, 32767, 0}, 2)), {0.5F, -1.0F, 32767.0F / 32768.0F, 0.0F}},
      {"s16 stereo", spec(1, 2, 16, le_bytes({16384, 0, 16384, 0}, 2)), {0.25F, 0.25F}},
      {"s16 stereo opposite", spec(1, 2, 16, le_bytes({-16384, 16384}, 2)), {0.0F}},
      {"u8", spec(1, 1, 8, le_bytes({128, 0, 255}, 1)), {0.0F, -1.0F, 127.0F / 128.0F}},
      {"s32", spec(1, 1, 32, le_bytes({0x40000000, -0x80000000LL, 1}, 4)),
       {0.5F, -1.0F, static_cast<float>(0x1p-31)}},
      {"f32", spec(3, 1, 32, float_bytes({0.125F, -3.5F, 1e-30F})), {0.125F, -3.5F, 1e-30F}},
      {"f64 narrowed", spec(3, 1, 64, double_bytes({0.1, -2.0})), {static_cast<float>(0.1), -2.0F}},
      {"three channels", spec(1, 3, 16, le_bytes({16384, 16384, 16384, 3, 0, 0}, 2)),
       // summed in 32-bit floats, then divided by 3
       {(0.5F + 0.5F + 0.5F) / 3.0F, (3.0F * 0x1p-15F) / 3.0F}},
  };
  for (const auto& c : cases) {
    auto decoded = decode_audio(bytes_of(testing::wav_bytes(c.spec)));
    ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().message;
    EXPECT_EQ(decoded->sample_rate, 16000U) << c.name;
    // Compared exactly, so any change in rounding or mixing order shows up here.
    EXPECT_EQ(decoded->samples, c.expected) << c.name;
  }
}

TEST(DecodeAudio, RefusedSampleFormats) {
  // 24-bit PCM is refused in both mono and stereo, although 8, 16 and 32 bits decode in the table
  // above.
  const WavSpec cases[] = {
      spec(1, 1, 24, le_bytes({1, 2, 3}, 3)),  // signed 24-bit PCM
      spec(1, 2, 24, le_bytes({1, 2}, 3)),
  };
  for (const auto& spec : cases) {
    auto decoded = decode_audio(bytes_of(testing::wav_bytes(spec)));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message, "Unsupported audio sample format");
  }
}

TEST(DecodeAudio, ALongTwentyFourBitFileFailsWholeEvenAfterGoodPackets) {
  // 40000 zero samples of three bytes each, enough for many packets; the error must still replace
  // the whole result, not return a decoded prefix.
  std::string data(3 * 40000, '\0');
  auto decoded = decode_audio(bytes_of(testing::wav_bytes(spec(1, 1, 24, data))));
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message, "Unsupported audio sample format");
}

TEST(DecodeAudio, FrameCountMustMatchTheHeader) {
  // The data chunk claims 1000 samples but holds 10.
  WavSpec truncated = spec(1, 1, 16, le_bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 2));
  // 2000 bytes at two bytes per mono sample claim 1000 frames while ten are present. The RIFF size
  // still counts the real data.
  truncated.declared_data_size = 2000;
  auto decoded = decode_audio(bytes_of(testing::wav_bytes(truncated)));
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message,
            "Frame count mismatch: expected 1000 frames from metadata, but decoded 10 frames. Likely packet drops.");
}

TEST(DecodeAudio, NotAudioIsAProbeError) {
  // Plain text, three bytes, a RIFF/WAVE header with no chunks, and empty input all fail at
  // probing.
  for (const std::string& bytes : {std::string("hello, this is not audio at all"), std::string(3, '\x01'),
                                  std::string("RIFF\x04\x00\x00\x00WAVE", 12), std::string()}) {
    auto decoded = decode_audio(bytes_of(bytes));
    ASSERT_FALSE(decoded.has_value()) << bytes;
    EXPECT_TRUE(decoded.error().message.starts_with("Probe error: ")) << decoded.error().message;
  }
}

TEST(DecodeAudio, ContainersOutsideTheListAreRefused) {
  const std::vector<float> x = sine(440, 0.5, 1600, 16000);
  // AIFF is valid FFmpeg output but not a container the decoder accepts; the error names it.
  const std::string aiff = encode_container("aiff", "pcm_s16be", 16000, 1, x);
  ASSERT_FALSE(aiff.empty());
  auto decoded = decode_audio(bytes_of(aiff));
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message, "Probe error: unsupported container format aiff");
}

TEST(DecodeAudio, CodecsOutsideTheListAreRefused) {
  const std::vector<float> x = sine(440, 0.5, 4800, 48000);
  // Opus in Ogg pairs an accepted container with a codec the decoder refuses.
  const std::string opus = encode_container("ogg", "libopus", 48000, 1, x);
  ASSERT_FALSE(opus.empty());
  auto decoded = decode_audio(bytes_of(opus));
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message, "Decoder error: unsupported codec opus");
}

TEST(DecodeAudio, LosslessContainersDecodeExactly) {
  // 16-bit values survive FLAC and PCM exactly.
  std::vector<float> x = sine(440, 0.5, 5000, 16000);
  // Rounding to a multiple of 1/32768 makes every value exact in 16-bit PCM; with amplitude 0.5
  // the largest is 16384/32768.
  for (float& v : x) v = std::round(v * 32768.0F) / 32768.0F;
  std::vector<float> stereo;
  // The right channel is silent, so the down-mixed stereo result is exactly half of x.
  for (float v : x) {
    stereo.push_back(v);
    stereo.push_back(0.0F);
  }
  struct Case {
    const char* muxer;
    const char* encoder;
    int channels;
  };
  const Case cases[] = {
      {"flac", "flac", 1}, {"ogg", "flac", 1}, {"matroska", "flac", 1}, {"matroska", "pcm_s16le", 1},
      {"mp4", "flac", 1},  {"wav", "pcm_s16le", 2}, {"ogg", "flac", 2}, {"matroska", "pcm_s16le", 2},
  };
  for (const auto& c : cases) {
    const std::string bytes = encode_container(c.muxer, c.encoder, 16000, c.channels, c.channels == 1 ? x : stereo);
    ASSERT_FALSE(bytes.empty()) << c.muxer << "/" << c.encoder;
    auto decoded = decode_audio(bytes_of(bytes));
    ASSERT_TRUE(decoded.has_value()) << c.muxer << "/" << c.encoder << ": " << decoded.error().message;
    EXPECT_EQ(decoded->sample_rate, 16000U);
    ASSERT_EQ(decoded->samples.size(), x.size()) << c.muxer << "/" << c.encoder;
    for (std::size_t i = 0; i < x.size(); ++i) {
      // Halving a float is exact, so equality holds for stereo too.
      ASSERT_EQ(decoded->samples[i], c.channels == 1 ? x[i] : x[i] / 2.0F) << c.muxer << "/" << c.encoder << " " << i;
    }
  }
}

TEST(DecodeAudio, PacketsOfOtherTracksAreSkipped) {
  std::vector<float> x = sine(440, 0.5, 3000, 16000);
  for (float& v : x) v = std::round(v * 32768.0F) / 32768.0F;
  // The subtitle track is stream 0 and carries one packet, so the decoder must pick the audio
  // track and skip that packet.
  const std::string bytes = encode_container("matroska", "flac", 16000, 1, x, /*subtitle_track=*/true);
  ASSERT_FALSE(bytes.empty());
  auto decoded = decode_audio(bytes_of(bytes));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(decoded->samples, x);
}

TEST(DecodeAudio, AFileWithoutAudioHasNoDefaultTrack) {
  const std::string bytes = testing::subtitle_only_matroska();
  ASSERT_FALSE(bytes.empty());
  auto decoded = decode_audio(bytes_of(bytes));
  ASSERT_FALSE(decoded.has_value());
  // With no audio stream there is no track to choose.
  EXPECT_EQ(decoded.error().message, "No default audio track");
}

TEST(DecodeAudio, FlacStatesItsTotal) {
  // The STREAMINFO total (36 bits from the low nibble of byte 13 of the block, which
  // starts at offset 8) is compared with what the frames decode to.
  const std::vector<float> x = sine(440, 0.5, 40000, 16000);
  std::string flac = encode_container("flac", "flac", 16000, 1, x);
  ASSERT_GT(flac.size(), 26U);
  ASSERT_EQ(flac.substr(0, 4), "fLaC");
  auto whole = decode_audio(bytes_of(flac));
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  EXPECT_EQ(whole->samples.size(), 40000U);
  const std::uint64_t claimed = 50000;
  // 50000 is below 2^32, so the top nibble of the 36-bit total becomes 0. Bytes 22 to 25 then take
  // 50000 big-endian: 0x00 0x00 0xC3 0x50.
  flac[21] = static_cast<char>((static_cast<unsigned char>(flac[21]) & 0xF0) | ((claimed >> 32) & 0x0F));
  for (int i = 0; i < 4; ++i) flac[22 + i] = static_cast<char>((claimed >> (24 - 8 * i)) & 0xFF);
  auto claims_more = decode_audio(bytes_of(flac));
  ASSERT_FALSE(claims_more.has_value());
  EXPECT_EQ(claims_more.error().message,
            "Frame count mismatch: expected 50000 frames from metadata, but decoded 40000 frames. Likely packet drops.");
}

TEST(DecodeAudio, LossyContainersDecodeTheSignal) {
  struct Case {
    const char* muxer;
    const char* encoder;
    std::uint32_t rate;
  };
  const Case cases[] = {
      {"mp4", "aac", 16000}, {"matroska", "aac", 22050}, {"ogg", "libvorbis", 16000},
      {"mp3", "libmp3lame", 16000}, {"matroska", "libmp3lame", 24000}, {"wav", "adpcm_ima_wav", 16000},
  };
  for (const auto& c : cases) {
    // rate samples at rate Hz make one second, whatever the rate.
    const std::vector<float> x = sine(440, 0.5, c.rate, c.rate);  // one second
    const std::string bytes = encode_container(c.muxer, c.encoder, c.rate, 1, x);
    ASSERT_FALSE(bytes.empty()) << c.muxer << "/" << c.encoder;
    auto decoded = decode_audio(bytes_of(bytes));
    ASSERT_TRUE(decoded.has_value()) << c.muxer << "/" << c.encoder << ": " << decoded.error().message;
    EXPECT_EQ(decoded->sample_rate, c.rate) << c.muxer << "/" << c.encoder;
    // Codec delay and padding may add up to two codec frames around the signal.
    EXPECT_NEAR(static_cast<double>(decoded->samples.size()), static_cast<double>(x.size()), 2.0 * 1152)
        << c.muxer << "/" << c.encoder;
    // An RMS tolerance of 0.05, against about 0.354, checks that the signal survives the lossy
    // round trip without comparing individual samples.
    EXPECT_NEAR(rms(decoded->samples), rms(x), 0.05) << c.muxer << "/" << c.encoder;
  }
}

TEST(DecodeAudio, TheNameHintNeverDecidesTheFormat) {
  const std::vector<float> x = sine(440, 0.5, 1600, 16000);
  const std::string flac = encode_container("flac", "flac", 16000, 1, x);
  // Hints naming other formats, having no extension, or empty all decode the FLAC bytes alike, so
  // probing goes by content only.
  for (std::string_view hint : {"input.wav", "input.mp3", "noextension", ""}) {
    auto decoded = decode_audio(bytes_of(flac), hint);
    ASSERT_TRUE(decoded.has_value()) << hint << ": " << decoded.error().message;
    EXPECT_EQ(decoded->samples.size(), x.size());
  }
}

TEST(DecodeAudio, TheSampleLimitBoundsDecoding) {
  const std::vector<std::int16_t> x(5000, 100);
  const std::string wav = pcm16_wav(16000, 1, x);
  // 5000 samples exceed a limit of 4096; the second call shows that a limit equal to the length is
  // accepted.
  auto decoded = decode_audio(bytes_of(wav), kAudioNameHint, DecodeLimits{4096});
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message, "audio is longer than the limit of 4096 samples");
  EXPECT_TRUE(decode_audio(bytes_of(wav), kAudioNameHint, DecodeLimits{5000}).has_value());
}

TEST(DecodeAudio, HostileBytesEndInAResultOrAnError) {
  // Mutations of valid files of every container: decoding returns (a value or an error)
  // without crashing and within the sample limit.
  const std::vector<float> x = sine(300, 0.5, 4000, 16000);
  const std::vector<std::string> seeds = {
      pcm16_wav(16000, 2, to_int16(x)),
      encode_container("ogg", "flac", 16000, 1, x),
      encode_container("ogg", "libvorbis", 16000, 1, x),
      encode_container("matroska", "aac", 16000, 1, x),
      encode_container("mp4", "aac", 16000, 1, x),
      encode_container("mp3", "libmp3lame", 16000, 1, x),
      encode_container("flac", "flac", 16000, 1, x),
      encode_container("wav", "adpcm_ima_wav", 16000, 1, x),
  };
  // A fixed seed keeps the mutations, and so any failure, reproducible.
  std::mt19937 rng(12345);
  int decoded_count = 0;
  for (const std::string& seed : seeds) {
    ASSERT_FALSE(seed.empty());
    for (int round = 0; round < 60; ++round) {
      std::string bytes = seed;
      // One to eight edits per round, over 60 rounds for each of the eight seeds: 480 decodes in
      // all.
      const int edits = 1 + static_cast<int>(rng() % 8);
      for (int e = 0; e < edits; ++e) {
        const std::size_t at = rng() % bytes.size();
        switch (rng() % 4) {
          case 0: bytes[at] = static_cast<char>(rng()); break;
          case 1: bytes[at] = static_cast<char>(0xFF); break;
          // Truncation keeps at least one byte, so the next rng() % bytes.size() never divides by
          // zero.
          case 2: bytes.resize(std::max<std::size_t>(at, 1)); break;
          // Inserts a run of 1 to 16 copies of one random byte.
          default: bytes.insert(at, std::string(1 + rng() % 16, static_cast<char>(rng()))); break;
        }
      }
      // 1 << 20 is 1048576 samples.
      auto decoded = decode_audio(bytes_of(bytes), kAudioNameHint, DecodeLimits{1 << 20});
      if (decoded) {
        ++decoded_count;
        EXPECT_LE(decoded->samples.size(), 1U << 20);
      } else {
        EXPECT_FALSE(decoded.error().message.empty());
      }
    }
  }
  // At least one mutant must still decode, so the test cannot pass by rejecting everything.
  EXPECT_GT(decoded_count, 0);
}

TEST(LoadAudio, EmptyBytesGiveNoSamplesAndCallNothing) {
  testing::RecordingResampler resampler(10);
  // An empty span returns an empty vector without decoding or resampling.
  auto loaded = load_audio({}, 16000, &resampler);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->empty());
  EXPECT_EQ(resampler.calls, 0);
}

TEST(LoadAudio, AudioAtTheTargetRateSkipsTheResampler) {
  testing::RecordingResampler resampler(10);
  const std::int16_t x[] = {16384, -16384, 8192};
  auto loaded = load_audio(bytes_of(pcm16_wav(16000, 1, x)), 16000, &resampler);
  ASSERT_TRUE(loaded.has_value());
  // Samples are divided by 32768, so 16384 gives 0.5 and 8192 gives 0.25. They come back
  // unresampled because the rate already matches.
  EXPECT_EQ(*loaded, (std::vector<float>{0.5F, -0.5F, 0.25F}));
  EXPECT_EQ(resampler.calls, 0);
}

TEST(LoadAudio, OtherRatesGoThroughTheResampler) {
  testing::RecordingResampler resampler(7);
  const std::vector<std::int16_t> x(2205, 1000);
  // 2205 samples at 22050 Hz is 0.1 s. The resampler's answer is returned as is, so its length of
  // 7 comes through. The default name hint reaches the resampler as input.wav.
  auto loaded = load_audio(bytes_of(pcm16_wav(22050, 1, x)), 16000, &resampler);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->size(), 7U);
  EXPECT_EQ(resampler.calls, 1);
  EXPECT_EQ(resampler.last_count, 2205U);
  EXPECT_EQ(resampler.last_orig, 22050U);
  EXPECT_EQ(resampler.last_target, 16000);
  EXPECT_EQ(resampler.last_name, "input.wav");
}

TEST(LoadAudio, ResamplerFailuresPassThrough) {
  testing::FailingResampler failing;
  const std::vector<std::int16_t> x(441, 1000);
  // The resampler's error message comes back unchanged, already prefixed by resample_failure.
  auto loaded = load_audio(bytes_of(pcm16_wav(44100, 1, x)), 16000, &failing);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message,
            "librosa.resample failed for input.wav: ModuleNotFoundError: No module named 'librosa'");
}

TEST(LoadAudio, TheInstalledResamplerServesCallsWithoutOne) {
  const std::vector<std::int16_t> x(441, 1000);
  const std::string wav = pcm16_wav(44100, 1, x);
  // Clears the process-wide resampler, so a call that names none fails with the message below.
  install_resampler(nullptr);
  auto none = load_audio(bytes_of(wav), 16000);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "audio at 44100 Hz needs resampling to 16000 Hz, but no resampler is installed");

  auto recording = std::make_shared<testing::RecordingResampler>(3);
  install_resampler(recording);
  auto loaded = load_audio(bytes_of(wav), 16000);
  // Uninstalled before the assertions, so a failing check cannot leave the recording resampler
  // installed for later tests.
  install_resampler(nullptr);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->size(), 3U);
  EXPECT_EQ(recording->calls, 1);
}

TEST(LoadAudio, UpsamplingIsBoundedBeforeTheResamplerRuns) {
  // 8 samples at 1 Hz would become 128000 samples at 16 kHz.
  testing::RecordingResampler resampler(1);
  const std::int16_t x[] = {1, 2, 3, 4, 5, 6, 7, 8};
  // 8 samples at 1 Hz would become 8·16000 = 128000 at 16 kHz, above the limit of 100000, so the
  // resampler is never called.
  auto loaded = load_audio(bytes_of(pcm16_wav(1, 1, x)), 16000, &resampler, DecodeLimits{100000});
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message,
            "audio is longer than the limit of 100000 samples after resampling from 1 Hz to 16000 Hz");
  EXPECT_EQ(resampler.calls, 0);
}

TEST(ResampledLength, FollowsTheRatioRoundedUp) {
  struct Case {
    std::size_t count;
    std::uint32_t orig;
    std::size_t expected;
  };
  // Each expected value is ceil(count·16000/orig). 22051 gives 16000.73, rounded up to 16001, and
  // 4411 at 44100 gives 1600.36, so 1601. 7 at 48000 gives 2.33, so 3, and a single sample still
  // gives 1. 8001 at 8000 doubles to 16002.
  const Case cases[] = {{22050, 22050, 16000}, {22051, 22050, 16001}, {4411, 44100, 1601},
                        {1, 48000, 1},         {7, 48000, 3},         {8001, 8000, 16002}};
  for (const auto& c : cases) {
    EXPECT_EQ(resampled_length(c.count, c.orig, 16000), c.expected) << c.count << " @ " << c.orig;
  }
}

}  // namespace
}  // namespace druvo::media
