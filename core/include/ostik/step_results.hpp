// The results of a recorded trace's calls, as a session recorded them: after
// which step each came, and whose result it is.
#pragma once

#include <cstdint>
#include <vector>

#include "ostik/value.hpp"

namespace ostik {

// A result recorded after a step of a trace ran, before the step after it:
// the result of that step, or of one before it (a call that ran beside it,
// or a result recorded again).
struct RecordedResult {
    std::uint64_t of = 0;  // the index of its call's step in the trace
    Value value;
};

// The results recorded after one step, in the order they were recorded.
using StepResults = std::vector<RecordedResult>;

}  // namespace ostik
