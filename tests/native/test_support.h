// Small builders shared by the native tests: meshes and ray batches as views, configurations loaded
// through the Lidar's setters from plain lists, and flexible rules compiled from pattern texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kernel/array_view.h"
#include "labels/semantic_tree.h"
#include "lidar/configuration.h"
#include "lidar/lidar.h"
#include "rules/class_rules.h"

namespace korvex::testing {

// A C-contiguous view of `values` as rows of `columns` elements.
template <class T>
ArrayView<T> rows_view(const std::vector<T>& values, std::ptrdiff_t columns) {
    ArrayView<T> view;
    view.data = values.data();
    view.shape = {static_cast<std::ptrdiff_t>(values.size()) / columns, columns};
    view.strides = {static_cast<std::ptrdiff_t>(sizeof(T)) * columns,
                    static_cast<std::ptrdiff_t>(sizeof(T))};
    return view;
}

template <class T>
ArrayView<T> vector_view(const std::vector<T>& values) {
    ArrayView<T> view;
    view.data = values.data();
    view.shape = {static_cast<std::ptrdiff_t>(values.size())};
    view.strides = {static_cast<std::ptrdiff_t>(sizeof(T))};
    return view;
}

struct Mesh {
    std::vector<float> vertices;      // N x 3
    std::vector<uint32_t> indices;    // M x 3
    std::vector<int32_t> object_ids;  // M

    MeshArrays arrays() const {
        return MeshArrays{rows_view(vertices, 3), rows_view(indices, 3), vector_view(object_ids)};
    }
    std::size_t triangle_count() const { return object_ids.size(); }
};

// Unit squares on the plane z = 0 covering [0, cells_x] x [0, cells_y], two triangles per cell.
// Cell (cx, cy) is triangles 2 * (cy * cells_x + cx) and the one after it, both of object
// object_of(cx, cy).
template <class ObjectOf>
Mesh grid_mesh(int cells_x, int cells_y, ObjectOf object_of) {
    Mesh mesh;
    for (int y = 0; y <= cells_y; ++y) {
        for (int x = 0; x <= cells_x; ++x) {
            mesh.vertices.insert(mesh.vertices.end(),
                                 {static_cast<float>(x), static_cast<float>(y), 0.0f});
        }
    }
    const auto vertex = [&](int x, int y) { return static_cast<uint32_t>(y * (cells_x + 1) + x); };
    for (int cy = 0; cy < cells_y; ++cy) {
        for (int cx = 0; cx < cells_x; ++cx) {
            mesh.indices.insert(mesh.indices.end(),
                                {vertex(cx, cy), vertex(cx + 1, cy), vertex(cx + 1, cy + 1)});
            mesh.indices.insert(mesh.indices.end(),
                                {vertex(cx, cy), vertex(cx + 1, cy + 1), vertex(cx, cy + 1)});
            const int32_t object = object_of(cx, cy);
            mesh.object_ids.insert(mesh.object_ids.end(), {object, object});
        }
    }
    return mesh;
}

inline SemanticObject semantic_object(std::string name, std::string parent = "",
                                      int32_t class_id = 0) {
    SemanticObject object;
    object.name = std::move(name);
    object.parent = std::move(parent);
    object.class_id = class_id;
    return object;
}

// Reads the values in order, as the binding reads a list; with `fail_at`, reading the element at
// that position throws instead, as a list element that does not convert does.
template <class T>
ElementReader<T> list_reader(std::vector<T> values,
                             std::optional<std::size_t> fail_at = std::nullopt) {
    auto state = std::make_shared<std::pair<std::vector<T>, std::size_t>>(std::move(values), 0);
    return [state, fail_at]() -> std::optional<T> {
        auto& [list, next] = *state;
        if (fail_at && next == *fail_at) throw std::runtime_error("element does not convert");
        if (next == list.size()) return std::nullopt;
        return std::move(list[next++]);
    };
}

// Loads the tree through set_semantics, each object's id being its position.
inline void load_tree(Lidar& lidar, std::vector<SemanticObject> objects) {
    for (std::size_t i = 0; i < objects.size(); ++i) objects[i].id = static_cast<int32_t>(i);
    set_semantics(lidar, list_reader(std::move(objects)));
}

inline void load_rules(Lidar& lidar, std::vector<ClassRuleElement> elements) {
    set_class_rules(lidar, list_reader(std::move(elements)));
}

inline void load_face_classes(Lidar& lidar, const std::vector<int32_t>& class_ids) {
    set_prim_class_ids(lidar, vector_view(class_ids));
}

inline void load_face_map(Lidar& lidar, std::vector<ClassMapPair> pairs) {
    set_face_class_map(lidar, list_reader(std::move(pairs)));
}

inline void load_object_map(Lidar& lidar, std::vector<ClassMapPair> pairs) {
    set_object_class_map(lidar, list_reader(std::move(pairs)));
}

// Builds a FlexibleClassRule the way loading does: patterns compiled with the rule's case option,
// empty texts dropped, the first of the parents naming the object the rule labels.
class RuleBuilder {
  public:
    explicit RuleBuilder(int32_t label) : label_(label) {}

    RuleBuilder& parents(std::vector<std::string> texts) {
        parents_ = std::move(texts);
        return *this;
    }
    RuleBuilder& excludes(std::vector<std::string> texts) {
        exclusions_ = std::move(texts);
        return *this;
    }
    RuleBuilder& case_sensitive(bool sensitive = true) {
        case_insensitive_ = !sensitive;
        return *this;
    }
    RuleBuilder& for_class(int32_t class_id, RuleScope scope = RuleScope::general) {
        class_id_ = class_id;
        scope_ = scope;
        return *this;
    }

    FlexibleClassRule build() const {
        FlexibleClassRule rule;
        rule.label = label_;
        rule.class_id = class_id_;
        rule.scope = scope_;
        for (const std::string& text : parents_) {
            add_pattern(rule.parent_patterns, text, case_insensitive_);
        }
        for (const std::string& text : exclusions_) {
            add_pattern(rule.exclusion_patterns, text, case_insensitive_);
        }
        if (!parents_.empty() && !parents_.front().empty()) rule.naming_pattern = 0;
        return rule;
    }
    operator FlexibleClassRule() const { return build(); }  // NOLINT: reads well in lists

  private:
    int32_t label_;
    std::optional<int32_t> class_id_;
    RuleScope scope_ = RuleScope::general;
    std::vector<std::string> parents_;
    std::vector<std::string> exclusions_;
    bool case_insensitive_ = true;
};

inline LegacyClassRule legacy_rule(int32_t id, std::string label, std::string search_name = "") {
    LegacyClassRule rule;
    rule.id = id;
    rule.label = std::move(label);
    rule.search_name = std::move(search_name);
    return rule;
}

inline uint32_t float_bits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

}  // namespace korvex::testing
