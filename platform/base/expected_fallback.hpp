// A stand-in for std::expected for compilers whose standard library hides it (see expected.hpp).
// It offers what g++ 12's std::expected offers, so that code written for one builds with the
// other: construction from values, std::unexpected and std::unexpect, observers, value_or,
// error_or, assignment, emplace, swap and equality. There are no monadic operations (g++ 12 has
// none). Triviality of the special members is not preserved.
#pragma once

#include <exception>
#include <initializer_list>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace std {

template <class E>
class unexpected;
// Declared ahead of its definition because the is_expected trait names it first.
template <class T, class E>
class expected;

template <class E>
class bad_expected_access;

// Specialized before the primary template is defined, since the primary derives from it. A handler
// for this type catches a failed value() call whatever E is.
template <>
class bad_expected_access<void> : public exception {
 public:
  const char* what() const noexcept override { return "bad access to std::expected without expected value"; }
};

// Carries the error out of value(), by copy from an lvalue expected and by move from an rvalue
// one.
template <class E>
class bad_expected_access : public bad_expected_access<void> {
 public:
  explicit bad_expected_access(E e) : error_(std::move(e)) {}
  const E& error() const& noexcept { return error_; }
  E& error() & noexcept { return error_; }
  E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};

// Tag that selects the constructor building the error in place. Its explicit default constructor
// keeps a bare {} from converting to it.
struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

// Wraps an error so that it can't be taken for a value, which matters when T and E are the same
// type or convert to each other.
template <class E>
class unexpected {
 public:
  constexpr unexpected(const unexpected&) = default;
  constexpr unexpected(unexpected&&) = default;

  // Accepts whatever E can be built from. Excluding unexpected itself leaves copies and moves to
  // the defaulted constructors, and excluding in_place_t leaves that tag to the next constructor.
  template <class Err = E>
    requires(!is_same_v<remove_cvref_t<Err>, unexpected> &&
             !is_same_v<remove_cvref_t<Err>, in_place_t> && is_constructible_v<E, Err>)
  constexpr explicit unexpected(Err&& e) : error_(std::forward<Err>(e)) {}

  template <class... Args>
  constexpr explicit unexpected(in_place_t, Args&&... args) : error_(std::forward<Args>(args)...) {}

  constexpr unexpected& operator=(const unexpected&) = default;
  constexpr unexpected& operator=(unexpected&&) = default;

  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }
  constexpr const E&& error() const&& noexcept { return std::move(error_); }

  constexpr void swap(unexpected& other) noexcept(is_nothrow_swappable_v<E>) {
    using std::swap;
    swap(error_, other.error_);
  }

  template <class E2>
  friend constexpr bool operator==(const unexpected& x, const unexpected<E2>& y) {
    return x.error() == y.error();
  }

 private:
  E error_;
};

// Deduces E from a by-value parameter, so references drop and arrays decay: unexpected(errno) is
// an unexpected<int>, and a string literal gives unexpected<const char*>.
template <class E>
unexpected(E) -> unexpected<E>;

namespace expected_detail {

// Matches only the plain type, so references and cv-qualifiers must be stripped before asking.
// Equality with a bare value uses it to leave two-expected comparisons to their own overload.
template <class T>
struct is_expected : false_type {};
template <class T, class E>
struct is_expected<expected<T, E>> : true_type {};

template <class T>
struct is_unexpected : false_type {};
template <class E>
struct is_unexpected<unexpected<E>> : true_type {};

}  // namespace expected_detail

