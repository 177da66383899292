#include "corvelin/error.hpp"

#include <cerrno>
#include <cstring>
#include <string>

namespace corvelin {

Error Error::io_errno(int code) {
  char buf[256];
  // strerror_r has two signatures; the GNU one may return a static string instead of filling buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* text = strerror_r(code, buf, sizeof buf);
#else
  const char* text = strerror_r(code, buf, sizeof buf) == 0 ? buf : "Unknown error";
#endif
  return Error(ErrorKind::Io, std::string(text) + " (os error " + std::to_string(code) + ")", code);
}

Error Error::no_memory() {
  Error e = io_errno(ENOMEM);
  e.out_of_memory_ = true;
  return e;
}

std::string Error::to_string() const {
  switch (kind_) {
    case ErrorKind::Io:
      return "IO error: " + message_;
    case ErrorKind::Compression:
      return "Compression error: " + message_;
    case ErrorKind::Decode:
      return message_;
    case ErrorKind::InvalidData:
      break;
  }
  return "Invalid data: " + message_;
}

}  // namespace corvelin
