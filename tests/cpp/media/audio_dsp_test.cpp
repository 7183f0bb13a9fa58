/*
 * Tests the audio feature path from samples to dmel features: the loudness floor, the mel
 * filterbank against a librosa reference file, the log-mel spectrogram against a numpy fixture,
 * quantisation into 16 levels, the refusal messages, and the caches of mel and Hann tables under
 * repeated and concurrent calls. Tests of pure float helpers use plain `TEST`, while any test that
 * builds a tensor goes through the `AudioDsp` fixture, whose `SetUp` makes sure libtorch is loaded
 * first. Reference numbers are read from data files, and log-mel results come out band-major while
 * the dmel tensors and fixture matrices are frame-major, so indexing differs between tests.
 */
#include "media/audio_dsp.h"

#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "audio_fixtures.h"
#include "media/audio_tokenizer.h"
#include "support/libtorch_loader.h"
#include "torch/ops.h"

namespace druvo::media {
namespace {

using testing::bytes_of;
using testing::floats_of;
using torch::Kind;
using torch::Tensor;
namespace compat = torch::compat;

class AudioDsp : public ::testing::Test {
 protected:
  // `ensure_libtorch` reports an error text, with "" meaning loaded; a failed `ASSERT` in `SetUp`
  // skips the test body.
  void SetUp() override { ASSERT_EQ(druvo::testing::ensure_libtorch(), ""); }
};

Tensor waveform(const std::vector<float>& x, std::vector<std::int64_t> shape = {}) {
  // With no shape given the tensor is 1-D; passing `{1, N}` or `{2, 2}` lets tests probe the
  // accepted and refused layouts over the same samples.
  if (shape.empty()) shape = {static_cast<std::int64_t>(x.size())};
  return compat::from_slice(std::span<const float>(x), shape).value();
}

Tensor doubles(const std::vector<double>& x) {
  // A Double tensor, used where quantisation is tested on exact level values that float32 could
  // not hold.
  const std::int64_t shape[] = {static_cast<std::int64_t>(x.size())};
  return compat::from_slice(std::span<const double>(x), shape).value();
}

std::vector<float> fixture_samples(const std::string& name) {
  auto decoded = decode_audio(bytes_of(testing::read_data_file(name)));
  // On a decode failure the test is marked failed and gets no samples, so later size checks fail
  // instead of reading garbage.
  EXPECT_TRUE(decoded.has_value());
  return decoded ? decoded->samples : std::vector<float>{};
}

// The defaults: 16 kHz, hop 800, window and FFT 1600, 80 bands, 16 levels in [-7, 2].
std::expected<DmelFeatures, AudioEncodeError> default_dmel(const Tensor& w) {
  // Positional order here is rate, FFT size, hop, window, mel bands, levels, lowest and highest
  // level; the refusal cases below change one of these at a time.
  return audio_to_dmel(w, 16000, 1600, 800, 1600, 80, 16, -7.0F, 2.0F);
}

TEST(LoudnessFloor, Table) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    double floor;
    float gain;  // expected factor per sample; 1 = unchanged
  };
  // For "quiet lifted" the RMS of ±0.001 is 0.001, so every sample is scaled by 0.01 / 0.001 ≈ 10;
  // an RMS equal to the floor, zero RMS, a zero floor or no samples all leave the signal
  // untouched, so silence never divides by zero.
  const Case cases[] = {
      {"quiet lifted", {0.001F, -0.001F, 0.001F, -0.001F}, 0.01, static_cast<float>(0.01 / static_cast<double>(0.001F))},
      {"louder kept", {0.02F, -0.02F}, 0.01, 1.0F},
      {"equal kept", {0.01F, -0.01F}, 0.01, 1.0F},
      {"silence kept", {0.0F, 0.0F, 0.0F}, 0.01, 1.0F},
      {"floor zero", {0.001F, -0.001F}, 0.0, 1.0F},
      {"no samples", {}, 0.01, 1.0F},
  };
  for (const auto& c : cases) {
    std::vector<float> x = c.samples;
    apply_loudness_floor(x, c.floor);
    for (std::size_t i = 0; i < x.size(); ++i) {
      // Exact equality, so each sample must be the original times the expected factor in float,
      // not merely close to it.
      EXPECT_EQ(x[i], c.samples[i] * c.gain) << c.name << " " << i;
    }
  }
  // The lifted signal has the floor as its RMS.
  std::vector<float> quiet = {0.003F, -0.001F, 0.002F, 0.0F, -0.0025F};
  apply_loudness_floor(quiet, 0.05);
  double sum = 0;
  for (float v : quiet) sum += static_cast<double>(v) * v;
  EXPECT_NEAR(std::sqrt(sum / 5.0), 0.05, 1e-8);
}

