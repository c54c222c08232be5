// Errors as values. An Error is either empty (no error) or names a failure with
// a text. Known failures are defined once as constants and compared by identity:
// a copy of a known error, or an error wrapped around it, still "Is" that error,
// while a different error with the same text is not.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kivora {

class Error {
 public:
  Error() = default;

  // A fresh error with its own identity.
  static Error New(std::string text);

  // A new error whose text is `text` and whose identity chain includes `cause`.
  static Error Wrap(const Error& cause, std::string text);

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // The empty string for no error.
  const std::string& Text() const;

  // True when this error is `known` or wraps it (directly or through others).
  bool Is(const Error& known) const;

  // Identity comparison; two empty errors are equal.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// Either a value or an error, never both.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {     // NOLINT: implicit by design
    if (err_.ok()) err_ = Error::New("base: boş hata ile sonuç");
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace kivora
