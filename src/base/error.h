// Errors are values. An Error is either "none" (default-constructed, false in a boolean context)
// or a shared, immutable node holding its full text and, optionally, the cause it wraps.
// Wrapping keeps the cause findable by identity through any number of wrappers, which is how
// callers recognise sentinels such as ErrUnknownFlag.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace ovra {

class Error {
 public:
  Error() = default;  // no error

  // A new error with the given text and no cause.
  static Error New(std::string text);
  // An error whose text is `text` (already formatted by the caller, cause included where the
  // format wanted it) and which wraps `cause`.
  static Error Wrapping(std::string text, Error cause);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text; empty for "no error".
  const std::string& message() const;
  // The wrapped cause, or no error.
  Error cause() const;

  // True when this error, or any cause it wraps, is `target` itself (same node).
  bool is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// "ctx: %w" — the commonest wrapping form.
Error wrap(std::string_view context, Error cause);

// Formats like fmt::format, where exactly one argument is the wrapped Error: its text is
// substituted and it becomes the cause.
//   errorf("{}: --{}", ErrUnknownFlag, name)
template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args);

// Like errorf without a cause.
template <class... Args>
Error newError(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

inline bool isError(const Error& err, const Error& target) { return err.is(target); }

// Cause of every error about a path that does not exist.
extern const Error ErrNotExist;

// An operating-system failure in the usual "op path: reason" shape, with the reason in lower case
// as Go and most Unix tools print it ("open /x: no such file or directory"). ENOENT gives an
// error whose cause is ErrNotExist.
Error osError(std::string_view op, std::string_view path, int errnum);
// Just the reason text for errno, lower-cased first letter.
std::string errnoText(int errnum);

}  // namespace ovra

template <>
struct fmt::formatter<ovra::Error> : fmt::formatter<std::string_view> {
  auto format(const ovra::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

namespace ovra {
namespace detail {
inline void findCause(Error&) {}
template <class A, class... Rest>
void findCause(Error& out, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    if (!out) out = a;
  }
  findCause(out, rest...);
}
}  // namespace detail

template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  Error cause;
  detail::findCause(cause, args...);
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  if (cause) return Error::Wrapping(std::move(text), cause);
  return Error::New(std::move(text));
}
}  // namespace ovra
