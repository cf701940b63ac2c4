// Reading and writing the few .npy arrays the limit harness exchanges with the benchmark driver:
// little-endian float32, uint32 and int32 arrays in C order, format versions 1 to 3. Anything else
// is refused with a message naming the file, so a driver that writes the wrong dtype finds out at
// once instead of getting a scene built from reinterpreted bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

template <class T>
struct NpyTraits;
template <>
struct NpyTraits<float> {
    static constexpr const char* descr = "<f4";
};
template <>
struct NpyTraits<uint32_t> {
    static constexpr const char* descr = "<u4";
};
template <>
struct NpyTraits<int32_t> {
    static constexpr const char* descr = "<i4";
};

template <class T>
struct NpyArray {
    std::vector<T> data;
    std::vector<std::ptrdiff_t> shape;

    std::ptrdiff_t rows() const { return shape.empty() ? 1 : shape[0]; }
};

namespace detail {

// The value of `key` in the header's dict literal, up to the next comma or closing bracket.
inline std::string header_value(const std::string& header, const std::string& key) {
    const std::size_t at = header.find("'" + key + "'");
    if (at == std::string::npos) return {};
    std::size_t begin = header.find(':', at);
    if (begin == std::string::npos) return {};
    ++begin;
    while (begin < header.size() && header[begin] == ' ') ++begin;
    if (begin < header.size() && header[begin] == '(') {
        const std::size_t end = header.find(')', begin);
        return header.substr(begin, end == std::string::npos ? end : end - begin + 1);
    }
    const std::size_t end = header.find_first_of(",}", begin);
    return header.substr(begin, end == std::string::npos ? end : end - begin);
}

inline std::vector<std::ptrdiff_t> parse_shape(const std::string& text) {
    std::vector<std::ptrdiff_t> shape;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] >= '0' && text[i] <= '9') {
            std::size_t used = 0;
            shape.push_back(static_cast<std::ptrdiff_t>(std::stoll(text.substr(i), &used)));
            i += used;
        } else {
            ++i;
        }
    }
    return shape;
}

inline uint32_t little_endian(const unsigned char* bytes, std::size_t width) {
    uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    return value;
}

}  // namespace detail

template <class T>
NpyArray<T> read_npy(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    unsigned char preamble[8];
    in.read(reinterpret_cast<char*>(preamble), sizeof(preamble));
    if (!in || std::memcmp(preamble, "\x93NUMPY", 6) != 0) {
        throw std::runtime_error(path + " is not a .npy file");
    }
    const std::size_t length_width = preamble[6] == 1 ? 2 : 4;
    unsigned char length_bytes[4] = {0, 0, 0, 0};
    in.read(reinterpret_cast<char*>(length_bytes), static_cast<std::streamsize>(length_width));
    const uint32_t header_length = detail::little_endian(length_bytes, length_width);
    std::string header(header_length, '\0');
    in.read(header.data(), header_length);
    if (!in) throw std::runtime_error(path + " has a truncated header");

    const std::string descr = detail::header_value(header, "descr");
    if (descr.find(NpyTraits<T>::descr) == std::string::npos) {
        throw std::runtime_error(path + " holds " + descr + ", expected '" + NpyTraits<T>::descr +
                                 "'");
    }
    if (detail::header_value(header, "fortran_order").find("False") == std::string::npos) {
        throw std::runtime_error(path + " is not in C order");
    }
    NpyArray<T> array;
    array.shape = detail::parse_shape(detail::header_value(header, "shape"));
    std::size_t count = 1;
    for (std::ptrdiff_t extent : array.shape) count *= static_cast<std::size_t>(extent);
    array.data.resize(count);
    in.read(reinterpret_cast<char*>(array.data.data()),
            static_cast<std::streamsize>(count * sizeof(T)));
    if (!in) throw std::runtime_error(path + " is shorter than its shape says");
    return array;
}

// Writes a one-dimensional array in format version 1.
template <class T>
void write_npy(const std::string& path, const std::vector<T>& values) {
    std::string header = std::string("{'descr': '") + NpyTraits<T>::descr +
                         "', 'fortran_order': False, 'shape': (" + std::to_string(values.size()) +
                         ",), }";
    // Magic, version and length take 10 bytes; the header ends in a newline and the data starts
    // on a 64-byte boundary.
    const std::size_t padded = ((10 + header.size() + 1 + 63) / 64) * 64;
    header.append(padded - 10 - header.size() - 1, ' ');
    header.push_back('\n');
    std::ofstream out(path, std::ios::binary);
    if (!out) throw std::runtime_error("cannot write " + path);
    const auto length = static_cast<uint16_t>(header.size());
    const char preamble[10] = {'\x93',
                               'N',
                               'U',
                               'M',
                               'P',
                               'Y',
                               1,
                               0,
                               static_cast<char>(length & 0xFF),
                               static_cast<char>(length >> 8)};
    out.write(preamble, sizeof(preamble));
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    out.write(reinterpret_cast<const char*>(values.data()),
              static_cast<std::streamsize>(values.size() * sizeof(T)));
    if (!out) throw std::runtime_error("failed writing " + path);
}

}  // namespace bench
