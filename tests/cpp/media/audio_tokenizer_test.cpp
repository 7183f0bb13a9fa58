/*
 * Tests that check how LocalAudioTokenizer and encode_audio_bytes turn audio into an [frames, 80]
 * uint8 dmel tensor, with token ids and loss weights alongside it. The audio arrives as a base64
 * data: URI or a local file, is resampled to the encoder rate and loudness-floored, and each test
 * checks the shape, the ids, the weights or the exact error text. The helpers build 16-bit mono
 * WAV tones, URIs and pointers. The fixture makes one temporary directory on first use and removes
 * it in TearDown. One test changes the process-wide resampler and sets it back to none before
 * asserting, so later tests do not see it.
 */
#include "media/audio_tokenizer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audio_fixtures.h"
#include "media/audio_dsp.h"
#include "support/fake_tokenizer.h"
#include "support/libtorch_loader.h"
#include "torch/concurrent_tensor.h"
#include "torch/ops.h"

namespace druvo::media {
namespace {

using testing::bytes_of;
using testing::pcm16_wav;
using tokenizers::TokenizerError;
namespace compat = torch::compat;

// Encodes bytes as standard base64 with '=' padding, turning each 3 input bytes into 4 characters.
// One leftover byte gives two characters and "==", and two leftover bytes give three characters
// and "=", so the output always has 4 * ceil(n / 3) characters.
std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Writing i + 2 < size rather than i < size - 2 avoids unsigned wraparound when the input is
  // shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // Casting each char to uint8_t first stops bytes with the high bit set from sign-extending
    // into the upper bits of v.
    const auto v = (static_cast<std::uint8_t>(bytes[i]) << 16) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                   static_cast<std::uint8_t>(bytes[i + 2]);
    // Emits the four 6-bit groups, most significant first, by shifting 18, 12, 6 and 0.
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // After the loop, rest is 0, 1 or 2.
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const auto v = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                   (rest == 2 ? static_cast<std::uint8_t>(bytes[i + 1]) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    // With one leftover byte only 8 bits of v are real, so the third character becomes padding.
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// One tone of `count` samples at `rate`, as a 16-bit mono WAV.
std::string tone_wav(std::size_t count, std::uint32_t rate = 16000, double amplitude = 0.3) {
  const std::vector<float> x = testing::sine(440, amplitude, count, rate);
  std::vector<std::int16_t> pcm(count);
  // Scales [-1, 1] floats to 16-bit PCM with round-to-nearest; the default amplitude of 0.3 keeps
  // every sample well inside the int16 range.
  for (std::size_t i = 0; i < count; ++i) pcm[i] = static_cast<std::int16_t>(std::lrint(x[i] * 32767.0F));
  return pcm16_wav(rate, 1, pcm);
}

// Tests override the metadata, for example with an upper-case BASE64 parameter, to check how the
// URI header is parsed.
std::string data_uri(const std::string& bytes, std::string_view metadata = "audio/wav;base64") {
  return fmt::format("data:{},{}", metadata, base64(bytes));
}

// The sample rate defaults to 16000; tests pass 0 to trigger the malformed-metadata error.
chat::AudioPointer pointer(std::string location, std::uint32_t sample_rate = 16000) {
  chat::AudioPointer p;
  p.location = std::move(location);
  p.sample_rate = sample_rate;
  return p;
}

class AudioTokenizerTest : public ::testing::Test {
 protected:
  // ensure_libtorch returns an empty string on success; the ASSERT stops the test before any
  // tensor work if loading failed.
  void SetUp() override { ASSERT_EQ(druvo::testing::ensure_libtorch(), ""); }

  // Creates the directory only on the first call, so all files of one test share it. If mkdtemp
  // fails, a failure is recorded and /tmp is used instead.
  std::string temp_file(const std::string& name, const std::string& contents) {
    if (dir_.empty()) {
      char pattern[] = "/tmp/druvo-media-XXXXXX";
      const char* made = mkdtemp(pattern);
      EXPECT_NE(made, nullptr);
      dir_ = made != nullptr ? made : "/tmp";
    }
    const std::string path = dir_ + "/" + name;
    // The temporary stream flushes and closes at the end of the statement, so the file is complete
    // before its path is returned.
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }
  // Removes the directory with everything made inside it, including the FIFO, socket, symlinks and
  // sparse file from OnlyRegularFilesAreRead.
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Knows the "audio" special token that tokenize resolves; TheAudioTokenIsLookedUpFirst uses a
  // tokenizer without it.
  const druvo::testing::FakeTokenizer tokenizer_{{"audio", "end_message"}};
  // Has its own LinearResampler, so the process-wide resampler that OtherRatesAreResampledFirst
  // changes does not affect it.
  const LocalAudioTokenizer v0_{v0_encoder_params(), std::make_shared<testing::LinearResampler>()};
  std::string dir_;
};

// Unset optionals print as None and set ones as Some(...). A default-constructed EncoderParams
// prints a floor of 0.0, while v0 prints 0.01.
TEST(EncoderParams, DebugTexts) {
  EXPECT_EQ(v0_encoder_params().debug(),
            "EncoderParams { sample_rate: 16000, window_size_multiplier: 2.0, n_fft: None, n_mels: 80, "
            "num_dmel_bins: 16, dmel_min_value: -7.0, dmel_max_value: 2.0, audio_token_duration_s: 0.05, "
            "audio_token_id: -1, audio_end_token_id: -1, input_audio_loss_weight: 0.0, expected_num_frames: None, "
            "audio_rms_norm_floor: 0.01 }");
  EncoderParams params;
  params.n_fft = 2048;
  params.expected_num_frames = 16000;
  // fmt() wraps the params debug text inside LocalAudioTokenizer { params: ... }.
  const std::string text = LocalAudioTokenizer(params).fmt();
  EXPECT_TRUE(text.starts_with("LocalAudioTokenizer { params: EncoderParams { sample_rate: 16000, "
                               "window_size_multiplier: 2.0, n_fft: Some(2048),"))
      << text;
  EXPECT_TRUE(text.ends_with("expected_num_frames: Some(16000), audio_rms_norm_floor: 0.0 } }")) << text;
}

// plain_f64 never uses exponent notation: 1e-7 and 1.5e20 are written out in full, integral values
// drop ".0", and -0 keeps its sign.
TEST(PlainNumbers, Table) {
  const std::pair<double, const char*> cases[] = {
      {16000, "16000"}, {0.05, "0.05"}, {2.0, "2"}, {-1, "-1"},    {0.0301, "0.0301"},
      {1e-7, "0.0000001"}, {1.5e20, "150000000000000000000"}, {-0.0, "-0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"}, {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(plain_f64(value), text);
  // plain_f32 prints the shortest text for the float, so 0.1F gives "0.1" rather than the digits
  // of its widened double.
  EXPECT_EQ(plain_f32(8000.0F), "8000");
  EXPECT_EQ(plain_f32(0.1F), "0.1");
}

// 16000 samples at 16 kHz with 0.05 s tokens gives a hop of 800 samples, so 16000 / 800 = 20
// frames of 80 mel bins.
TEST_F(AudioTokenizerTest, OneSecondGivesTwentyFrames) {
  const std::string wav = tone_wav(16000);
  auto span = v0_.tokenize(tokenizer_, pointer(data_uri(wav)));
  ASSERT_TRUE(span.has_value()) << span.error().to_text();
  EXPECT_EQ(span->target_audio_token, tokenizer_.special_id("audio"));
  EXPECT_EQ(span->dmel.size(), (std::vector<std::int64_t>{20, 80}));
  // Takes the tensor out of the concurrent wrapper so its dtype and layout can be checked.
  torch::Tensor dmel = span->dmel.lock_clone();
  EXPECT_EQ(compat::kind(dmel), torch::Kind::Uint8);
  EXPECT_TRUE(torch::is_contiguous(dmel).value());

  // The same audio as a file gives the same levels.
  auto from_file = v0_.tokenize(tokenizer_, pointer(temp_file("tone.wav", wav)));
  ASSERT_TRUE(from_file.has_value()) << from_file.error().to_text();
  // The file path and the data URI decode the same bytes, so the dmel tensors must match exactly.
  EXPECT_TRUE(span->dmel == from_file->dmel);
}

TEST_F(AudioTokenizerTest, EncodedAudioCarriesTokensAndWeights) {
  auto encoded = encode_audio_bytes(bytes_of(tone_wav(16000)), v0_encoder_params());
  ASSERT_TRUE(encoded.has_value()) << encoded.error().message;
  // 20 frames plus one end entry give 21 entries. In v0 both audio_token_id and audio_end_token_id
  // are -1 and the input loss weight is 0.
  EXPECT_EQ(encoded->token_ids, std::vector<std::int64_t>(21, -1));
  EXPECT_EQ(encoded->loss_weights, std::vector<float>(21, 0.0F));
  EXPECT_EQ(compat::kind(encoded->dmel_indices), torch::Kind::Int);
  EXPECT_EQ(compat::size(encoded->dmel_indices), (std::vector<std::int64_t>{20, 80}));
  EXPECT_EQ(compat::size(encoded->dmel_values), (std::vector<std::int64_t>{20, 80}));

  EncoderParams params = v0_encoder_params();
  params.audio_token_id = 5;
  params.audio_end_token_id = 6;
  params.input_audio_loss_weight = 0.5F;
  // 16160 / 800 = 20.2, rounded up to 21 frames of id 5 weighted 0.5, followed by the end id 6
  // weighted 0.
  auto longer = encode_audio_bytes(bytes_of(tone_wav(16160)), params);  // 1.01 s
  ASSERT_TRUE(longer.has_value());
  std::vector<std::int64_t> ids(21, 5);
  ids.push_back(6);
  std::vector<float> weights(21, 0.5F);
  weights.push_back(0.0F);
  EXPECT_EQ(longer->token_ids, ids);
  EXPECT_EQ(longer->loss_weights, weights);
}

// The special token is resolved before the location is examined, so a zero-rate data URI and an
// unsupported web address both fail with special_token_not_found rather than their own errors.
TEST_F(AudioTokenizerTest, TheAudioTokenIsLookedUpFirst) {
  const druvo::testing::FakeTokenizer without_audio({"end_message"});
  for (const std::string& location : {data_uri(tone_wav(10)), std::string("https://example.com/a.wav")}) {
    auto span = v0_.tokenize(without_audio, pointer(location, 0));
    ASSERT_FALSE(span.has_value());
    EXPECT_EQ(span.error(), TokenizerError::special_token_not_found("audio"));
  }
}

// Every location, payload or parameter failure comes back as an EncodingError whose payload is the
// encoder's message. prefix_only cases check only the start, because the rest comes from the
// decoder.
TEST_F(AudioTokenizerTest, FailuresAreEncodingErrorsWithTheEncoderMessage) {
  struct Case {
    const char* name;
    chat::AudioPointer audio;
    std::string message;
    bool prefix_only = false;
  };
  const std::string missing = "/nonexistent/druvo/audio.wav";
  // Data URIs appear as "data:<payload omitted>". A zero rate is reported even when the payload is
  // invalid. Without ";base64", "data:..." is read as a file path. The explicit lengths 12 and 71
  // keep the embedded NUL in the strings.
  const Case cases[] = {
      {"zero rate, inline", pointer(data_uri(tone_wav(10)), 0),
       "AudioPointer at data:<payload omitted> has sample_rate 0; the pointer metadata is malformed"},
      {"zero rate, data without base64", pointer("data:audio/wav,abc", 0),
       "AudioPointer at data:<payload omitted> has sample_rate 0; the pointer metadata is malformed"},
      {"zero rate, file", pointer("clip.wav", 0),
       "AudioPointer at clip.wav has sample_rate 0; the pointer metadata is malformed"},
      {"bad base64", pointer("data:audio/wav;base64,abc!"),
       "invalid base64 payload in audio data: URI: Invalid symbol 33, offset 3."},
      {"bad padding", pointer("data:audio/wav;base64,QQ"), "invalid base64 payload in audio data: URI: ", true},
      {"not audio, upper-case parameter", pointer(data_uri("not audio at all", "audio/wav;BASE64")),
       "Probe error: ", true},
      {"web address", pointer("https://example.com/a.wav"),
       "LocalAudioTokenizer only supports local file paths and base64 data: URIs, got https://example.com/a.wav"},
      {"file url", pointer("file:///tmp/a.wav"),
       "LocalAudioTokenizer only supports local file paths and base64 data: URIs, got file:///tmp/a.wav"},
      {"data without base64 is a path", pointer("data:audio/wav,abc"),
       "failed to read data:audio/wav,abc: No such file or directory (os error 2)"},
      {"missing file", pointer(missing), "failed to read " + missing + ": No such file or directory (os error 2)"},
      {"directory", pointer("/tmp"), "failed to read /tmp: the location is a directory, not a regular file"},
      {"NUL in path", pointer(std::string("/tmp/a\0b.wav", 12)),
       std::string("failed to read /tmp/a\0b.wav: file name contained an unexpected NUL byte", 71)},
      {"empty payload", pointer("data:audio/wav;base64,"),
       "log-mel computation failed: RuntimeError: audio holds no samples; at least one is needed"},
  };
  for (const auto& c : cases) {
    auto span = v0_.tokenize(tokenizer_, c.audio);
    ASSERT_FALSE(span.has_value()) << c.name;
    EXPECT_EQ(span.error().kind(), TokenizerError::Kind::EncodingError) << c.name;
    // Only these cases allow extra text after the expected start.
    if (c.prefix_only) {
      EXPECT_TRUE(span.error().payload().starts_with(c.message)) << c.name << ": " << span.error().payload();
    } else {
      EXPECT_EQ(span.error().payload(), c.message) << c.name;
    }
  }
}

// A zero-byte file is not rejected when read; it fails at the same log-mel step as an empty base64
// payload.
TEST_F(AudioTokenizerTest, EmptyFilesFailLikeEmptyPayloads) {
  auto span = v0_.tokenize(tokenizer_, pointer(temp_file("empty.wav", "")));
  ASSERT_FALSE(span.has_value());
  EXPECT_EQ(span.error().payload(),
            "log-mel computation failed: RuntimeError: audio holds no samples; at least one is needed");
}

// Runs `call` on another thread. Should it still wait after a few seconds (a reader that
// blocks on the FIFO at `fifo`), a writer comes and goes so that the call returns and the
// test fails instead of hanging.
template <typename Call>
auto without_waiting_on(const std::string& fifo, Call call) {
  // A std::async future blocks in get(), so without the writer fallback a reader stuck opening the
  // FIFO would hang the whole test.
  auto result = std::async(std::launch::async, call);
  if (result.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
    ADD_FAILURE() << "reading " << fifo << " waited for a writer";
    // A non-blocking write open succeeds only while a reader is waiting. Opening and closing it
    // lets the blocked open finish and the reader see end of file.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  return result.get();
}

// The first block device under /dev, if any.
std::string some_block_device() {
  std::error_code ec;
  // The error_code overload avoids an exception if /dev cannot be listed; the loop then runs zero
  // times and an empty string is returned.
  for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
    struct stat info {};
    // lstat does not follow symlinks, so a link to a block device is not picked.
    if (::lstat(entry.path().c_str(), &info) == 0 && S_ISBLK(info.st_mode)) return entry.path().string();
  }
  return {};
}

// Symlinks are followed before the type check, so the link to the FIFO is refused as a FIFO and
// the link to the WAV is read normally.
TEST_F(AudioTokenizerTest, OnlyRegularFilesAreRead) {
  const std::string wav = temp_file("tone.wav", tone_wav(16000));
  const std::string fifo = dir_ + "/pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const std::string fifo_link = dir_ + "/link-to-pipe.wav";
  const std::string wav_link = dir_ + "/link-to-tone.wav";
  ASSERT_EQ(::symlink(fifo.c_str(), fifo_link.c_str()), 0);
  ASSERT_EQ(::symlink(wav.c_str(), wav_link.c_str()), 0);
  const std::string folder = dir_ + "/folder.wav";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string socket_path = dir_ + "/socket.wav";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path has a fixed size, and the path plus its NUL must fit.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  // bind creates the socket file at socket_path, giving a socket entry to refuse.
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  // One byte over the limit, without writing it: a sparse file.
  const std::string huge = dir_ + "/huge.wav";
  {
    const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate sets the stated size without writing data, making the file one byte over
    // kMaxAudioFileBytes.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxAudioFileBytes + 1)), 0) << std::strerror(errno);
    ::close(fd);
  }

  struct Case {
    std::string location;
    std::string kind;  // empty: the location is read and encoded
  };
  std::vector<Case> cases = {
      {fifo, "a FIFO"},
      {fifo_link, "a FIFO"},
      {folder, "a directory"},
      {"/dev/zero", "a character device"},
      {socket_path, "a socket"},
      {wav_link, ""},
  };
  // Not every system has a block device under /dev, so this case is added only when one is found.
  if (const std::string device = some_block_device(); !device.empty()) cases.push_back({device, "a block device"});
  for (const auto& c : cases) {
    // Each call is guarded, because a reader that opens the FIFO before checking its type would
    // wait for a writer.
    auto span = without_waiting_on(fifo, [&] { return v0_.tokenize(tokenizer_, pointer(c.location)); });
    if (c.kind.empty()) {
      ASSERT_TRUE(span.has_value()) << c.location << ": " << span.error().to_text();
      EXPECT_EQ(span->dmel.size(), (std::vector<std::int64_t>{20, 80}));
      continue;
    }
    ASSERT_FALSE(span.has_value()) << c.location;
    EXPECT_EQ(span.error().kind(), TokenizerError::Kind::EncodingError);
    EXPECT_EQ(span.error().payload(),
              fmt::format("failed to read {}: the location is {}, not a regular file", c.location, c.kind));
  }
  ::close(sock);

  // The size limit is checked from the file's stated size, before anything is read.
  auto span = v0_.tokenize(tokenizer_, pointer(huge));
  ASSERT_FALSE(span.has_value());
  // The message shows kMaxAudioFileBytes as 1073741824.
  EXPECT_EQ(span.error().payload(),
            fmt::format("failed to read {}: the file is larger than the limit of 1073741824 bytes", huge));
}

// A file exactly at max_bytes is read whole, and one byte over fails. /proc files state a size of
// 0, so the same limit must hold while reading.
TEST_F(AudioTokenizerTest, TheLimitHoldsWhateverSizeAFileStates) {
  const std::string ten = temp_file("ten.bin", "0123456789");
  struct Case {
    std::string path;
    std::uint64_t max_bytes;
    std::string error;  // empty: read whole
  };
  // Files under /proc state a size of 0 and hold more: the limit is checked as they are read.
  const Case cases[] = {
      {ten, 10, ""},
      {ten, 9, "the file is larger than the limit of 9 bytes"},
      {"/proc/self/status", 10, "the file is larger than the limit of 10 bytes"},
      {"/proc/self/status", kMaxAudioFileBytes, ""},
  };
  for (const auto& c : cases) {
    auto contents = read_audio_file(c.path, c.max_bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(contents.has_value()) << c.path << ": " << contents.error();
      // /proc/self/status starts with its Name: line, which shows real content was read despite
      // the stated size of 0.
      EXPECT_TRUE(c.path == ten ? *contents == "0123456789" : contents->starts_with("Name:")) << c.path;
    } else {
      ASSERT_FALSE(contents.has_value()) << c.path << " " << c.max_bytes;
      EXPECT_EQ(contents.error(), c.error);
    }
  }
}

// Each case changes one field of v0. The hop is rate * duration and the window is hop *
// multiplier, and both must be whole within 1e-6. Examples: 16000 * 0.0301 = 481.6, and 800 *
// 2.0001 = 1600.08, so both fail. 0.05 + 1e-11 gives 800.00000016, which passes.
TEST_F(AudioTokenizerTest, ParameterChecks) {
  const std::string wav = tone_wav(1600);
  struct Case {
    const char* name;
    EncoderParams params;
    std::string message;  // empty: encodes
  };
  auto with = [](auto change) {
    EncoderParams p = v0_encoder_params();
    change(p);
    return p;
  };
  // A floor of -0.0 counts as non-negative. expected_num_frames passes at 1600, the WAV's sample
  // count, and fails at 1599.
  const Case cases[] = {
      {"481.6-sample hop", with([](EncoderParams& p) { p.audio_token_duration_s = 0.0301; }),
       "sample_rate 16000 Hz has no whole-sample framing at audio_token_duration_s 0.0301 with "
       "window_size_multiplier 2"},
      {"fractional window", with([](EncoderParams& p) { p.window_size_multiplier = 2.0001; }),
       "sample_rate 16000 Hz has no whole-sample framing at audio_token_duration_s 0.05 with "
       "window_size_multiplier 2.0001"},
      {"NaN duration", with([](EncoderParams& p) { p.audio_token_duration_s = std::nan(""); }),
       "sample_rate 16000 Hz has no whole-sample framing at audio_token_duration_s NaN with "
       "window_size_multiplier 2"},
      {"zero hop", with([](EncoderParams& p) { p.audio_token_duration_s = 0.0; }),
       "sample_rate 16000 Hz with audio_token_duration_s 0 and window_size_multiplier 2 gives a hop of 0 and a "
       "window of 0 samples; both must lie between 1 and 2147483647"},
      {"negative rate", with([](EncoderParams& p) { p.sample_rate = -16000; }),
       "sample_rate -16000 Hz with audio_token_duration_s 0.05 and window_size_multiplier 2 gives a hop of -800 "
       "and a window of -1600 samples; both must lie between 1 and 2147483647"},
      {"negative floor", with([](EncoderParams& p) { p.audio_rms_norm_floor = -1.0; }),
       "audio_rms_norm_floor must be finite and non-negative, got -1"},
      {"NaN floor", with([](EncoderParams& p) { p.audio_rms_norm_floor = std::nan(""); }),
       "audio_rms_norm_floor must be finite and non-negative, got NaN"},
      {"infinite floor",
       with([](EncoderParams& p) { p.audio_rms_norm_floor = std::numeric_limits<double>::infinity(); }),
       "audio_rms_norm_floor must be finite and non-negative, got inf"},
      {"negative zero floor", with([](EncoderParams& p) { p.audio_rms_norm_floor = -0.0; }), ""},
      {"frame count differs", with([](EncoderParams& p) { p.expected_num_frames = 1599; }),
       "expected_num_frames trim/pad compatibility is unavailable in the public encoder"},
      {"frame count equal", with([](EncoderParams& p) { p.expected_num_frames = 1600; }), ""},
      {"hop within 1e-6", with([](EncoderParams& p) { p.audio_token_duration_s = 0.05 + 1e-11; }), ""},
  };
  // An empty message means the parameters are accepted and the 1600-sample tone encodes.
  for (const auto& c : cases) {
    auto encoded = encode_audio_bytes(bytes_of(wav), c.params);
    if (c.message.empty()) {
      EXPECT_TRUE(encoded.has_value()) << c.name << ": " << encoded.error().message;
    } else {
      ASSERT_FALSE(encoded.has_value()) << c.name;
      EXPECT_EQ(encoded.error().message, c.message) << c.name;
    }
  }
  // The framing is checked before anything is decoded; the floor after.
  EncoderParams bad_framing = v0_encoder_params();
  bad_framing.audio_token_duration_s = 0.0301;
  // "not audio" would fail to probe, so a framing error here shows that framing is checked before
  // decoding; the floor case below fails at the probe, showing the floor is checked after it.
  auto framing_first = encode_audio_bytes(bytes_of(std::string("not audio")), bad_framing);
  ASSERT_FALSE(framing_first.has_value());
  EXPECT_TRUE(framing_first.error().message.starts_with("sample_rate 16000 Hz has no whole-sample framing"));
  EncoderParams bad_floor = v0_encoder_params();
  bad_floor.audio_rms_norm_floor = -1.0;
  auto decode_first = encode_audio_bytes(bytes_of(std::string("not audio")), bad_floor);
  ASSERT_FALSE(decode_first.has_value());
  EXPECT_TRUE(decode_first.error().message.starts_with("Probe error: "));
}

TEST_F(AudioTokenizerTest, TheFloorLiftsQuietAudioBeforeTheFeatures) {
  // RMS 0.001 lifted to 0.01 equals the same tone at ten times the level.
  const std::vector<float> quiet = testing::sine(440, 0.001 * std::sqrt(2.0), 3200, 16000);
  EncoderParams floored = v0_encoder_params();
  EncoderParams plain = v0_encoder_params();
  plain.audio_rms_norm_floor = 0.0;
  // Through the DSP entry points, to stay clear of 16-bit rounding.
  std::vector<float> lifted = quiet;
  // A floor of 0.01 above an RMS of 0.001 means a gain of 10.
  apply_loudness_floor(lifted, floored.audio_rms_norm_floor);
  double sum = 0;
  for (float v : lifted) sum += static_cast<double>(v) * v;
  EXPECT_NEAR(std::sqrt(sum / lifted.size()), 0.01, 1e-6);
  // Through the encoder: a quiet file and the floor against the loud file without it.
  auto quiet_file = encode_audio_bytes(bytes_of(tone_wav(3200, 16000, 0.002)), floored);
  auto loud_file = encode_audio_bytes(bytes_of(tone_wav(3200, 16000, 0.002)), plain);
  ASSERT_TRUE(quiet_file.has_value());
  ASSERT_TRUE(loud_file.has_value());
  const std::vector<float> lifted_values = testing::floats_of(quiet_file->dmel_values);
  const std::vector<float> plain_values = testing::floats_of(loud_file->dmel_values);
  // Lifting by a gain g raises every cell well above the magnitude floor by log10(g).
  double raised = 0;
  int counted = 0;
  for (std::size_t i = 0; i < plain_values.size(); ++i) {
    // Only cells above -3 in the unfloored output are averaged, keeping out cells too close to the
    // lower limit to show the gain.
    if (plain_values[i] > -3.0F) {
      raised += lifted_values[i] - plain_values[i];
      ++counted;
    }
  }
  ASSERT_GT(counted, 0);
  EXPECT_GT(raised / counted, 0.5);  // 0.002 / sqrt(2) RMS lifted to 0.01: about +0.85
}

TEST_F(AudioTokenizerTest, OtherRatesAreResampledFirst) {
  // 22050 Hz, 0.5 s: 11025 samples become ceil(11025 x 16000 / 22050) = 8000, 10 frames.
  auto span = v0_.tokenize(tokenizer_, pointer(data_uri(tone_wav(11025, 22050))));
  ASSERT_TRUE(span.has_value()) << span.error().to_text();
  EXPECT_EQ(span->dmel.size(), (std::vector<std::int64_t>{10, 80}));

  // Without a resampler of its own, the tokenizer uses the installed one.
  const LocalAudioTokenizer bare(v0_encoder_params());
  // install_resampler sets the process-wide resampler that a tokenizer without its own uses; null
  // means none.
  install_resampler(nullptr);
  auto none = bare.tokenize(tokenizer_, pointer(data_uri(tone_wav(11025, 22050))));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().payload(), "audio at 22050 Hz needs resampling to 16000 Hz, but no resampler is installed");
  install_resampler(std::make_shared<testing::FailingResampler>());
  auto failing = bare.tokenize(tokenizer_, pointer(data_uri(tone_wav(11025, 22050))));
  // Set back to none before the asserts, so a failing assert cannot leave the failing resampler
  // installed for later tests.
  install_resampler(nullptr);
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().payload(),
            "librosa.resample failed for input.wav: ModuleNotFoundError: No module named 'librosa'");
}

// Six threads each run four tokenizations of the same URI on the shared const tokenizer, and all
// 24 results must equal the reference.
TEST_F(AudioTokenizerTest, SharedBetweenThreads) {
  const std::string uri = data_uri(tone_wav(12345));
  auto reference = v0_.tokenize(tokenizer_, pointer(uri));
  ASSERT_TRUE(reference.has_value());
  std::vector<std::thread> threads;
  // Atomic, because the threads increment the counter at the same time.
  std::atomic<int> equal{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 4; ++round) {
        auto span = v0_.tokenize(tokenizer_, pointer(uri));
        // A failed tokenization is not counted, so any error leaves the total below 24.
        if (span && span->dmel == reference->dmel) ++equal;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(equal.load(), 24);
  // 12345 / 800 = 15.43, rounded up to 16 frames.
  EXPECT_EQ(reference->dmel.size(), (std::vector<std::int64_t>{16, 80}));  // ceil(12345 / 800)
}

}  // namespace
}  // namespace druvo::media
