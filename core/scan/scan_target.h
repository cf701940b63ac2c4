// What a scan reads and writes, handed over by the Lidar that it casts for (Lidar::scan_target):
// the kernel's scene, the label cache and what brings it up to date (the tables, each triangle's
// object id, the batch runner), and where the latest rows are kept.
#pragma once

#include <cstddef>
#include <memory>

#include "kernel/embree.h"
#include "kernel/result_buffer.h"
#include "labels/label_cache.h"
#include "runtime/batch.h"

namespace korvex {

struct ScanTarget {
    RTCScene scene;
    LabelCache& labels;
    LabelSources label_sources;
    // The rows of the latest scan_with_info, which it replaces before it casts.
    std::shared_ptr<ResultBuffer>& result_buffer;

    std::size_t triangle_count() const { return label_sources.triangle_count; }
    const BatchRunner& batches() const { return label_sources.batches; }
    // Every scan brings the label cache up to date before it casts.
    void update_labels() const { labels.update(label_sources); }
};

}  // namespace korvex
