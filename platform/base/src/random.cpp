/*
 * Fills buffers from getrandom, with a variant that ends the program instead of returning the
 * failure.
 */
#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/fatal.hpp"

namespace zarn {

std::expected<void, RandomError> try_random_bytes(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    // getrandom may give fewer bytes than asked, so the loop goes on from where it stopped.
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(RandomErrc::unavailable, std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

void random_bytes(std::span<std::uint8_t> out) {
  if (auto r = try_random_bytes(out); !r) {
    zarn::fatal("random source unavailable", r.error().text());
  }
}

}  // namespace zarn
