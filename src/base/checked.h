// Checked arithmetic for amounts, fees, weights and heights: overflow is reported, never wrapped.
#pragma once

#include <concepts>
#include <limits>
#include <optional>

namespace kwo {

template <std::integral T>
std::optional<T> CheckedAdd(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <std::integral T>
std::optional<T> CheckedSub(T a, T b) {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <std::integral T>
std::optional<T> CheckedMul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
// Saturating forms for statistics where clamping is the documented behaviour.
template <std::integral T>
T SaturatingAdd(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
  return r;
}

}  // namespace kwo
