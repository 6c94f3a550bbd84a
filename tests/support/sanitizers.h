#pragma once
// Which sanitizer the tests were built with, for the few checks whose
// ground the sanitizer itself changes: the daemon's own knowledge of it.

#include "base/sanitizers.h"
