#pragma once
// The audio encoder of the DRUVOv0 renderer, whose resampling runs `librosa.resample`
// in the host interpreter.
#include "chat/media_encoders.h"

namespace druvo::python {

// A new LocalAudioTokenizer with the DRUVOv0 encoder parameters. Audio at another rate
// than 16 kHz is resampled by calling librosa.resample under the interpreter lock
// (taken re-entrantly); audio already at 16 kHz never calls into Python.
chat::SharedAudioTokenizer make_v0_audio_tokenizer();

}  // namespace druvo::python
