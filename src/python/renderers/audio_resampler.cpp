// Resampling through librosa.resample: the samples go to Python as a list of floats,
// through numpy.asarray, librosa.resample(arr, orig_sr=..., target_sr=...) and
// .flatten(), and come back narrowed to 32-bit floats. Every Python failure becomes
// "librosa.resample failed for input.wav: {type}: {text}".
#include "python/renderers/audio_resampler.h"

#include <Python.h>

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/audio_io.h"
#include "media/audio_tokenizer.h"
#include "python/chat/chat_support.h"
#include "python/machinery/error.h"
#include "python/machinery/lock.h"
#include "python/machinery/owned.h"

namespace druvo::python {
namespace {

using media::AudioEncodeError;

// Holds the interpreter lock for its lifetime, whether or not the calling thread held
// it already, and counts itself as an entry so that references released meanwhile are
// released at once.
class InterpreterLock {
 public:
  // PyGILState_Ensure works whether or not this thread already holds the interpreter lock, and
  // Release restores exactly the state it recorded, so nested guards unwind correctly.
  InterpreterLock() : state_(PyGILState_Ensure()) {}
  ~InterpreterLock() { PyGILState_Release(state_); }
  // Copying is refused so that one recorded state can never be released twice.
  InterpreterLock(const InterpreterLock&) = delete;
  InterpreterLock& operator=(const InterpreterLock&) = delete;

 private:
  // The state from Ensure, which must be handed back to Release on the same thread, innermost
  // first.
  PyGILState_STATE state_;
};

// "{type}: {text}" of the pending exception, which is cleared.
std::string pending_exception_text() {
  Owned exception = PyError::fetch().into_exception();
  // The class is the resampling library's own: its name is a plain class attribute.
  const std::string type = type_qualname(exception.get()).value_or("<failed to extract type name>");
  // str() of the exception can raise in turn; that failure falls through to the fallback text
  // below instead of being reported.
  Owned text = Owned::steal(PyObject_Str(exception.get()));
  if (text) {
    Py_ssize_t size = 0;
    // The conversion fails for text with lone surrogates; the explicit size keeps embedded NUL
    // characters in the message.
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size)) {
      return fmt::format("{}: {}", type, std::string_view(utf8, static_cast<std::size_t>(size)));
    }
  }
  // Clears the error left by str() or the UTF-8 conversion, so nothing stays pending once the text
  // is returned.
  PyErr_Clear();
  return fmt::format("{}: <exception str() failed>", type);
}

class LibrosaResampler final : public media::Resampler {
 public:
  std::expected<std::vector<float>, AudioEncodeError> resample(std::span<const float> samples, std::uint32_t orig_sr,
                                                              std::int64_t target_sr,
                                                              std::string_view name_hint) const override {
    // The two guards are declared in this order, so `counted` is destroyed before `lock` gives up
    // the interpreter.
    InterpreterLock lock;
    LockGuard counted;
    std::vector<float> out;
    // Each of the three outcomes is handled; Raised falls through, and the pending exception is
    // read below while both guards are still held.
    switch (call_librosa(samples, orig_sr, target_sr, out)) {
      case Outcome::Done: return out;
      case Outcome::TooLong: return std::unexpected(media::resampled_too_long(orig_sr, target_sr));
      case Outcome::Raised: break;
    }
    return std::unexpected(AudioEncodeError{media::resample_failure(name_hint, pending_exception_text())});
  }

 private:
  enum class Outcome { Done, TooLong, Raised };

  // Fills `out`; Raised leaves the Python exception pending.
  static Outcome call_librosa(std::span<const float> samples, std::uint32_t orig_sr,
                                                        std::int64_t target_sr, std::vector<float>& out) {
    constexpr Outcome raised = Outcome::Raised;
    // After the first import, both imports are found in sys.modules; a missing library is reported
    // like any other raised error.
    Owned numpy = Owned::steal(PyImport_ImportModule("numpy"));
    if (!numpy) return raised;
    Owned librosa = Owned::steal(PyImport_ImportModule("librosa"));
    if (!librosa) return raised;

    // PyList_New leaves the slots empty, and an early return while filling them is harmless
    // because list deallocation skips empty slots.
    Owned list = Owned::steal(PyList_New(static_cast<Py_ssize_t>(samples.size())));
    if (!list) return raised;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      PyObject* value = PyFloat_FromDouble(static_cast<double>(samples[i]));
      if (value == nullptr) return raised;
      // PyList_SET_ITEM takes over the new float's reference, so `value` needs no release here.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value);
    }
    Owned array = Owned::steal(PyObject_CallMethod(numpy.get(), "asarray", "O", list.get()));
    if (!array) return raised;
    // Releases the per-sample float objects before resampling; `array` no longer needs the list.
    list.reset();

    Owned resample = Owned::steal(PyObject_GetAttrString(librosa.get(), "resample"));
    if (!resample) return raised;
    Owned args = Owned::steal(PyTuple_Pack(1, array.get()));
    if (!args) return raised;
    Owned kwargs = Owned::steal(PyDict_New());
    if (!kwargs) return raised;
    // The unsigned 32-bit rate always fits an unsigned long.
    Owned orig = Owned::steal(PyLong_FromUnsignedLong(orig_sr));
    if (!orig) return raised;
    Owned target = Owned::steal(PyLong_FromLongLong(target_sr));
    if (!target) return raised;
    if (PyDict_SetItemString(kwargs.get(), "orig_sr", orig.get()) < 0) return raised;
    if (PyDict_SetItemString(kwargs.get(), "target_sr", target.get()) < 0) return raised;
    // The same as librosa.resample(array, orig_sr=orig_sr, target_sr=target_sr).
    Owned resampled = Owned::steal(PyObject_Call(resample.get(), args.get(), kwargs.get()));
    if (!resampled) return raised;
    array.reset();

    Owned flat = Owned::steal(PyObject_CallMethod(resampled.get(), "flatten", nullptr));
    if (!flat) return raised;
    resampled.reset();
    // A str passed PySequence_Fast would become a list of one-character strings; instead, the
    // error built by str_for_list_error is made the pending exception.
    if (PyUnicode_Check(flat.get())) {
      str_for_list_error().restore();
      return raised;
    }
    // The message is the TypeError text used when `flat` cannot be iterated at all.
    Owned items = Owned::steal(PySequence_Fast(flat.get(), "the resampled audio is not a sequence"));
    if (!items) return raised;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    // The count is never negative, so the cast is exact; the limit is checked before reserve, so
    // an oversized result is never allocated.
    if (static_cast<std::uint64_t>(count) > media::kMaxAudioSamples) return Outcome::TooLong;
    out.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
      // -1.0 is also a valid sample, so only PyErr_Occurred tells a failed conversion apart; e.g.
      // a sample of -1.0 with no error set is kept.
      const double value = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(items.get(), i));
      if (value == -1.0 && PyErr_Occurred() != nullptr) return raised;
      // Narrowed from double to float; precision beyond float is dropped.
      out.push_back(static_cast<float>(value));
    }
    return Outcome::Done;
  }
};

}  // namespace

// Each call builds a new tokenizer with its own resampler, both held through shared pointers to
// const.
chat::SharedAudioTokenizer make_v0_audio_tokenizer() {
  return std::make_shared<const media::LocalAudioTokenizer>(media::v0_encoder_params(),
                                                           std::make_shared<const LibrosaResampler>());
}

}  // namespace druvo::python
