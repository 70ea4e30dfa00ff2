/*
 * Builds immutable error nodes and searches their cause trees by identity; wrapping and joining
 * copy the causes' texts into the new text, so printing needs no tree walk.
 */
#include "libs/base/error.h"

#include <cstring>

namespace base {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), {}}));
}

Error Error::WithCauses(std::string text, std::vector<Error> causes) {
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(causes)}));
}

bool Error::Is(const Error& target) const {
  if (SameAs(target)) return true;
  for (const Error& cause : node_->causes) {
    if (cause.Is(target)) return true;
  }
  return false;
}

Error Wrap(std::string_view context, const Error& cause) {
  return Error::WithCauses(fmt::format("{}: {}", context, cause.Text()), {cause});
}

Error Join(std::vector<Error> errors) {
  // A single error is returned as it is, keeping its identity and adding no extra level.
  if (errors.size() == 1) return errors.front();
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += '\n';
    text += errors[i].Text();
  }
  return Error::WithCauses(std::move(text), std::move(errors));
}

// The result is a copy, so it does not depend on buf after the return.
std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r: returns either `buf` or a static text.
  return strerror_r(err, buf, sizeof buf);
}

}  // namespace base
