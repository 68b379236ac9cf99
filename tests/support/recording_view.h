// The tests' package view: the captured captions, marks and UPDATE state.
#pragma once

#include "package/captured_view.h"

using RecordingView = CapturedView;
