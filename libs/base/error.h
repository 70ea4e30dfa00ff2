// Error values: a message text, optional causes and identity.
//
// An Error is cheap to copy (shared, immutable). Two copies of the same error
// are the same error: `Is` tests identity against a fixed error value (such as
// ErrNoConnection) anywhere in the cause tree, like Go's errors.Is.
//   - New("text")                       a leaf error
//   - Wrap("context", cause)            text "context: <cause>", keeps cause
//   - Errorf(cause, "fmt {}", args...)  any text, keeps cause (the %w form)
//   - Join({a, b})                      one line per error, keeps all
// Thread-safe: an Error never changes after it is made.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace base {

class Error {
 public:
  // A leaf error with the given text.
  static Error New(std::string text);
  // An error with its own text that keeps `causes` for identity tests.
  static Error WithCauses(std::string text, std::vector<Error> causes);

  const std::string& Text() const { return node_->text; }
  const std::vector<Error>& Causes() const { return node_->causes; }

  // True when this error or any error in its cause tree is `target`.
  bool Is(const Error& target) const;
  // Identity: the same error value (not merely the same text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// "context: cause" keeping the cause.
Error Wrap(std::string_view context, const Error& cause);

// A formatted text that keeps `cause` (the "%w" of the system's formats; the
// format places the cause's text itself where it wants it).
template <typename... Args>
Error Errorf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error::WithCauses(fmt::format(format, std::forward<Args>(args)...), {cause});
}

// Joins errors into one whose text has one line per error. Callers only join
// a non-empty list.
Error Join(std::vector<Error> errors);

// An operation's outcome: a value or an error.
template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return Fail(Error::New(std::move(text))); }

// The system's text for the errno value `err` ("No such file or directory"),
// safe to call from any thread (std::strerror is not).
std::string ErrnoText(int err);

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