TEST(MelFilterbank, MatchesLibrosaSlaney) {
  const testing::Matrix reference = [] {
    // "bands bins", then "band bin weight" for each non-zero weight.
    std::istringstream in(testing::read_data_file("melbank.txt"));
    testing::Matrix m;
    in >> m.rows >> m.cols;
    // The file lists only non-zero weights, so every other cell of the dense 80 × 801 matrix stays
    // 0.
    m.values.assign(m.rows * m.cols, 0.0);
    std::size_t b = 0;
    std::size_t k = 0;
    double w = 0;
    while (in >> b >> k >> w) m.values[b * m.cols + k] = w;
    return m;
  }();
  ASSERT_EQ(reference.rows, 80U);
  // 801 bins is 1600 / 2 + 1, the one-sided spectrum of a 1600-point FFT.
  ASSERT_EQ(reference.cols, 801U);
  auto weights = mel_filterbank_weights(16000, 1600, 80, 0.0F, 8000.0F);
  ASSERT_TRUE(weights.has_value());
  ASSERT_EQ(weights->size(), 80U * 801U);
  std::size_t nonzero = 0;
  for (std::size_t b = 0; b < 80; ++b) {
    double row_sum = 0;
    for (std::size_t k = 0; k < 801; ++k) {
      const double expected = reference.at(b, k);
      const float got = (*weights)[b * 801 + k];
      row_sum += got;
      if (expected == 0.0) {
        // Weights that are zero in the reference must be exactly zero, so no band leaks outside
        // its triangle.
        EXPECT_EQ(got, 0.0F) << b << " " << k;
      } else {
        ++nonzero;
        // Relative tolerance of one part per million of the reference weight.
        EXPECT_NEAR(got, expected, 1e-6 * expected) << b << " " << k;
      }
    }
    // Area normalisation: each row sums to about 2 / (10 Hz per bin) / 2 = 0.1.
    EXPECT_NEAR(row_sum, 0.1, 0.012) << b;
  }
  // More than 800 non-zero cells, about ten per band, so the comparison cannot pass on an almost
  // empty matrix.
  EXPECT_GT(nonzero, 800U);
}

