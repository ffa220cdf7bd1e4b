#pragma once

#include <utility>

// Ownership of GLib/GStreamer objects: one smart pointer parameterised by the
// function that drops a reference. It never converts to the raw pointer on its
// own, so a reference cannot leak into a C call that takes ownership by
// accident: pass get() to borrow, release() to hand the reference over.
namespace webrtcutil {

template <class T, auto Release>
class Owned {
 public:
  Owned() = default;
  // Takes over a reference the caller owns (a "transfer full" return value).
  explicit Owned(T* p) : p_(p) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) reset(std::exchange(o.p_, nullptr));
    return *this;
  }
  ~Owned() { reset(); }

  void reset(T* p = nullptr) {
    T* old = std::exchange(p_, p);
    if (old != nullptr) Release(old);
  }
  [[nodiscard]] T* get() const { return p_; }
  [[nodiscard]] T* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

  // For C out-parameters: drops the current reference and lets the callee
  // store a new owned one.
  T** out() {
    reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

}  // namespace webrtcutil
