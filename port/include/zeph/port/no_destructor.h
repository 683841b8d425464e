// A process-wide object that is built on first use and never destroyed.
// The tables of the platform layer and the engine outlive every user: a
// thread still running at exit, a static destructor of another module or a
// plug-in unloaded late may reach them after main returns, so they must not
// be torn down under it. The object lives in static storage, not on the
// heap, and everything it holds stays reachable until the process ends.
//
//   Registry& GetRegistry() {
//     static NoDestructor<Registry> registry;
//     return *registry;
//   }
//
// Thread contract: a function-local static is built once, by the first
// thread that reaches it; the object's own members say how it is shared.
#pragma once

#include <new>
#include <utility>

template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(m_storage)) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  // The destructor is trivial on purpose: T's never runs.

  T& operator*() { return *get(); }
  T* operator->() { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(m_storage)); }

 private:
  alignas(T) unsigned char m_storage[sizeof(T)];
};