TEST(MelFilterbank, Refusals) {
  struct Case {
    std::int64_t sr, n_fft, n_mels;
    float fmin, fmax;
    const char* message;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Messages pin the formatting too: a whole float prints without a decimal point, and NaN and
  // infinity print as "NaN" and "inf".
  const Case cases[] = {
      {16000, 1600, 0, 0, 8000, "sr, n_fft, and n_mels must be positive, got sr=16000, n_fft=1600, n_mels=0"},
      {0, 1600, 80, 0, 8000, "sr, n_fft, and n_mels must be positive, got sr=0, n_fft=1600, n_mels=80"},
      {16000, -1, 80, 0, 8000, "sr, n_fft, and n_mels must be positive, got sr=16000, n_fft=-1, n_mels=80"},
      {16000, 1600, 80, 8000, 8000, "invalid mel frequency range: fmin=8000, fmax=8000"},
      {16000, 1600, 80, 100.5F, 20, "invalid mel frequency range: fmin=100.5, fmax=20"},
      {16000, 1600, 80, nan, 8000, "invalid mel frequency range: fmin=NaN, fmax=8000"},
      {16000, 1600, 80, 0, inf, "invalid mel frequency range: fmin=0, fmax=inf"},
  };
  for (const auto& c : cases) {
    auto weights = mel_filterbank_weights(c.sr, c.n_fft, c.n_mels, c.fmin, c.fmax);
    ASSERT_FALSE(weights.has_value()) << c.message;
    EXPECT_EQ(weights.error().message, c.message);
  }
}

TEST_F(AudioDsp, LogMelMatchesTheNumpyComputation) {
  const std::vector<float> x = fixture_samples("tone16k.wav");
  ASSERT_EQ(x.size(), 4801U);
  const testing::Matrix expected = testing::read_matrix("tone16k.logmel.txt");
  ASSERT_EQ(expected.rows, 7U);  // ceil(4801 / 800)
  auto log_mel = log_mel_spectrogram(waveform(x), 16000, 1600, 1600, 800, 0.0F, 8000.0F, 80);
  ASSERT_TRUE(log_mel.has_value()) << log_mel.error().message;
  // The log-mel result is [bands, frames], while the fixture rows are frames, hence `got[m * 7 +
  // t]` against `expected.at(t, m)`.
  EXPECT_EQ(compat::size(*log_mel), (std::vector<std::int64_t>{80, 7}));
  const std::vector<float> got = floats_of(*log_mel);
  for (std::size_t m = 0; m < 80; ++m) {
    for (std::size_t t = 0; t < 7; ++t) {
      EXPECT_NEAR(got[m * 7 + t], expected.at(t, m), 2e-4) << "band " << m << " frame " << t;
    }
  }
  // A [1, N] waveform gives the same.
  auto batched = log_mel_spectrogram(waveform(x, {1, 4801}), 16000, 1600, 1600, 800, 0.0F, 8000.0F, 80);
  ASSERT_TRUE(batched.has_value());
  EXPECT_EQ(floats_of(*batched), got);
}

// The level each value is nearest to, and whether it is far enough from a midpoint for
// float32 rounding not to matter.
std::pair<int, bool> nearest_level(double v) {
  // 16 levels across [-7, 2] are 0.6 apart; for example -5.8 gives position 2.0 and level 2, while
  // -6.7 gives position 0.5 and is flagged as too close to call.
  const double step = 9.0 / 15.0;
  const double c = std::clamp(v, -7.0, 2.0);
  const double position = (c + 7.0) / step;
  const int index = static_cast<int>(std::lround(position));
  // The flag is false within 0.001 of a half step, where float32 and double could round to
  // different levels.
  return {index, std::fabs(position - std::floor(position) - 0.5) > 1e-3};
}

TEST_F(AudioDsp, DmelIndicesAndValuesOfTheFixture) {
  const std::vector<float> x = fixture_samples("tone16k.wav");
  const testing::Matrix expected = testing::read_matrix("tone16k.logmel.txt");
  auto features = default_dmel(waveform(x));
  ASSERT_TRUE(features.has_value()) << features.error().message;
  EXPECT_EQ(compat::kind(features->indices), Kind::Uint8);
  EXPECT_EQ(compat::kind(features->values), Kind::Float);
  // Dmel output is frame-major [7, 80], the transpose of the log-mel layout above.
  EXPECT_EQ(compat::size(features->indices), (std::vector<std::int64_t>{7, 80}));
  EXPECT_EQ(compat::size(features->values), (std::vector<std::int64_t>{7, 80}));
  const std::vector<std::uint8_t> indices = testing::bytes_of_tensor(features->indices);
  const std::vector<float> values = floats_of(features->values);
  int checked = 0;
  for (std::size_t t = 0; t < 7; ++t) {
    for (std::size_t m = 0; m < 80; ++m) {
      const double reference = expected.at(t, m);
      // Values keep the unquantised log-mel, so they match the reference to the same 2e-4 as the
      // spectrogram test.
      EXPECT_NEAR(values[t * 80 + m], reference, 2e-4) << t << " " << m;
      const auto [level, clear] = nearest_level(reference);
      if (clear) {
        EXPECT_EQ(indices[t * 80 + m], level) << t << " " << m << " value " << reference;
        ++checked;
      }
    }
  }
  // Of the 560 cells at least 500 must have been clear enough to check, so the index check covers
  // most of the fixture.
  EXPECT_GT(checked, 500);
}

TEST_F(AudioDsp, FrameCountsFollowTheHop) {
  struct Case {
    std::size_t samples;
    std::int64_t frames;
  };
  // Frames are ceil(samples / 800): 800 samples give 1 frame, 801 give 2, and 16001 give 21.
  const Case cases[] = {{1, 1}, {799, 1}, {800, 1}, {801, 2}, {16000, 20}, {16001, 21}, {16799, 21}};
  for (const auto& c : cases) {
    const std::vector<float> x = testing::sine(440, 0.1, c.samples, 16000);
    auto features = default_dmel(waveform(x));
    ASSERT_TRUE(features.has_value()) << c.samples;
    EXPECT_EQ(compat::size(features->indices), (std::vector<std::int64_t>{c.frames, 80})) << c.samples;
  }
}

TEST_F(AudioDsp, SilenceSitsAtLevelTwo) {
  const std::vector<float> x(16000, 0.0F);
  auto features = default_dmel(waveform(x));
  ASSERT_TRUE(features.has_value());
  for (std::uint8_t index : testing::bytes_of_tensor(features->indices)) {
    // Values near -6 lie 0.2 from level 2 (-5.8) and 0.4 from level 1 (-6.4), so silence lands on
    // index 2 rather than at the -7 end.
    ASSERT_EQ(index, 2);  // level -5.8, not 0
  }
  for (float v : floats_of(features->values)) {
    ASSERT_GE(v, -6.003F);
    ASSERT_LE(v, -5.994F);
  }
}

TEST_F(AudioDsp, LoudCellsTakeTheTopLevelButKeepTheirValue) {
  // An amplitude of 100 drives many cells above the top level 2.0, which is the case under test.
  const std::vector<float> x = testing::sine(100, 100.0, 16000, 16000);
  auto features = default_dmel(waveform(x));
  ASSERT_TRUE(features.has_value());
  const std::vector<std::uint8_t> indices = testing::bytes_of_tensor(features->indices);
  const std::vector<float> values = floats_of(features->values);
  int above = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] > 2.0F) {
      ++above;
      // Indices are clamped to the top level while the stored value keeps its size above 2.0.
      EXPECT_EQ(indices[i], 15);
    }
    EXPECT_LE(indices[i], 15);
  }
  EXPECT_GT(above, 0);
}

