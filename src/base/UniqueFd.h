/*
 * Ties a descriptor to one owner at a time: -1 means none, and moving or releasing leaves -1
 * behind, so the former owner's destructor closes nothing.
 */
#pragma once

#include <unistd.h>

#include <utility>

namespace ambrel {

// Owns one file descriptor and closes it when destroyed.
struct UniqueFd {
  int Fd = -1;

  UniqueFd() = default;
  explicit UniqueFd(int fd) : Fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : Fd(std::exchange(other.Fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    // Moving onto itself must skip reset(), which would close the descriptor to be kept.
    if (this != &other) {
      reset();
      Fd = std::exchange(other.Fd, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] bool valid() const { return Fd >= 0; }
  // The caller must close the returned descriptor.
  [[nodiscard]] int release() { return std::exchange(Fd, -1); }
  void reset() {
    if (Fd >= 0)
      ::close(Fd);
    Fd = -1;
  }
};

}  // namespace ambrel
