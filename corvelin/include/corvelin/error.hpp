// Error: the one error value of the storage engine, and Result<T>.
//
// Every fallible engine operation returns Result<T> (std::expected<T, Error>).
// An Error is plain data: it may be moved between threads freely.
#pragma once

#include <cstdint>
#include <expected>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace corvelin {

// Io, Compression and InvalidData display behind their prefixes. Decode is a value that cannot be
// decoded or built (a stored value a record view cannot decode or describe, a pickle payload, a
// molecule whose lists disagree): it displays as its bare text.
enum class ErrorKind : std::uint8_t { Io = 0, Compression = 1, InvalidData = 2, Decode = 3 };

class Error {
 public:
  // An operating-system failure with errno value `code`: "<strerror text> (os error N)".
  static Error io_errno(int code);
  // An I/O failure that has no errno, such as a short read ("failed to fill whole buffer").
  static Error io(std::string text) { return Error(ErrorKind::Io, std::move(text), 0); }
  static Error compression(std::string text) {
    return Error(ErrorKind::Compression, std::move(text), 0);
  }
  static Error invalid_data(std::string text) {
    return Error(ErrorKind::InvalidData, std::move(text), 0);
  }
  static Error decode(std::string text) { return Error(ErrorKind::Decode, std::move(text), 0); }
  // The I/O error of a read that ended before the requested bytes were complete.
  static Error unexpected_eof() { return io("failed to fill whole buffer"); }
  // A failure to obtain memory that the input asked for (a size read from a file): an Error of
  // `kind` with `text`, marked so that callers can tell it from damaged data.
  static Error out_of_memory(ErrorKind kind, std::string text) {
    Error e(kind, std::move(text), 0);
    e.out_of_memory_ = true;
    return e;
  }
  // The Io error of an allocation that failed outside a codec: "Cannot allocate memory (os
  // error 12)", marked as above.
  static Error no_memory();

  ErrorKind kind() const { return kind_; }
  // The carried text without the display prefix.
  const std::string& message() const { return message_; }
  // errno of an Io error made by io_errno, else 0.
  int os_code() const { return os_code_; }
  // Made by out_of_memory or no_memory: memory ran out, the data may be sound.
  bool is_out_of_memory() const { return out_of_memory_; }
  // "IO error: {}", "Compression error: {}", "Invalid data: {}", or the bare text of Decode.
  std::string to_string() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(ErrorKind kind, std::string message, int os_code)
      : kind_(kind), message_(std::move(message)), os_code_(os_code) {}

  ErrorKind kind_;
  std::string message_;
  int os_code_;
  bool out_of_memory_ = false;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// 'text': a key or a name as messages quote it.
inline std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

inline std::unexpected<Error> invalid_data(std::string text) {
  return std::unexpected(Error::invalid_data(std::move(text)));
}
inline std::unexpected<Error> decode_error(std::string text) {
  return std::unexpected(Error::decode(std::move(text)));
}

// Runs `body` (returning a Result) and turns a failed allocation inside it into
// Error::no_memory(), for work whose allocations are sized by the contents of a file: such a
// size is no reason to end the process.
template <class Body>
auto guard_allocation(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::no_memory());
  }
}

}  // namespace corvelin

#define CORVELIN_CONCAT_INNER(a, b) a##b
#define CORVELIN_CONCAT(a, b) CORVELIN_CONCAT_INNER(a, b)

// Returns the error of `expr` (a Result) from the enclosing function.
#define CORVELIN_RETURN_IF_ERROR(expr)                                       \
  do {                                                                       \
    auto&& corvelin_status_ = (expr);                                        \
    if (!corvelin_status_) return std::unexpected(corvelin_status_.error()); \
  } while (0)

// Declares or assigns `lhs` from the value of `expr` (a Result), or returns its error.
#define CORVELIN_ASSIGN_OR_RETURN(lhs, expr) \
  CORVELIN_ASSIGN_OR_RETURN_IMPL(CORVELIN_CONCAT(corvelin_result_, __LINE__), lhs, expr)
#define CORVELIN_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)      \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