TEST_F(AudioDsp, QuantisationEdges) {
  // Levels -1, 0, 1: ties go to the lower index; values are clamped first.
  const std::vector<double> x = {-5.0, -1.0, -0.5, -0.49999, -0.50001, 0.0, 0.5, 0.50001, 1.0, 7.0};
  // With levels -1, 0 and 1 the midpoints are ±0.5: exactly -0.5 goes to 0 and exactly 0.5 to 1, a
  // hair above either goes up, and -5 and 7 clamp to 0 and 2.
  const std::vector<std::uint8_t> expected = {0, 0, 0, 1, 0, 1, 1, 2, 2, 2};
  EXPECT_EQ(testing::bytes_of_tensor(discretize_dmel(doubles(x), 3, -1.0F, 1.0F)), expected);

  // The default levels map onto themselves, the last one exactly 2.0.
  std::vector<double> levels(16);
  const double step = (2.0 - -7.0) / 15.0;
  // Counting up from -7 for the low half and down from 2 for the high half makes the last level
  // exactly 2.0; level 6 carries float rounding and must still map to index 6.
  for (int i = 0; i < 16; ++i) levels[i] = i < 8 ? -7.0 + i * step : 2.0 - (15 - i) * step;
  EXPECT_EQ(levels[6], -3.4000000000000004);
  std::vector<std::uint8_t> identity(16);
  for (int i = 0; i < 16; ++i) identity[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(testing::bytes_of_tensor(discretize_dmel(doubles(levels), 16, -7.0F, 2.0F)), identity);

  // Below -7 and above 2 clamp to the ends; a Float input of shape [2, 2] keeps its shape.
  Tensor grid = waveform({-100.0F, -7.31F, 2.29F, 1e6F}, {2, 2});
  Tensor indices = discretize_dmel(grid, 16, -7.0F, 2.0F);
  EXPECT_EQ(compat::size(indices), (std::vector<std::int64_t>{2, 2}));
  EXPECT_EQ(testing::bytes_of_tensor(indices), (std::vector<std::uint8_t>{0, 0, 15, 15}));

  // One level: everything is index 0.
  EXPECT_EQ(testing::bytes_of_tensor(discretize_dmel(doubles({-9.0, 0.0, 9.0}), 1, -7.0F, 2.0F)),
            (std::vector<std::uint8_t>{0, 0, 0}));
}

TEST_F(AudioDsp, Refusals) {
  const std::vector<float> x = testing::sine(440, 0.1, 100, 16000);
  struct Case {
    const char* name;
    std::expected<DmelFeatures, AudioEncodeError> result;
    const char* message;
  };
  const std::vector<float> empty;
  // Each result is computed while the table is built; shape errors and level-count errors come
  // back as they are, while errors raised inside the log-mel stage carry the "log-mel computation
  // failed: RuntimeError:" prefix.
  Case cases[] = {
      {"two rows", default_dmel(waveform(testing::sine(440, 0.1, 200, 16000), {2, 100})),
       "audio must be [N] or [1,N], got shape [2, 100]"},
      {"three dims", default_dmel(waveform(x, {1, 1, 100})), "audio must be [N] or [1,N], got shape [1, 1, 100]"},
      {"empty", default_dmel(waveform(empty, {0})),
       "log-mel computation failed: RuntimeError: audio holds no samples; at least one is needed"},
      {"zero mels", audio_to_dmel(waveform(x), 16000, 1600, 800, 1600, 0, 16, -7.0F, 2.0F),
       "log-mel computation failed: RuntimeError: sr, n_fft, and n_mels must be positive, got sr=16000, n_fft=1600, "
       "n_mels=0"},
      {"zero rate", audio_to_dmel(waveform(x), 0, 1600, 800, 1600, 80, 16, -7.0F, 2.0F),
       "log-mel computation failed: RuntimeError: sr, n_fft, and n_mels must be positive, got sr=0, n_fft=1600, "
       "n_mels=80"},
      {"zero hop", audio_to_dmel(waveform(x), 16000, 1600, 0, 1600, 80, 16, -7.0F, 2.0F),
       "log-mel computation failed: RuntimeError: hop must be positive, got 0"},
      {"no bins", audio_to_dmel(waveform(x), 16000, 1600, 800, 1600, 80, 0, -7.0F, 2.0F),
       "num_dmel_bins must be between 1 and 256, got 0"},
      {"too many bins", audio_to_dmel(waveform(x), 16000, 1600, 800, 1600, 80, 257, -7.0F, 2.0F),
       "num_dmel_bins must be between 1 and 256, got 257"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.name;
    EXPECT_EQ(c.result.error().message, c.message) << c.name;
  }
  // Called directly, `log_mel_spectrogram` reports the frequency-range error without that prefix.
  auto range = log_mel_spectrogram(waveform(x), 16000, 1600, 1600, 800, 8000.0F, 8000.0F, 80);
  ASSERT_FALSE(range.has_value());
  EXPECT_EQ(range.error().message, "invalid mel frequency range: fmin=8000, fmax=8000");
}

TEST_F(AudioDsp, SecondCallsReuseBothCaches) {
  // A parameter set no other test uses: 37 bands, window 1234.
  const std::vector<float> x = testing::sine(440, 0.1, 5000, 16000);
  auto call = [&] { return audio_to_dmel(waveform(x), 16000, 1234, 617, 1234, 37, 16, -7.0F, 2.0F); };
  // The cache counters are process-wide, so every check is relative to the snapshot taken before
  // the first call.
  const DspCacheStats before = dsp_cache_stats();
  auto first = call();
  ASSERT_TRUE(first.has_value());
  const DspCacheStats middle = dsp_cache_stats();
  EXPECT_EQ(middle.mel_builds, before.mel_builds + 1);
  EXPECT_EQ(middle.hann_builds, before.hann_builds + 1);
  EXPECT_EQ(middle.mel_entries, before.mel_entries + 1);
  EXPECT_EQ(middle.hann_entries, before.hann_entries + 1);
  auto second = call();
  ASSERT_TRUE(second.has_value());
  const DspCacheStats after = dsp_cache_stats();
  EXPECT_EQ(after.mel_builds, middle.mel_builds);
  EXPECT_EQ(after.hann_builds, middle.hann_builds);
  EXPECT_TRUE(compat::equal(first->indices, second->indices));
  EXPECT_TRUE(compat::equal(first->values, second->values));
  // A failed build stores nothing.
  auto failed = audio_to_dmel(waveform(x), 16000, 1234, 617, 1234, 0, 16, -7.0F, 2.0F);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(dsp_cache_stats().mel_entries, after.mel_entries);
}

TEST_F(AudioDsp, CachesServeConcurrentCallers) {
  // A parameter set no other test uses: 53 bands, window 1000.
  const std::vector<float> x = testing::sine(700, 0.2, 9000, 16000);
  const DspCacheStats before = dsp_cache_stats();
  constexpr int kThreads = 8;
  std::vector<std::vector<std::uint8_t>> indices(kThreads);
  std::vector<std::vector<float>> values(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Five rounds per thread, so most calls find the tables already cached; a failed `ASSERT`
      // here only leaves the lambda.
      for (int round = 0; round < 5; ++round) {
        auto features = audio_to_dmel(waveform(x), 16000, 1000, 500, 1000, 53, 16, -7.0F, 2.0F);
        ASSERT_TRUE(features.has_value());
        indices[t] = testing::bytes_of_tensor(features->indices);
        values[t] = floats_of(features->values);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const DspCacheStats after = dsp_cache_stats();
  // One entry per key, however many callers raced to build it.
  EXPECT_EQ(after.mel_entries, before.mel_entries + 1);
  EXPECT_EQ(after.hann_entries, before.hann_entries + 1);
  EXPECT_GE(after.mel_builds, before.mel_builds + 1);
  EXPECT_LE(after.mel_builds, before.mel_builds + kThreads);
  for (int t = 1; t < kThreads; ++t) {
    EXPECT_EQ(indices[t], indices[0]);
    EXPECT_EQ(values[t], values[0]);
  }
  // 9000 samples with hop 500 give 18 frames of 53 bands.
  EXPECT_EQ(indices[0].size(), 18U * 53U);
}

TEST_F(AudioDsp, ResampledInputMatchesLibrosaEndToEnd) {
  // 22050 Hz stereo, mixed down, resampled (here: librosa.resample's own output for the
  // mixed-down file, as the Python resampler would return it) and encoded: the same
  // features as librosa.resample followed by numpy.
  const testing::Matrix expected = testing::read_matrix("tone22k.logmel.txt");
  const testing::Matrix resampled = testing::read_matrix("tone22k.resampled.txt");
  // The fixed resampler hands back librosa's own output for the mixed-down file, so the test
  // checks mixing, decoding and encoding but not the resampling arithmetic.
  const testing::FixedResampler librosa(std::vector<float>(resampled.values.begin(), resampled.values.end()), 6000,
                                        22050, 16000);
  // Default encoder parameters, with the resampler passed by pointer for the 22050 Hz input.
  auto encoded = encode_audio_bytes(bytes_of(testing::read_data_file("tone22k.wav")), EncoderParams{}, &librosa);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().message;
  ASSERT_EQ(compat::size(encoded->dmel_values), (std::vector<std::int64_t>{static_cast<std::int64_t>(expected.rows), 80}));
  const std::vector<float> values = floats_of(encoded->dmel_values);
  for (std::size_t t = 0; t < expected.rows; ++t) {
    for (std::size_t m = 0; m < 80; ++m) {
      EXPECT_NEAR(values[t * 80 + m], expected.at(t, m), 2e-4) << t << " " << m;
    }
  }
}

}  // namespace
}  // namespace druvo::media
