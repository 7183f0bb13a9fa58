#pragma once
// The DeepSeek renderer classes of "druvo_renderers.renderers". All of them render
// through the common `_RendererBase` surface and parse with `_DeepSeekParser`.
// deepseek_classes.cpp holds the V3 family (`DeepSeekV3`, `DeepSeekR1`, `DeepSeekV31`,
// one renderer type with a variant each); the V4 family sits beside it in its own
// source file.
#include <Python.h>

#include "python/machinery/class_object.h"

namespace druvo::python {

extern ClassDef deepseek_v3_class;   // DeepSeekV3
extern ClassDef deepseek_r1_class;   // DeepSeekR1
extern ClassDef deepseek_v31_class;  // DeepSeekV31

}  // namespace druvo::python
