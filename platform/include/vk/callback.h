// A callable kept inline: the callback of a timed event.
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace vk {

// The callback of a timed event. A callable of up to kInline bytes (a lambda
// capturing a few pointers, a std::function) is kept in the callback itself,
// so that scheduling an event allocates nothing; a larger one goes to the
// heap. One that is trivially copyable, as the kernel's own are, moves as
// plain bytes, with no call through a manager.
class Callback {
 public:
  static constexpr std::size_t kInline = 32;

  Callback() = default;
  Callback(std::nullptr_t) {}
  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, Callback> && std::is_invocable_v<D&>>>
  Callback(F&& f) {  // NOLINT: converts like std::function
    if constexpr (std::is_same_v<D, std::function<void()>>) {
      if (!f) return;
    }
    if constexpr (sizeof(D) <= kInline && alignof(D) <= kAlign && std::is_nothrow_move_constructible_v<D>) {
      ::new (static_cast<void*>(buffer_)) D(std::forward<F>(f));
      ops_ = &kInlineOps<D>;
    } else {
      D* heap = new D(std::forward<F>(f));
      std::memcpy(buffer_, &heap, sizeof heap);
      ops_ = &kHeapOps<D>;
    }
  }
  Callback(Callback&& other) noexcept { Take(other); }
  // Replaces the callable with `f`, built in place.
  template <class F>
  void Emplace(F&& f) {
    if constexpr (std::is_same_v<std::decay_t<F>, Callback>) {
      *this = std::move(f);
    } else {
      Reset();
      ::new (static_cast<void*>(this)) Callback(std::forward<F>(f));
    }
  }
  Callback& operator=(Callback&& other) noexcept {
    if (this != &other) {
      Reset();
      Take(other);
    }
    return *this;
  }
  Callback& operator=(std::nullptr_t) {
    Reset();
    return *this;
  }
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;
  ~Callback() { Reset(); }

  explicit operator bool() const { return ops_ != nullptr; }
  void operator()() { ops_->invoke(buffer_); }

 private:
  static constexpr std::size_t kAlign = 16;
  struct Ops {
    void (*invoke)(void* self);
    void (*relocate)(void* to, void* from);  // null: the bytes move as they are
    void (*destroy)(void* self);             // null: nothing to do
  };
  template <class D>
  static D* Heap(void* self) {
    D* heap;
    std::memcpy(&heap, self, sizeof heap);
    return heap;
  }
  template <class D>
  static constexpr Ops kInlineOps{
      [](void* self) { (*std::launder(static_cast<D*>(self)))(); },
      std::is_trivially_copyable_v<D> ? nullptr
                                      : +[](void* to, void* from) {
                                          D* source = std::launder(static_cast<D*>(from));
                                          ::new (to) D(std::move(*source));
                                          source->~D();
                                        },
      std::is_trivially_destructible_v<D> ? nullptr : +[](void* self) { std::launder(static_cast<D*>(self))->~D(); }};
  template <class D>
  static constexpr Ops kHeapOps{[](void* self) { (*Heap<D>(self))(); }, nullptr,
                                [](void* self) { delete Heap<D>(self); }};

  void Take(Callback& other) {
    ops_ = other.ops_;
    if (!ops_) return;
    if (ops_->relocate) ops_->relocate(buffer_, other.buffer_);
    else std::memcpy(buffer_, other.buffer_, kInline);
    other.ops_ = nullptr;
  }
  void Reset() {
    if (ops_ && ops_->destroy) ops_->destroy(buffer_);
    ops_ = nullptr;
  }

  alignas(kAlign) unsigned char buffer_[kInline];
  const Ops* ops_ = nullptr;
};

}  // namespace vk
