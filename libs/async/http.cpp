/*
 * Keeps headers, request values and route parameters in plain vectors that are searched from the
 * front, fills in responses and chains middlewares. Returned views and pointers refer to the
 * stored entries, so changing that list can invalidate them.
 */
#include "libs/async/http.h"

#include <algorithm>

namespace async {

namespace {
// Changes only A to Z, whatever the locale; other bytes must match exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return EqualsIgnoreCase(e.first, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : entries_) {
    if (EqualsIgnoreCase(k, name)) out.push_back(v);
  }
  return out;
}

void Headers::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Del must come first: after Add it would remove the new field too, and name would already be
  // moved from. The replaced field ends up last in the list.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return EqualsIgnoreCase(e.first, name); });
}

void Request::SetValue(ContextKey key, std::any value) {
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(key, std::move(value));
}

// The pointer may dangle once SetValue adds another key, as the vector can reallocate.
const std::any* Request::Value(ContextKey key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string_view Request::PathParam(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

void Request::SetRoute(std::string pattern,
                       std::vector<std::pair<std::string, std::string>> params) {
  routePattern_ = std::move(pattern);
  params_ = std::move(params);
}

void Response::Write(int statusCode, std::string bodyText, std::string_view contentType) {
  status = statusCode;
  body = std::move(bodyText);
  // Without a content type, one set earlier stays.
  if (!contentType.empty()) headers.Set("Content-Type", std::string(contentType));
}

Handler Chain(const std::vector<Middleware>& middlewares, Handler endpoint) {
  // Wraps from the last to the first: for A, B the result is A(B(endpoint)), so A runs first. An
  // empty list returns the endpoint unchanged.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    endpoint = (*it)(std::move(endpoint));
  }
  return endpoint;
}

}  // namespace async
