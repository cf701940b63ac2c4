#include "bindings/readers.h"
#include "labels/semantic_tree.h"

namespace korvex::binding {

py::array_t<float> result_array(std::shared_ptr<ResultBuffer> buffer) {
    auto* share = new std::shared_ptr<ResultBuffer>(std::move(buffer));
    py::capsule owner(
        share, [](void* pointer) { delete static_cast<std::shared_ptr<ResultBuffer>*>(pointer); });
    const auto rows = static_cast<py::ssize_t>((*share)->size() / 5);
    return py::array_t<float>({rows, py::ssize_t{5}},
                              {py::ssize_t{5 * sizeof(float)}, py::ssize_t{sizeof(float)}},
                              (*share)->data(), owner);
}

namespace {

py::str decode_utf8(const std::string& text) {
    PyObject* decoded =
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (decoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

}  // namespace

py::dict class_map_dict(const Lidar& lidar) {
    const LabelTables& tables = lidar.tables();
    py::dict result;
    if (!tables.legacy_rules.empty()) {
        for (const LegacyClassRule& rule : tables.legacy_rules) {
            result[py::int_(rule.id)] = decode_utf8(rule.label);
        }
        return result;
    }
    // A repeated class id keeps its first place in the dict and takes the later name.
    for (const auto& [class_id, class_name] : object_class_entries(tables.objects)) {
        result[py::int_(class_id)] = decode_utf8(*class_name);
    }
    return result;
}

py::dict stats_dict(const ScanStats& stats) {
    const StatsSnapshot snapshot = read_stats(stats);
    py::dict result;
    for (std::size_t i = 0; i < counter_count; ++i) {
        result[counter_names[i]] = py::int_(snapshot.counters[i]);
    }
    py::dict histogram;
    for (std::size_t bin = 0; bin < label_bin_count; ++bin) {
        if (snapshot.label_hist[bin] > 0)
            histogram[py::int_(bin)] = py::int_(snapshot.label_hist[bin]);
    }
    result["label_hist"] = histogram;
    return result;
}

}  // namespace korvex::binding
