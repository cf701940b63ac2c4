// Seeded random choices for the randomised native tests: the same seed gives the same draws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace korvex::testing {

class RandomDraw {
  public:
    explicit RandomDraw(uint32_t seed) : generator_(seed) {}

    // A whole number in [low, high].
    int32_t integer(int32_t low, int32_t high) {
        return std::uniform_int_distribution<int32_t>(low, high)(generator_);
    }
    // True `percent` times in 100.
    bool chance(int percent) { return integer(1, 100) <= percent; }
    template <class T>
    const T& pick(const std::vector<T>& values) {
        return values[static_cast<std::size_t>(
            integer(0, static_cast<int32_t>(values.size()) - 1))];
    }
    std::mt19937& generator() { return generator_; }

  private:
    std::mt19937 generator_;
};

}  // namespace korvex::testing