// Holds either a T or an E in one union, with has_value_ telling which is alive. Each constructor
// builds exactly one member, the assign helpers switch between them, and the destructor ends
// whichever is left.
template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;
  template <class U>
  using rebind = expected<U, E>;

  // T() value-initializes, so a default expected<int, E> holds 0 and counts as a success.
  constexpr expected()
    requires is_default_constructible_v<T>
      : has_value_(true) {
    ::new (addressof(value_)) T();
  }

  constexpr expected(const expected& other) : has_value_(other.has_value_) {
    if (has_value_)
      ::new (addressof(value_)) T(other.value_);
    else
      ::new (addressof(error_)) E(other.error_);
  }

  // The source keeps its flag: after the move it still holds a value or an error, only a
  // moved-from one, and its own destructor ends it.
  constexpr expected(expected&& other) noexcept(is_nothrow_move_constructible_v<T> &&
                                                is_nothrow_move_constructible_v<E>)
      : has_value_(other.has_value_) {
    if (has_value_)
      ::new (addressof(value_)) T(std::move(other.value_));
    else
      ::new (addressof(error_)) E(std::move(other.error_));
  }

  // Converts between expected types, implicitly only when both the value and the error convert
  // implicitly. It goes through the public observers because expected<U, G> is a different class
  // whose members are private here.
  template <class U, class G>
    requires(!is_same_v<expected<U, G>, expected> && is_constructible_v<T, const U&> &&
             is_constructible_v<E, const G&>)
  constexpr explicit(!is_convertible_v<const U&, T> || !is_convertible_v<const G&, E>)
      expected(const expected<U, G>& other)
      : has_value_(other.has_value()) {
    if (has_value_)
      ::new (addressof(value_)) T(*other);
    else
      ::new (addressof(error_)) E(other.error());
  }

  template <class U, class G>
    requires(!is_same_v<expected<U, G>, expected> && is_constructible_v<T, U> &&
             is_constructible_v<E, G>)
  constexpr explicit(!is_convertible_v<U, T> || !is_convertible_v<G, E>)
      expected(expected<U, G>&& other)
      : has_value_(other.has_value()) {
    if (has_value_)
      ::new (addressof(value_)) T(std::move(*other));
    else
      ::new (addressof(error_)) E(std::move(other.error()));
  }

  // Lets a function end with a plain `return done;`. The constraints keep this greedy template
  // from catching the in_place tag, another expected of this type, or an unexpected, each of which
  // has its own constructor.
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, in_place_t> && !is_same_v<remove_cvref_t<U>, expected> &&
             !expected_detail::is_unexpected<remove_cvref_t<U>>::value && is_constructible_v<T, U>)
  constexpr explicit(!is_convertible_v<U, T>) expected(U&& v) : has_value_(true) {
    ::new (addressof(value_)) T(std::forward<U>(v));
  }

  // Lets `return std::unexpected(errno);` become a failed expected<size_t, int>: the
  // unexpected<int> converts implicitly because int converts to int.
  template <class G>
    requires is_constructible_v<E, const G&>
  constexpr explicit(!is_convertible_v<const G&, E>) expected(const unexpected<G>& e)
      : has_value_(false) {
    ::new (addressof(error_)) E(e.error());
  }

  template <class G>
    requires is_constructible_v<E, G>
  constexpr explicit(!is_convertible_v<G, E>) expected(unexpected<G>&& e) : has_value_(false) {
    ::new (addressof(error_)) E(std::move(e.error()));
  }

  template <class... Args>
  constexpr explicit expected(in_place_t, Args&&... args) : has_value_(true) {
    ::new (addressof(value_)) T(std::forward<Args>(args)...);
  }

  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args) : has_value_(false) {
    ::new (addressof(error_)) E(std::forward<Args>(args)...);
  }

  constexpr ~expected() { destroy(); }

  // The state of `other` picks the helper, and the helper looks at the state of this object, so
  // all four combinations of value and error are covered.
  constexpr expected& operator=(const expected& other) {
    if (this != &other) {
      if (other.has_value_)
        assign_value(other.value_);
      else
        assign_error(other.error_);
    }
    return *this;
  }

  constexpr expected& operator=(expected&& other) noexcept(is_nothrow_move_constructible_v<T> &&
                                                           is_nothrow_move_constructible_v<E>) {
    if (this != &other) {
      if (other.has_value_)
        assign_value(std::move(other.value_));
      else
        assign_error(std::move(other.error_));
    }
    return *this;
  }

  // Plain values only; expected and unexpected arguments go to the other assignment operators. The
  // default U = T lets a braced list be assigned as a T.
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> &&
             !expected_detail::is_unexpected<remove_cvref_t<U>>::value && is_constructible_v<T, U>)
  constexpr expected& operator=(U&& v) {
    assign_value(std::forward<U>(v));
    return *this;
  }

  template <class G>
  constexpr expected& operator=(const unexpected<G>& e) {
    assign_error(e.error());
    return *this;
  }

  template <class G>
  constexpr expected& operator=(unexpected<G>&& e) {
    assign_error(std::move(e.error()));
    return *this;
  }

  template <class... Args>
  constexpr T& emplace(Args&&... args) {
    destroy();
    ::new (addressof(value_)) T(std::forward<Args>(args)...);
    has_value_ = true;
    return value_;
  }

  // Goes through a temporary and the move assignments, so the two sides may be in different
  // states: swapping a value 5 with an error leaves the error here and 5 in `other`.
  constexpr void swap(expected& other) {
    expected tmp(std::move(other));
    other = std::move(*this);
    *this = std::move(tmp);
  }
  friend constexpr void swap(expected& x, expected& y) { x.swap(y); }

  // The dereference operators check nothing and throw nothing. Using them while an error is held
  // reads a dead union member, which is undefined behaviour, so test has_value() first or call
  // value().
  constexpr const T* operator->() const noexcept { return addressof(value_); }
  constexpr T* operator->() noexcept { return addressof(value_); }
  constexpr const T& operator*() const& noexcept { return value_; }
  constexpr T& operator*() & noexcept { return value_; }
  // Gives an rvalue reference, so *std::move(r) lets the caller move the value out without a copy.
  constexpr T&& operator*() && noexcept { return std::move(value_); }
  constexpr const T&& operator*() const&& noexcept { return std::move(value_); }

  // Tells whether a value is present, not what it is: an expected<bool, E> holding false still
  // tests true.
  constexpr explicit operator bool() const noexcept { return has_value_; }
  constexpr bool has_value() const noexcept { return has_value_; }

  constexpr const T& value() const& {
    if (!has_value_) throw bad_expected_access<E>(error_);
    return value_;
  }
  // The error is copied into the exception, so this object still holds it after the throw; the
  // rvalue overload moves it instead.
  constexpr T& value() & {
    if (!has_value_) throw bad_expected_access<E>(error_);
    return value_;
  }
  constexpr T&& value() && {
    if (!has_value_) throw bad_expected_access<E>(std::move(error_));
    return std::move(value_);
  }

  // Valid only while has_value() is false; like the dereference operators, these overloads don't
  // check.
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }
  constexpr const E&& error() const&& noexcept { return std::move(error_); }

  // The fallback is converted to T only when there is no value, but the caller has already
  // evaluated the argument by then.
  template <class U>
  constexpr T value_or(U&& fallback) const& {
    return has_value_ ? value_ : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  constexpr T value_or(U&& fallback) && {
    return has_value_ ? std::move(value_) : static_cast<T>(std::forward<U>(fallback));
  }
  // The mirror of value_or: a success gives the fallback as an E, a failure gives a copy of its
  // error.
  template <class G = E>
  constexpr E error_or(G&& fallback) const& {
    return has_value_ ? static_cast<E>(std::forward<G>(fallback)) : error_;
  }

  // A void T2 is excluded because *y would have no value to compare. Differing states are unequal
  // before either member is touched, so only members alive on both sides are read.
  template <class T2, class E2>
    requires(!is_void_v<T2>)
  friend constexpr bool operator==(const expected& x, const expected<T2, E2>& y) {
    if (x.has_value() != y.has_value()) return false;
    return x.has_value() ? *x == *y : x.error() == y.error();
  }
  // An expected holding an error equals no bare value. An unexpected argument also fits this
  // template, but the overload below is more specialized and wins.
  template <class T2>
    requires(!expected_detail::is_expected<T2>::value)
  friend constexpr bool operator==(const expected& x, const T2& v) {
    return x.has_value() && *x == v;
  }
  template <class E2>
  friend constexpr bool operator==(const expected& x, const unexpected<E2>& e) {
    return !x.has_value() && x.error() == e.error();
  }

 private:
  // Same state assigns in place; otherwise the error has to be destroyed and a T constructed in
  // its storage.
  template <class U>
  constexpr void assign_value(U&& v) {
    if (has_value_) {
      value_ = std::forward<U>(v);
    } else {
      // Built before the error is destroyed, so a conversion that throws leaves the old error in
      // place, and `v` may refer into that error.
      T tmp(std::forward<U>(v));
      error_.~E();
      ::new (addressof(value_)) T(std::move(tmp));
      has_value_ = true;
    }
  }
  // Mirror of assign_value, with the new error likewise completed in a temporary before the old
  // value is destroyed.
  template <class G>
  constexpr void assign_error(G&& e) {
    if (!has_value_) {
      error_ = std::forward<G>(e);
    } else {
      E tmp(std::forward<G>(e));
      value_.~T();
      ::new (addressof(error_)) E(std::move(tmp));
      has_value_ = false;
    }
  }
  // Ends the live member but leaves has_value_ unchanged, so the flag describes nothing until a
  // new member is constructed.
  constexpr void destroy() {
    if (has_value_)
      value_.~T();
    else
      error_.~E();
  }

  // An anonymous union neither constructs nor destroys members of class type by itself, which is
  // why the special members of this class do so by hand.
  union {
    T value_;
    E error_;
  };
  // True while value_ is the live member, false while error_ is; it must change together with the
  // member.
  bool has_value_;
};

