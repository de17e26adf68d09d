#ifndef PAYLOAD_BASE_ERROR_H_
#define PAYLOAD_BASE_ERROR_H_

#include <string>
#include <utility>
#include <variant>

namespace payload {

// What failed, as one line for the user naming the thing at fault, and the
// errno behind it (0 when there is none).
struct Error {
  std::string message;
  int code = 0;
};

// A value, or the Error that kept it from being had.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Error error) : state_(std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only when ok().
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  // Only when !ok().
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// Result's void form: ok, or the Error that kept the operation from being
// done.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }

  // Only when !ok().
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace payload

#endif  // PAYLOAD_BASE_ERROR_H_
