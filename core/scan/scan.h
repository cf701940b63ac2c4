// Casting one batch of rays: validation, the result buffer and the per-ray step.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kernel/array_view.h"
#include "kernel/result_buffer.h"
#include "runtime/batch.h"
#include "scan/scan_target.h"

namespace korvex {

// Casts R rays (origins and dirs: R x 3, C-contiguous) and returns the R x 5 result buffer, which
// also becomes target.result_buffer. Row i is hit x, y, z, object id, label; a miss is five quiet
// NaNs. Throws std::runtime_error for malformed arrays, and what a block of rays or `interrupted`
// threw, as run_batch does.
std::shared_ptr<ResultBuffer> scan_with_info(const ScanTarget& target,
                                             const ArrayView<float>& origins,
                                             const ArrayView<float>& dirs,
                                             const InterruptCheck& interrupted = {});

}  // namespace korvex