// Success carries no data here, so only an error is ever stored. A separate specialization is
// needed because the primary template would declare a member of type void.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  using unexpected_type = unexpected<E>;
  template <class U>
  using rebind = expected<U, E>;

  // Success is the default state, so `return {};` from a function returning expected<void, E>
  // reports success.
  constexpr expected() noexcept : has_value_(true) {}
  constexpr expected(const expected& other) : has_value_(other.has_value_) {
    if (!has_value_) ::new (addressof(error_)) E(other.error_);
  }
  constexpr expected(expected&& other) noexcept(is_nothrow_move_constructible_v<E>)
      : has_value_(other.has_value_) {
    if (!has_value_) ::new (addressof(error_)) E(std::move(other.error_));
  }
  // Changes only the error type. G equal to E is excluded, leaving that case to the copy
  // constructor.
  template <class U, class G>
    requires(is_void_v<U> && !is_same_v<G, E> && is_constructible_v<E, const G&>)
  constexpr explicit(!is_convertible_v<const G&, E>) expected(const expected<U, G>& other)
      : has_value_(other.has_value()) {
    if (!has_value_) ::new (addressof(error_)) E(other.error());
  }
  template <class U, class G>
    requires(is_void_v<U> && !is_same_v<G, E> && is_constructible_v<E, G>)
  constexpr explicit(!is_convertible_v<G, E>) expected(expected<U, G>&& other)
      : has_value_(other.has_value()) {
    if (!has_value_) ::new (addressof(error_)) E(std::move(other.error()));
  }
  template <class G>
    requires is_constructible_v<E, const G&>
  constexpr explicit(!is_convertible_v<const G&, E>) expected(const unexpected<G>& e)
      : has_value_(false) {
    ::new (addressof(error_)) E(e.error());
  }
  template <class G>
    requires is_constructible_v<E, G>
  constexpr explicit(!is_convertible_v<G, E>) expected(unexpected<G>&& e) : has_value_(false) {
    ::new (addressof(error_)) E(std::move(e.error()));
  }
  constexpr explicit expected(in_place_t) noexcept : has_value_(true) {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args) : has_value_(false) {
    ::new (addressof(error_)) E(std::forward<Args>(args)...);
  }

  constexpr ~expected() {
    if (!has_value_) error_.~E();
  }

  // Taking over a success goes through emplace(), which drops any error held here.
  constexpr expected& operator=(const expected& other) {
    if (this != &other) {
      if (other.has_value_)
        emplace();
      else
        assign_error(other.error_);
    }
    return *this;
  }
  constexpr expected& operator=(expected&& other) noexcept(is_nothrow_move_constructible_v<E>) {
    if (this != &other) {
      if (other.has_value_)
        emplace();
      else
        assign_error(std::move(other.error_));
    }
    return *this;
  }
  template <class G>
  constexpr expected& operator=(const unexpected<G>& e) {
    assign_error(e.error());
    return *this;
  }
  template <class G>
  constexpr expected& operator=(unexpected<G>&& e) {
    assign_error(std::move(e.error()));
    return *this;
  }

  // Turns a failure into a success by destroying the error; on a success it does nothing.
  constexpr void emplace() noexcept {
    if (!has_value_) {
      error_.~E();
      has_value_ = true;
    }
  }

  constexpr void swap(expected& other) {
    expected tmp(std::move(other));
    other = std::move(*this);
    *this = std::move(tmp);
  }
  friend constexpr void swap(expected& x, expected& y) { x.swap(y); }

  constexpr explicit operator bool() const noexcept { return has_value_; }
  constexpr bool has_value() const noexcept { return has_value_; }
  // Does nothing; it lets generic code write *r whatever T is.
  constexpr void operator*() const noexcept {}
  // Serves as a check: returns quietly on success and throws with a copy of the error on failure.
  constexpr void value() const& {
    if (!has_value_) throw bad_expected_access<E>(error_);
  }
  constexpr void value() && {
    if (!has_value_) throw bad_expected_access<E>(std::move(error_));
  }

  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }
  constexpr const E&& error() const&& noexcept { return std::move(error_); }

  template <class G = E>
  constexpr E error_or(G&& fallback) const& {
    return has_value_ ? static_cast<E>(std::forward<G>(fallback)) : error_;
  }

  template <class E2>
  friend constexpr bool operator==(const expected& x, const expected<void, E2>& y) {
    if (x.has_value() != y.has_value()) return false;
    // Two successes are equal, having no value to compare. The short circuit means the errors are
    // read only when both sides failed.
    return x.has_value() || x.error() == y.error();
  }
  template <class E2>
  friend constexpr bool operator==(const expected& x, const unexpected<E2>& e) {
    return !x.has_value() && x.error() == e.error();
  }

 private:
  // With no value to destroy, the error can be built straight in the union. The flag changes only
  // afterwards, so a throwing constructor leaves this a success.
  template <class G>
  constexpr void assign_error(G&& e) {
    if (!has_value_) {
      error_ = std::forward<G>(e);
    } else {
      ::new (addressof(error_)) E(std::forward<G>(e));
      has_value_ = false;
    }
  }

  // The union keeps error_ from being constructed automatically, so a success needs no E at all.
  union {
    E error_;
  };
  bool has_value_;
};

}  // namespace std
