#include "wem/core/ids.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__) || \
    defined(__DragonFly__)
#define WEM_HAVE_ARC4RANDOM 1
#include <stdlib.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace wem {

// ---------------------------------------------------------------------------
// Random bytes

namespace {

#if !defined(WEM_HAVE_ARC4RANDOM)
tl::expected<void, std::error_code> read_dev_urandom(unsigned char* out, std::size_t size) {
  int fd;
  do {
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tl::make_unexpected(std::error_code(errno, std::generic_category()));
  while (size > 0) {
    ssize_t n = ::read(fd, out, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A read of 0 bytes from a character device that should never end:
      // treat it as an I/O failure rather than loop forever.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return tl::make_unexpected(std::error_code(err, std::generic_category()));
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}
#endif

}  // namespace

tl::expected<void, std::error_code> os_random_bytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
#if defined(WEM_HAVE_ARC4RANDOM)
  // Seeded by the kernel and documented never to fail.
  ::arc4random_buf(p, size);
  return {};
#elif defined(__linux__)
  std::size_t done = 0;
  while (done < size) {
    // Flags 0: blocks only until the kernel pool is first initialised, then
    // never again, so early-boot callers do not get weak bytes.
    ssize_t n = ::getrandom(p + done, size - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Kernels before 3.17 lack the call (ENOSYS); sandboxes may forbid it
    // (EPERM). The device gives the same bytes.
    return read_dev_urandom(p + done, size - done);
  }
  return {};
#else
  return read_dev_urandom(p, size);
#endif
}

// ---------------------------------------------------------------------------
// Identifiers

tl::expected<std::string, std::error_code> try_uuid_hex() {
  std::array<unsigned char, id_random_bytes> bytes{};
  if (auto ok = os_random_bytes(bytes.data(), bytes.size()); !ok)
    return tl::make_unexpected(ok.error());
  // Version 4 in the high nibble of byte 6; variant 10xx in byte 8.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);

  static constexpr char hex[] = "0123456789abcdef";
  std::string digits;
  digits.reserve(id_hex_digits);
  for (unsigned char b : bytes) {
    digits.push_back(hex[b >> 4]);
    digits.push_back(hex[b & 0x0F]);
  }
  return digits;
}

tl::expected<std::string, std::error_code> try_new_id(std::string_view prefix) {
  auto digits = try_uuid_hex();
  if (!digits) return tl::make_unexpected(digits.error());
  std::string id;
  id.reserve(prefix.size() + 1 + id_hex_digits);
  id.append(prefix);
  id.push_back('_');
  id.append(*digits);
  return id;
}

std::string new_id(std::string_view prefix) {
  auto id = try_new_id(prefix);
  if (!id) {
    std::fprintf(stderr, "wem: the operating system's random source failed: %s\n",
                 id.error().message().c_str());
    std::abort();
  }
  return std::move(*id);
}

}  // namespace wem
