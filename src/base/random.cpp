/*
 * Fills buffers from the kernel's getrandom, looping because a call may return fewer bytes than
 * asked and retrying when a signal interrupts it; MustRandom turns any failure into a message on
 * standard error and an abort.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kivora {

Error RandomFill(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Bytes MustRandom(size_t n, std::string_view what) {
  Bytes b(n);
  if (Error e = RandomFill(b)) {
    std::fprintf(stderr, "%.*s: rastgele kaynak yok: %s\n", static_cast<int>(what.size()), what.data(),
                 e.Text().c_str());
    std::abort();
  }
  return b;
}

}  // namespace kivora
