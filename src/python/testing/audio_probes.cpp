// The audio encoder that the DRUVOv0 renderer uses, driven from Python:
//
// `encode_v0_audio(tokenizer, location)` encodes the audio at `location` (a base64
// data: URI or a file path) through make_v0_audio_tokenizer() with the shared tokenizer
// of `tokenizer` (a Tokenizer object, e.g. `_FakeTokenizer(["audio"])`), and returns
// `(shape, target_audio_token, indices)`: the dmel shape as a list, the target token and
// the level indices as bytes in row-major order. A failure returns the encoder's error
// text as a str instead.
#include "python/testing/audio_probes.h"

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "python/chat/chat_support.h"
#include "python/machinery/arguments.h"
#include "python/machinery/module_support.h"
#include "python/renderers/audio_resampler.h"
#include "python/tokenizers/tokenizer_classes.h"
#include "torch/binding.h"
#include "torch/concurrent_tensor.h"
#include "torch/ops.h"

namespace druvo::python::testing {
namespace {

using Args = PyObject* const*;

PyResult<Owned> encode_v0_audio(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::string_view positional[] = {"tokenizer", "location"};
  static constexpr ArgumentSpec spec{"", "encode_v0_audio", positional, 0, 2};
  auto binding = bind_fastcall<2>(spec, args, nargs, kwnames);
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto object = convert_argument((*binding)[0], "tokenizer", extract_tokenizer_arg);
  if (!object) return std::unexpected(std::move(object.error()));
  auto tokenizer = tokenizer_handle(object->get());
  if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));
  auto location = convert_argument((*binding)[1], "location", text_from_python);
  if (!location) return std::unexpected(std::move(location.error()));
  // This module holds its own copy of the tensor binding.
  if (auto bound = torch::bind_libtorch(); !bound) {
    return std::unexpected(PyError::runtime_error(bound.error().to_text()));
  }

  const chat::SharedAudioTokenizer encoder = make_v0_audio_tokenizer();
  chat::AudioPointer pointer;
  pointer.location = std::move(*location);
  pointer.sample_rate = 16000;
  auto span = encoder->tokenize(**tokenizer, pointer);
  if (!span) return text_to_python(span.error().payload());

  const std::vector<std::int64_t> shape = span->dmel.size();
  const torch::Tensor indices = torch::concurrent_tensor_lock_clone(span->dmel);
  const auto count = static_cast<std::size_t>(torch::compat::numel(indices));
  std::vector<std::uint8_t> values(count);
  if (count > 0) torch::compat::copy_data(indices, std::span(values), count);

  Owned shape_list = Owned::steal_or_stop(PyList_New(static_cast<Py_ssize_t>(shape.size())));
  for (std::size_t i = 0; i < shape.size(); ++i) {
    PyList_SET_ITEM(shape_list.get(), static_cast<Py_ssize_t>(i),
                    Owned::steal_or_stop(PyLong_FromLongLong(shape[i])).release());
  }
  Owned bytes = Owned::steal_or_stop(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.data()), static_cast<Py_ssize_t>(count)));
  return Owned::steal_or_stop(
      PyTuple_Pack(3, shape_list.get(), u64_to_python(span->target_audio_token).get(), bytes.get()));
}

PyMethodDef audio_functions[] = {
    module_function<encode_v0_audio>("encode_v0_audio", "encode_v0_audio(tokenizer, location)\n--\n\n"),
};

}  // namespace

PyResult<void> add_audio_probes(PyObject* module) {
  return add_functions(module, audio_functions);
}

}  // namespace druvo::python::testing
